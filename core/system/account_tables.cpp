/*
 * Keeps id-to-name maps shared by threads and fills them from colon-separated account files. Each
 * AccountTable call holds the shared_mutex for its whole step, shared for reads and exclusive for
 * writes. Every entry carries a sequence number, taken when its id is first added, from which
 * items() rebuilds first-insertion order. read_account_file parses each line and calls set, and
 * the process-wide pair of tables is filled on the first call of either accessor.
 */
#include "system/account_tables.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "support/diag.h"
#include "support/error.h"
#include "text/line_reader.h"

namespace zorva {

std::optional<std::string> AccountTable::get(std::string_view id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.name;
}

bool AccountTable::contains(std::string_view id) const {
    std::shared_lock lock(mutex_);
    return entries_.find(id) != entries_.end();
}

// A known id keeps its order number, so a rename does not move it in items(); only a new id takes
// next_order_, which neither erase nor clear ever lowers.
void AccountTable::set(std::string_view id, std::string_view name) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end())
        it->second.name.assign(name);
    else
        entries_.emplace(std::string(id), Entry{next_order_++, std::string(name)});
}

bool AccountTable::erase(std::string_view id) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

std::size_t AccountTable::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

void AccountTable::clear() {
    std::unique_lock lock(mutex_);
    entries_.clear();
}

std::vector<std::pair<std::string, std::string>> AccountTable::items() const {
    std::vector<std::pair<std::uint64_t, std::pair<std::string, std::string>>> ordered;
    {
        // Only the copy runs under the lock; sorting and moving happen after it is released.
        std::shared_lock lock(mutex_);
        ordered.reserve(entries_.size());
        for (const auto& [id, e] : entries_) ordered.push_back({e.order, {id, e.name}});
    }
    // The map iterates by id text, so order is restored here: ids "2" then "10" added in that
    // order come back as 2, 10, though the map holds "10" first.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(ordered.size());
    for (auto& o : ordered) out.push_back(std::move(o.second));
    return out;
}

void read_account_file(AccountTable& into, const std::string& path, std::string_view label, Generation g) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // An unopenable file is reported like a read error, with the label, and nothing is added.
        print_pair(label, PyError::os(errno, "IOError", path));
        return;
    }
    try {
        TextLineReader reader(fd, g);
        std::string line;
        while (reader.next(line)) {
            // For "root:x:0:0:..." first is 4 and second is 6, so the id is "0" and the name
            // "root"; a line with fewer than two colons, an empty one included, throws IndexError.
            size_t first = line.find(':');
            size_t second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos)
                throw Error(PyError{"IndexError", {PyArg::native("list index out of range", g)}, {}});
            size_t third = line.find(':', second + 1);
            // The last field keeps the line end.
            std::string_view id = std::string_view(line).substr(second + 1, third == std::string::npos
                                                                                ? std::string::npos
                                                                                : third - second - 1);
            into.set(id, std::string_view(line).substr(0, first));
        }
    } catch (const Error& e) {
        // The parse's IndexError and the reader's errors both end here: lines already set stay,
        // and the descriptor is still closed.
        print_pair(label, e.value());
    }
    close(fd);
}

namespace {
struct ProcessTables {
    AccountTable uid, gid;
    ProcessTables() {
        read_account_file(uid, "/etc/passwd", "ModZorvaCommon.get_uid_logins_table()");
        read_account_file(gid, "/etc/group", "ModZorvaCommon.get_gid_groupnames_table()");
    }
};
ProcessTables& process_tables() {
    // C++ initialises this on the first call, and concurrent first callers wait for it, so a
    // caller never sees half-read tables.
    static ProcessTables tables;
    return tables;
}
}  // namespace

AccountTable& uid_logins_table() { return process_tables().uid; }
AccountTable& gid_groupnames_table() { return process_tables().gid; }

}  // namespace zorva
