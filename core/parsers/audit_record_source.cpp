#include "parsers/audit_record_source.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace zorva {

namespace {

// The record types of the kernel's audit messages and of auditd's own (DAEMON_*), as auditd
// names them. Their user-chosen texts are the kernel's untrusted strings: hex when they hold
// anything but printable ASCII.
constexpr std::string_view kHostTypes[] = {
    "ANOM_ABEND",
    "ANOM_CREAT",
    "ANOM_LINK",
    "ANOM_PROMISCUOUS",
    "APPARMOR_ALLOWED",
    "APPARMOR_AUDIT",
    "APPARMOR_DENIED",
    "APPARMOR_ERROR",
    "APPARMOR_HINT",
    "APPARMOR_KILL",
    "APPARMOR_STATUS",
    "AVC",
    "AVC_PATH",
    "BPF",
    "BPRM_FCAPS",
    "CAPSET",
    "CONFIG_CHANGE",
    "CWD",
    "DAEMON_ABORT",
    "DAEMON_ACCEPT",
    "DAEMON_CLOSE",
    "DAEMON_CONFIG",
    "DAEMON_END",
    "DAEMON_ERR",
    "DAEMON_RECONFIG",
    "DAEMON_RESUME",
    "DAEMON_ROTATE",
    "DAEMON_START",
    "DM_CTRL",
    "DM_EVENT",
    "EOE",
    "EVENT_LISTENER",
    "EXECVE",
    "FANOTIFY",
    "FD_PAIR",
    "FEATURE_CHANGE",
    "FS_WATCH",
    "INTEGRITY_DATA",
    "INTEGRITY_EVM_XATTR",
    "INTEGRITY_HASH",
    "INTEGRITY_METADATA",
    "INTEGRITY_PCR",
    "INTEGRITY_POLICY_RULE",
    "INTEGRITY_RULE",
    "INTEGRITY_STATUS",
    "IPC",
    "IPC_SET_PERM",
    "KERNEL",
    "KERNEL_OTHER",
    "KERN_MODULE",
    "LOGIN",
    "MAC_CALIPSO_ADD",
    "MAC_CALIPSO_DEL",
    "MAC_CIPSOV4_ADD",
    "MAC_CIPSOV4_DEL",
    "MAC_CONFIG_CHANGE",
    "MAC_IPSEC_ADDSA",
    "MAC_IPSEC_ADDSPD",
    "MAC_IPSEC_DELSA",
    "MAC_IPSEC_DELSPD",
    "MAC_IPSEC_EVENT",
    "MAC_MAP_ADD",
    "MAC_MAP_DEL",
    "MAC_POLICY_LOAD",
    "MAC_STATUS",
    "MAC_UNLBL_ALLOW",
    "MAC_UNLBL_STCADD",
    "MAC_UNLBL_STCDEL",
    "MMAP",
    "MQ_GETSETATTR",
    "MQ_NOTIFY",
    "MQ_OPEN",
    "MQ_SENDRECV",
    "NETFILTER_CFG",
    "NETFILTER_PKT",
    "OBJ_PID",
    "OPENAT2",
    "PATH",
    "PROCTITLE",
    "REPLACE",
    "SECCOMP",
    "SELINUX_ERR",
    "SOCKADDR",
    "SOCKETCALL",
    "SYSCALL",
    "TIME_ADJNTPVAL",
    "TIME_INJOFFSET",
    "TTY",
    "URINGOP",
};

bool user_message_number(unsigned n) { return n == 1005 || (n >= 1100 && n <= 1199) || (n >= 2100 && n <= 2999); }

}  // namespace

std::optional<std::string_view> leading_record_type(std::string_view line) {
    size_t at = 0;
    auto word = [&](std::string_view name) -> std::optional<std::string_view> {
        if (line.substr(at, name.size()) != name) return std::nullopt;
        size_t end = line.find(' ', at + name.size());
        if (end == std::string_view::npos || end == at + name.size()) return std::nullopt;
        std::string_view value = line.substr(at + name.size(), end - at - name.size());
        at = end + 1;
        return value;
    };
    if (line.substr(0, 5) == "node=" && !word("node=")) return std::nullopt;
    return word("type=");
}

bool users_write_audit_record(std::string_view line) {
    auto found = leading_record_type(line);
    if (!found) return true;
    std::string_view type = *found;
    // A type auditd has no name for: "UNKNOWN[1334]"; its number tells.
    if (type.substr(0, 8) == "UNKNOWN[" && type.size() > 9 && type.back() == ']') {
        unsigned n = 0;
        std::string_view digits = type.substr(8, type.size() - 9);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (error != std::errc() || end != digits.data() + digits.size()) return true;
        return user_message_number(n);
    }
    return std::find(std::begin(kHostTypes), std::end(kHostTypes), type) == std::end(kHostTypes);
}

}  // namespace zorva
