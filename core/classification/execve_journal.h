// The records of the program runs not yet whole, kept past the process: a stop or a crash
// between a run's records then loses none of them.
//
// One file in the state folder, there only while a run is held or kept after it came out: a
// header, then one frame per step (a record taken into a run, a run given up, a run let go),
// each framed by its length and a check. A GivenUp frame's data says what is still to be told
// of the run: nothing (empty, as earlier versions wrote it), the bound it was given up at and
// its owner until a line told it ("u" or "a", then run_owner()), that a line told it ("s"); the
// same after "k" keeps the id of a run given up once its records left the file. Appended as the steps happen; removed when no run is
// held or kept; written anew with the frames of those runs when the rest outgrows them. A frame that fails its check, or a cut one at the end (a crash
// in the append), is reported and skipped with everything after it. The caller serialises
// the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zorva {

class ExecveJournal {
public:
    enum Kind : char { Record = 'R', GivenUp = 'G', Ended = 'E' };
    static constexpr std::string_view kHeader = "zorvaxr1";
    static constexpr std::string_view kFileName = "execve-runs";

    // Opens the file in `folder` when it is there and hands each sound frame to `replay`,
    // oldest first. A file that is not a regular file of root's alone, or over `bound` bytes,
    // is reported and removed. nullptr after a line that says why when the folder is not safe
    // or the file cannot be written: the runs are then kept in memory only.
    static std::unique_ptr<ExecveJournal> open(
        const std::string& folder, std::uint64_t bound,
        const std::function<void(Kind, std::string_view id, std::string_view data)>& replay);
    ~ExecveJournal();
    ExecveJournal(const ExecveJournal&) = delete;
    ExecveJournal& operator=(const ExecveJournal&) = delete;

    // Appends a frame, making the file when it is not there; false when it could not (error()
    // says why), the file then cut back to its last whole frame, as it was. Says nothing: the
    // caller says once that it could not, and once that it can again (said()).
    bool append(Kind kind, std::string_view id, std::string_view data = {});
    // No run held: the file is removed.
    bool clear();
    // Written anew with the frames of the runs `held` names, each from after its last Ended;
    // false as append() when it could not, the file then left as it was.
    bool compact(const std::function<bool(std::string_view id)>& held);
    // The error number of the last failure.
    int error() const { return error_; }
    // Whether the file cannot be cut back after a failed append: nothing more can be appended.
    bool broken() const { return broken_; }
    // The lines that say the file could not be written (runs then in memory only), and that it
    // can be again.
    void say_down() const;
    void say_up() const;
    std::uint64_t size() const { return size_; }
    const std::string& path() const { return path_; }

private:
    ExecveJournal(std::string folder_path, int folder, std::string path)
        : folder_path_(std::move(folder_path)), folder_(folder), path_(std::move(path)) {}
    // Writes a new file through `fill` (which answers the bytes written, 0 on a failure) and
    // renames it over the journal.
    bool write_anew(const std::function<std::uint64_t(int fd)>& fill);

    std::string folder_path_;
    int folder_ = -1;  // made at the first append when it was missing
    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
    int error_ = 0;
    bool broken_ = false;
};

}  // namespace zorva
