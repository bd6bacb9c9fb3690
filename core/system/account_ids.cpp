#include "system/account_ids.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "system/blocking.h"

namespace zorva {

namespace {

template <class Entry, class Lookup>
const Entry* look_up(int size_name, std::vector<char>& buf, Entry& entry, Lookup lookup) {
    long size = sysconf(size_name);
    buf.resize(size > 0 ? static_cast<size_t>(size) : 16384);
    Entry* found = nullptr;
    int rc;
    BlockingSection unlocked;
    while ((rc = lookup(&entry, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
    return rc ? nullptr : found;
}

// A name with NUL would be cut short by the C library; no entry has it.
bool c_name(const std::string& name) { return name.find('\0') == std::string::npos; }

}  // namespace

std::optional<std::uint32_t> find_user_id(const std::string& name) {
    if (!c_name(name)) return std::nullopt;
    std::vector<char> buf;
    passwd entry{};
    auto found = look_up(_SC_GETPW_R_SIZE_MAX, buf, entry, [&](passwd* e, char* b, size_t n, passwd** r) {
        return getpwnam_r(name.c_str(), e, b, n, r);
    });
    return found ? std::optional<std::uint32_t>(found->pw_uid) : std::nullopt;
}

std::optional<std::uint32_t> find_group_id(const std::string& name) {
    if (!c_name(name)) return std::nullopt;
    std::vector<char> buf;
    group entry{};
    auto found = look_up(_SC_GETGR_R_SIZE_MAX, buf, entry, [&](group* e, char* b, size_t n, group** r) {
        return getgrnam_r(name.c_str(), e, b, n, r);
    });
    return found ? std::optional<std::uint32_t>(found->gr_gid) : std::nullopt;
}

PyError unknown_name(const char* function, const std::string& name) {
    // 3 shows the name's repr, 2.7 the name itself.
    std::string shown = generation() == Generation::Py3 ? repr_text(name) : name;
    return {"KeyError", {PyArg::native(std::string(function) + "(): name not found: " + shown)}, {}};
}

std::uint32_t user_id_by_name(const std::string& name) {
    if (auto id = find_user_id(name)) return *id;
    throw Error(unknown_name("getpwnam", name));
}

std::uint32_t group_id_by_name(const std::string& name) {
    if (auto id = find_group_id(name)) return *id;
    throw Error(unknown_name("getgrnam", name));
}

}  // namespace zorva
