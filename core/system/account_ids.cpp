#include "system/account_ids.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "support/error.h"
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

[[noreturn]] void not_found(const char* call, const std::string& name) {
    // 3 shows the name's repr, 2.7 the name itself.
    std::string shown = generation() == Generation::Py3 ? repr_text(name) : name;
    throw Error(PyError{"KeyError", {PyArg::native(std::string(call) + "(): name not found: " + shown)}, {}});
}

}  // namespace

std::uint32_t user_id_by_name(const std::string& name) {
    std::vector<char> buf;
    passwd entry{};
    auto found = look_up(_SC_GETPW_R_SIZE_MAX, buf, entry, [&](passwd* e, char* b, size_t n, passwd** r) {
        return getpwnam_r(name.c_str(), e, b, n, r);
    });
    if (!found || name.find('\0') != std::string::npos) not_found("getpwnam", name);
    return found->pw_uid;
}

std::uint32_t group_id_by_name(const std::string& name) {
    std::vector<char> buf;
    group entry{};
    auto found = look_up(_SC_GETGR_R_SIZE_MAX, buf, entry, [&](group* e, char* b, size_t n, group** r) {
        return getgrnam_r(name.c_str(), e, b, n, r);
    });
    if (!found || name.find('\0') != std::string::npos) not_found("getgrnam", name);
    return found->gr_gid;
}

}  // namespace zorva
