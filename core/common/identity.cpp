/*
 * Fills the sudo flag, user name, group name and account type pairs of an event from its ids and
 * names, as the later identity steps that prepare_event runs in that order. Names come from the
 * uid and gid tables, and group membership from an AccountDatabase. That database is the system
 * one unless set_account_database has installed another, shared through an atomic pointer.
 * Settings whose shape is wrong throw, while a failed look-up or an unreadable value only leaves
 * its pair unwritten.
 */
#include "common/identity.h"

#include <atomic>
#include <cerrno>
#include <grp.h>
#include <unistd.h>

#include "system/account_ids.h"
#include "system/account_tables.h"
#include "system/blocking.h"
#include "system/reentrant_lookup.h"
#include "support/diag.h"
#include "support/error.h"
#include "common/message_params.h"
#include "text/py_int.h"
#include "support/runtime.h"
#include "text/utf8.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {

// Results that say "no such entry" rather than a broken database.
bool not_found(int rc) { return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM; }

// Reads groups with getgrnam_r, the look-up running inside a BlockingSection scope that ends
// before the result is used.
class SystemAccountDatabase final : public AccountDatabase {
public:
    std::vector<std::string> group_members(std::string_view group) const override {
        std::string name(group);
        std::vector<char> buf;
        struct group entry{};
        const struct group* found;
        int rc;
        {
            BlockingSection unlocked;
            found = reentrant_lookup(_SC_GETGR_R_SIZE_MAX, buf, entry, [&](struct group* e, char* b, size_t n, struct group** r) {
                return getgrnam_r(name.c_str(), e, b, n, r);
            }, &rc);
        }
        // A missing entry (rc 0, ENOENT, ESRCH, EBADF or EPERM) gives no members; any other error
        // code is raised as OSError.
        if (!found) {
            if (not_found(rc)) return {};
            throw Error(PyError::os(rc, "OSError"));
        }
        std::vector<std::string> members;
        for (char** m = entry.gr_mem; m && *m; ++m) members.emplace_back(*m);
        return members;
    }

    std::optional<std::string> login_name(long long uid) const override {
        // Ids that uid_t cannot hold are refused by the interpreter before any look-up.
        if (uid < -1 || uid >= static_cast<long long>(static_cast<uid_t>(-1))) return std::nullopt;
        return find_user_name(static_cast<std::uint32_t>(uid));
    }
};

const SystemAccountDatabase g_system_database;
// Null means the system database; the atomic lets set_account_database from one thread be seen by
// readers on others.
std::atomic<const AccountDatabase*> g_database{nullptr};

const AccountDatabase& database() {
    const AccountDatabase* db = g_database.load();
    return db ? *db : g_system_database;
}

[[noreturn]] void no_attribute(const Json& value, const char* attribute) {
    throw Error({"AttributeError",
                 {PyArg::native("'" + python_type_of(value) + "' object has no attribute '" + attribute + "'")},
                 {}});
}

bool enabled(const Json& settings) {
    // A settings map without "enabled" counts as switched on.
    auto it = settings.find("enabled");
    return it == settings.end() || switch_on(*it);
}

// Steps 1-3 shared by the sudo, user and group steps: the settings map, or nullptr when
// the step is off.
const Json* switched_on(const Json& settings) {
    // Falsy settings (null, an empty map) turn the step off; truthy settings that are not a map
    // throw AttributeError, as calling .get on them would.
    if (!truth(settings)) return nullptr;
    if (!settings.is_object()) no_attribute(settings, "get");
    return enabled(settings) ? &settings : nullptr;
}

const Json& key_of(const Json& settings) {
    // Static, so the returned reference stays valid when "key" is absent, which yields the empty
    // text.
    static const Json empty = "";
    auto it = settings.find("key");
    return it == settings.end() ? empty : *it;
}

// The interpreter's str() of a settings value.
std::string python_str_of(const Json& v) {
    // Numbers and other kinds print as JSON, so a key of 0 becomes "0".
    switch (v.type()) {
    case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (generation() == Generation::Py2)
            if (auto e = ascii_encode_error(s)) throw Error(*e);
        return s;
    }
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    default: return v.dump();
    }
}

// A message value by a name taken from the settings, decoded strictly.
std::string_view read_view(const Message& msg, std::string_view name) {
    std::string_view value = msg.view(name);
    if (auto err = utf8_decode_error(value)) throw Error(std::move(*err));
    return value;
}

std::string read_text(const Message& msg, std::string_view name) { return std::string(read_view(msg, name)); }

std::string read_named(const Message& msg, const Json& name) {
    if (!name.is_string()) throw Error({"TypeError", {PyArg::native("value names are texts")}, {}});
    return read_text(msg, name.get_ref<const std::string&>());
}


// The pair's name in this thread's buffer, valid until the thread's next call.
const std::string& joined(std::string_view prefix, std::string_view name) {
    // The returned reference is overwritten by the next call on the same thread, so callers must
    // use it before calling joined again.
    thread_local std::string out;
    out.assign(prefix).append(name);
    return out;
}

void prepare_name(Message& msg, const Json& settings, std::string_view prefix, AccountTable& table,
                  std::string_view pair, std::string_view deletion) {
    // The settings checks stand outside the try, so their errors leave the step; only the read and
    // look-up failures are swallowed.
    const Json* on = switched_on(settings);
    if (!on) return;
    const Json& key = key_of(*on);
    try {
        std::string id = read_named(msg, key);
        auto name = table.get(id);
        if (!name) return;
        msg.set(joined(prefix, pair), *name);
        // The entry is erased only after its name was written, so the event that deletes an
        // account still carries its name.
        if (read_view(msg, ".auditd.msg.op") == deletion) table.erase(id);
    } catch (const std::exception&) {
        // An unknown or unreadable id simply gives no name.
    }
}

bool listed(const std::vector<std::string>& members, std::string_view name) {
    for (const auto& m : members)
        if (m == name) return true;
    return false;
}

bool ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::optional<std::string> AccountDatabase::group_name(long long gid) const {
    if (gid < -1 || gid >= static_cast<long long>(static_cast<gid_t>(-1))) return std::nullopt;
    return find_group_name(static_cast<std::uint32_t>(gid));
}

const AccountDatabase& system_account_database() { return g_system_database; }
const AccountDatabase& account_database() { return database(); }
void set_account_database(const AccountDatabase* db) { g_database.store(db); }

void check_sudo(Message& msg, const MessageParams& params, std::string_view prefix) {
    const Json* on = switched_on(params.check_sudo());
    if (!on) return;
    std::string key = python_str_of(key_of(*on));
    try {
        // The flag is "true" only when the value is exactly "0"; read errors are printed with the
        // interpreter's method name rather than thrown.
        bool root = read_view(msg, key) == "0";
        msg.set(joined(prefix, "onsudo"), root ? "true" : "false");
    } catch (const Error& e) {
        print_pair("ModZorvaCommon.__check_sudo()", e.value());
    } catch (const std::exception& e) {
        print_pair("ModZorvaCommon.__check_sudo()", {"RuntimeError", {PyArg::native(e.what())}, {}});
    }
}

void prepare_username(Message& msg, const MessageParams& params, std::string_view prefix) {
    prepare_name(msg, params.need_username(), prefix, uid_logins_table(), "user", "deleting user entries");
}

void prepare_groupname(Message& msg, const MessageParams& params, std::string_view prefix) {
    prepare_name(msg, params.need_groupname(), prefix, gid_groupnames_table(), "group",
                 "removing group from /etc/group");
}

void prepare_account_type(Message& msg, const MessageParams& params, std::string_view prefix) {
    const Json& by_id = params.need_account_type_from_id();
    const Json& by_name = params.need_account_type_from_name();
    // If either setting is truthy, both must be maps: by_id null with by_name set still throws
    // AttributeError for the null.
    if (!truth(by_id) && !truth(by_name)) return;
    if (!by_id.is_object()) no_attribute(by_id, "get");
    if (!by_name.is_object()) no_attribute(by_name, "get");
    bool id_on = enabled(by_id), name_on = enabled(by_name);
    if (!id_on && !name_on) return;

    const std::vector<std::string> admins = database().group_members(kAdminGroup);
    const std::string& pair = joined(prefix, "account_type");
    // With no members in the admin group every account is "user", and the id and name settings are
    // not read.
    if (admins.empty()) {
        try {
            msg.set(pair, "user");
        } catch (const std::exception&) {
        }
        return;
    }
    // The id check runs first and the name check second, so when both are on the name decides: an
    // id found to be an administrator, followed by a name not listed, ends as "user".
    if (truth(by_id) && id_on) {
        const Json& key = key_of(by_id);
        try {
            if (!key.is_string()) throw std::invalid_argument("value names are texts");
            // An id that does not parse as an integer, or has no login, writes nothing and leaves
            // the pair to the name step.
            auto uid = parse_py_int(msg.get(key.get_ref<const std::string&>()), IntSource::Bytes);
            auto login = uid ? database().login_name(*uid) : std::nullopt;
            if (login) msg.set(pair, listed(admins, *login) ? "administrator" : "user");
        } catch (const std::exception&) {
        }
    }
    if (truth(by_name) && name_on) {
        const Json& key = key_of(by_name);
        try {
            std::string name = read_named(msg, key);
            // Under 2.7 a decoded name outside ASCII never equals a byte-string member.
            bool admin = (generation() == Generation::Py3 || ascii(name)) && listed(admins, name);
            msg.set(pair, admin ? "administrator" : "user");
        } catch (const std::exception&) {
        }
    }
}

}  // namespace zorva
