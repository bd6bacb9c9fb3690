// The writer of the protected events log. Each event is appended as one line; then the
// file's protection is checked and whatever differs is applied again: owner root, group
// zorva-admin, mode 0640, read access for the group zorva-audit, the integrity label of
// /tavrel, the append-only attribute; last the daemon is reloaded.
//
// Lines that other writers add (rotation markers among them) never stop an append. The
// file is read once from the start and afterwards only from where the last scan ended, as
// long as it is the same file. An append-only file refuses owner, mode and access-list
// changes, so the attribute is lifted around a change that is needed, and only then.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/message.h"

namespace zorva {

class EventsLogWriter {
public:
    EventsLogWriter(std::string path, std::string prefix);

    const std::string& path() const { return path_; }
    const std::string& prefix() const { return prefix_; }

    // Builds the event's line and appends it. false only when the line did not reach the
    // file; every failure, also of a protection step after the append, is printed as a
    // pair under the label of send.
    bool send(const Message& msg, const std::vector<std::string>& names);

    // The protection commands, each run unconditionally; a command that cannot be run or
    // that fails is printed with its exit status.
    void set_integrity();
    void set_acl();
    void set_chattr();
    void reload_daemon();

private:
    bool scan_for_marker(int fd);  // throws Error for a failed read
    void protect(int fd);
    bool lift_append_only();

    const std::string path_;
    const std::string prefix_;
    const std::string marker_;  // the compact start of the object at MSG and the prefix
    std::mutex mutex_;          // scan, append and protection of one event at a time
    // Where the last scan stopped, in which file.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t scanned_ = 0;
};

}  // namespace zorva
