// The account tables: user id text to login name and group id text to group name,
// read once from the account files and then kept current by the drivers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/runtime.h"

namespace zorva {

// One id-to-name mapping shared by every thread; each call is one indivisible step.
// Entries keep the order in which their id was first added, like the interpreter's dict.
class AccountTable {
public:
    std::optional<std::string> get(std::string_view id) const;
    bool contains(std::string_view id) const;
    // Replaces the name of a known id in place.
    void set(std::string_view id, std::string_view name);
    // false when the id is not there.
    bool erase(std::string_view id);
    std::size_t size() const;
    void clear();
    std::vector<std::pair<std::string, std::string>> items() const;

private:
    struct Entry {
        std::uint64_t order;
        std::string name;
    };
    mutable std::shared_mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::uint64_t next_order_ = 0;
};

// Adds "name:...:id:..." lines of an account file to the table, later lines replacing
// earlier ones. A file that cannot be opened or read, a line with fewer than three fields
// or (under 3) text that is not UTF-8 prints one pair (label, error) and ends the reading;
// what was read before stays.
void read_account_file(AccountTable& into, const std::string& path, std::string_view label,
                       Generation g = generation());

// The process-wide tables, read from "/etc/passwd" and "/etc/group" (in that order, with
// the labels "ModZorvaCommon.get_uid_logins_table()" and
// "ModZorvaCommon.get_gid_groupnames_table()") by the first call of either.
AccountTable& uid_logins_table();
AccountTable& gid_groupnames_table();

}  // namespace zorva
