// What a destination wrote, kept past the process. syslog-ng reads a file source again from
// its beginning when it lost the source's position: a start forgets the position of every
// source the run before it never used (a run of a configuration without the source), and a
// lost persist file forgets them all. What it then delivers again must not be written again.
//
// One file per destination in a folder of root's alone: a header, then records of 48 bytes,
// each a key with its stamp, or a step of a node's floor (stamp_floors.h: its node, time,
// serial and the time its span begins in the key's place), and a check of it.
// A key is appended once its event was written. When the file holds twice the keys a
// destination keeps in memory, it is written anew (a new file renamed over it) with the floors
// first, then those keys, so it stays under a bound: the header and (2 x the keys + the most
// steps of the floors) records. A record that fails its check, or a cut one at the end (a
// crash in the append), is reported and skipped: an event may then be written again, never
// lost. The caller serialises the calls on one file.
//
// A file of the first version (keys alone, 24 bytes each, before stamps were kept) loads as
// before: its keys are held without a stamp, and the file is written anew in this version.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/recent_keys.h"
#include "support/stamp_floors.h"
#include "system/state_folder.h"

namespace zorva {

class DeliveredFile {
public:
    static constexpr std::size_t kRecordBytes = 48;  // the key's two halves, the stamp's three words, a check
    static constexpr std::string_view kHeader = "zorvadl2";
    // The first version's.
    static constexpr std::size_t kKeyOnlyRecordBytes = 24;
    static constexpr std::string_view kKeyOnlyHeader = "zorvadl1";
    // The most records the floors take in the file.
    static constexpr std::size_t kFloorRecords = StampFloors::kNodes * StampFloors::kSteps;

    // Opens the file of the destination `name` in `folder`, making the folder (mode 0700) and
    // the file when they are missing, and puts the keys it holds into `keys`, oldest first, and
    // its floors and the stamps of the keys `keys` lets go into `floors`.
    // A file that is damaged, too large, or not a regular file of root's alone is reported and
    // replaced. nullptr, after a line that says why, when the folder is not safe to use or
    // the file cannot be written: the keys are then kept in memory only.
    static std::unique_ptr<DeliveredFile> open(const std::string& folder, std::string_view name, RecentKeys& keys,
                                               StampFloors& floors);

    ~DeliveredFile();
    DeliveredFile(const DeliveredFile&) = delete;
    DeliveredFile& operator=(const DeliveredFile&) = delete;

    // Appends the key of an event just written; `keys` (which holds it already) and `floors`
    // are what the file is written anew with once it reaches its bound. false, after a line that says why,
    // when the file could not be written: the caller goes on in memory only.
    bool add(const RecentKeys::Entry& key, const RecentKeys& keys, const StampFloors& floors);

    // The file's name for a persist-name: its letters, digits, '_', '-' and '.' as they are,
    // every other byte as %XX.
    static std::string file_name(std::string_view persist_name);
    const std::string& path() const { return path_; }

private:
    DeliveredFile(int folder, std::string name, std::string path, std::size_t bound)
        : folder_(folder), name_(std::move(name)), path_(std::move(path)), bound_(bound) {}
    // Writes the file anew with `floors` and `keys` (a new file renamed over it); false after a
    // report.
    bool rewrite(const RecentKeys& keys, const StampFloors& floors, std::string_view label);

    int folder_;
    int fd_ = -1;
    std::string name_, path_;
    std::size_t records_ = 0;  // keys in the file
    std::size_t bound_;        // the most keys the file holds
};

}  // namespace zorva
