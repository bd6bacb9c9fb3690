// The writer of the protected events log. Each event is appended as one line, once the
// file's protection is checked and whatever differs is applied again: owner root, group
// zorva-admin, mode 0640, an access list that adds read access for the group zorva-audit and
// nothing else, the append-only attribute;
// the integrity label of /tavrel and the daemon's reload follow only when something had to be
// applied again or a rotation marker came in, never for an ordinary event: the log is written
// here, not by a file destination of the daemon, so a reload gives it nothing. The reload is
// started in the background and never waited for (see BackgroundCommand).
//
// The log is readable by its groups, so a lock on the log itself could be held by any of
// their members for as long as they like. The writer and the rotation procedure share a lock
// file beside it, "<log>.lock", root's alone (mode 0600): made when missing, never through a
// link, never anything but a regular file of the writer's own user. The wait for it is
// bounded: past the bound the event is held (the daemon offers it again) and the wait is
// printed once, so neither a holder nor the daemon's reload or stop waits on it for longer.
//
// Lines that other writers add (rotation markers among them) never stop an append. At the
// process's start the log is read only from its last line end (a marker that was in it then
// had its reload already); a file that replaced it is read from the start, and afterwards
// only from where the last scan ended, as long as it is the same file. An append-only file refuses owner, mode and access-list
// changes, so the attribute is lifted around a change that is needed, and only then.
// Nothing but a regular file at the log's place is opened or protected: never through a
// link, and a FIFO never blocks.
//
// A failure that time can fix (no space, the log's folder missing, a read-only file system,
// an I/O error) holds the event: the daemon offers it again until it is written, and the
// fault is printed once, not at every offer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/delivery.h"
#include "support/message.h"
#include "system/background_command.h"
#include "system/command.h"

namespace zorva {

// Finds the log-control markers among the lines of the events log. It is fed the file's
// bytes in order, in pieces of any size, and keeps where it stands in between, also in the
// middle of a line, so each byte is looked at a bounded number of times however the lines
// are cut into reads and events.
class EventsLogScan {
public:
    explicit EventsLogScan(std::string prefix);

    // True when a line that these bytes end is a marker: it holds the compact start of the
    // object at MSG and the prefix, parses, and its message_id ends in a marker ending.
    bool feed(std::string_view bytes);
    // Nothing was fed, or the last byte fed is a line feed.
    bool ends_with_line_feed() const { return fed_ == 0 || last_ == '\n'; }
    std::uint64_t fed() const { return fed_; }
    void reset();
    // Takes up the file at `offset` without looking at what comes before: `last` is the byte
    // before it, and `in_line` says that a line began before it, which is then passed over.
    void resume(std::uint64_t offset, char last, bool in_line);

    // A longer line is not looked at: no marker comes near it, and the unfinished line is
    // kept in memory until it ends.
    static constexpr std::size_t kLongestLine = 1 << 20;

private:
    void take(std::string_view piece);
    bool end_line();

    std::string prefix_;
    std::string marker_;       // the compact start of the object at MSG and the prefix
    std::string line_;         // the unfinished line, while it is not too long
    bool holds_marker_ = false;
    bool too_long_ = false;
    char last_ = 0;
    std::uint64_t fed_ = 0;
};

class EventsLogWriter {
public:
    // What the writer uses of the system, replaceable by tests.
    struct Hooks {
        BackgroundCommand::Runner run;  // default: run_command
        std::chrono::milliseconds lock_wait = kLockWait;
    };
    // How long an event waits for the lock before it is held.
    static constexpr std::chrono::milliseconds kLockWait{5000};
    // At the start the log is read from its last line end within this many bytes of its end.
    static constexpr std::size_t kStartTail = 1 << 16;

    EventsLogWriter(std::string path, std::string prefix);
    EventsLogWriter(std::string path, std::string prefix, Hooks hooks);

    const std::string& path() const { return path_; }
    const std::string& lock_path() const { return lock_path_; }
    const std::string& prefix() const { return prefix_; }

    // Builds the event's line and appends it. Done when the line reached the file (or a
    // marker asked for the protection alone), Dropped when the message's own data cannot make
    // a line, Held for a fault that time can fix, Failed for any other failure before the line
    // was in. The protection steps run before the append, so an event is never in the log
    // before its answer can say so. Every failure, also of a protection step, is printed as a
    // pair under the label of send; a fault that holds the event only when it begins.
    Delivery send(const Message& msg, const std::vector<std::string>& names);

    // The protection commands, each run unconditionally; a command that cannot be run or
    // that fails is printed with its exit status and the start of its own output (which never
    // reaches ours), once while it fails the same way. Without zorva-mic-control (a host
    // without integrity control) the label is left out, which is printed once. The reload
    // is asked for and not waited for.
    void set_integrity();
    void set_acl();
    void set_chattr();
    void reload_daemon();
    // Waits until no reload goes on or is due, its outcome told.
    void wait_for_reload();

private:
    int open_log(int access);  // -1 after printing why
    // The lock file held, or the answer for the event: Held when the wait reached `until`.
    std::optional<Delivery> take_lock(int& fd, std::chrono::steady_clock::time_point until);
    Delivery lock_not_free();
    Delivery failure(const PyError& error);  // through fault_, with the remedy for a missing folder
    bool scan_for_marker(int fd);  // throws Error for a failed read
    void resume_at_last_line(int fd, std::uint64_t size);
    void protect(int fd, bool marker);
    bool run_step(const std::vector<std::string>& argv, FaultNotice& notice);
    bool step_done(const std::vector<std::string>& argv, const CommandResult& run, FaultNotice& notice);
    bool set_acl(int fd);
    bool still_at_path(int fd);
    bool lift_append_only(int fd);
    void set_chattr(int fd);

    const std::string path_;
    const std::string prefix_;
    const std::string lock_path_;
    Hooks hooks_;
    // Scan, append and protection of one event at a time, waited for within a bound: a flag
    // under a plain mutex and a condition, which the thread sanitizer follows (it misses the
    // clock wait that a timed mutex makes).
    class Turn {
    public:
        bool take(std::chrono::steady_clock::time_point until);
        void give();

    private:
        std::mutex mutex_;
        std::condition_variable freed_;
        bool busy_ = false;
    };
    Turn turn_;
    bool seen_ = false;       // a log was scanned by this process
    // Where the last scan stopped, in which file.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    EventsLogScan scan_;
    FaultNotice fault_;
    // A step fails again at every event that runs it (a missing command, a daemon that cannot
    // be reloaded, a missing group): each step's fault is printed when it begins or changes, not every time.
    struct StepNotices {
        FaultNotice integrity_status, label, acl, lift_append_only, append_only, reload, owner, group, owner_change, mode_change;
    } steps_;
    // Last: it goes first, before what its outcomes use.
    BackgroundCommand reload_;
};

}  // namespace zorva
