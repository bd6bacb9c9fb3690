#include "parsers/audit_record_source.h"

#include <algorithm>
#include <iterator>

namespace zorva {

namespace {

// The record types whose every byte a user chooses reaches the line encoded: the kernel's
// audit messages that write such texts (a file name, a command, a program's name) only as its
// untrusted strings, hex when they hold anything but printable ASCII, and auditd's own
// (DAEMON_*), in both of auditd's formats (the enrichment adds id names, which auditd encodes
// too, and names from its own tables). Names the kernel writes as they are here come from the
// policy or root (an LSM's contexts, the netif= of AVC records, a device of the host's own
// network namespace). Left out, as the users':
// - SOCKADDR: auditd's ENRICHED interpretation writes a local socket's path raw (SADDR=);
// - ANOM_PROMISCUOUS (dev=) and NETFILTER_CFG (table=): the kernel writes a network device's
//   or a table's name as it is, and a user names them inside a user and network namespace;
// - KERNEL_OTHER, kept for third-party modules, which write what they like, and FS_WATCH,
//   which no kernel of today writes: their texts cannot be checked.
// Any doubt leaves a type out.
constexpr std::string_view kHostTypes[] = {
    "ANOM_ABEND",
    "ANOM_CREAT",
    "ANOM_LINK",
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
    "NETFILTER_PKT",
    "OBJ_PID",
    "OPENAT2",
    "PATH",
    "PROCTITLE",
    "REPLACE",
    "SECCOMP",
    "SELINUX_ERR",
    "SOCKETCALL",
    "SYSCALL",
    "TIME_ADJNTPVAL",
    "TIME_INJOFFSET",
    "TTY",
    "URINGOP",
};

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
    // A type auditd has no name for ("UNKNOWN[1334]") is one this list does not know either.
    return !found || std::find(std::begin(kHostTypes), std::end(kHostTypes), *found) == std::end(kHostTypes);
}

}  // namespace zorva
