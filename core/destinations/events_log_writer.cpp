#include "destinations/events_log_writer.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "destinations/events_log_line.h"
#include "support/diag.h"
#include "support/error.h"
#include "system/account_ids.h"
#include "system/blocking.h"
#include "system/capabilities.h"
#include "system/command.h"
#include "text/json.h"

namespace zorva {

namespace {

constexpr std::string_view kLabel = "ModZorvaLogControlDestination.send()";
constexpr const char* kOwner = "root";
constexpr const char* kGroup = "zorva-admin";
constexpr const char* kReaders = "zorva-audit";
constexpr mode_t kMode = 0640;
constexpr std::string_view kMarkerEndings[] = {"log_removed", "log_renamed", "log_rotated"};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Exactly read access for the group in the file's access list.
bool group_may_read(int fd, gid_t gid) {
    acl_t acl = acl_get_fd(fd);
    if (!acl) return false;
    bool found = false;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP) continue;
        auto* qualifier = static_cast<gid_t*>(acl_get_qualifier(entry));
        bool match = qualifier && *qualifier == gid;
        acl_free(qualifier);
        if (!match) continue;
        acl_permset_t perms;
        found = acl_get_permset(entry, &perms) == 0 && acl_get_perm(perms, ACL_READ) == 1 &&
                acl_get_perm(perms, ACL_WRITE) == 0 && acl_get_perm(perms, ACL_EXECUTE) == 0;
        break;
    }
    acl_free(acl);
    return found;
}

// nullopt when the file system keeps no such attributes.
std::optional<bool> append_only(int fd) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
    return (flags & FS_APPEND_FL) != 0;
}

std::string shown_command(const std::vector<std::string>& argv) {
    std::string out = "[";
    for (const auto& a : argv)
        out += (out.size() > 1 ? ", " : "") + (generation() == Generation::Py3 ? repr_text(a) : repr_bytes(a));
    return out + "]";
}

// Runs one protection command; true when it exited with 0. Other outcomes are printed.
bool run_step(const std::vector<std::string>& argv) {
    CommandResult run = run_command(argv);
    if (!run.started) {
        print_pair(kLabel, PyError::os(run.error, "OSError", argv[0]));
        return false;
    }
    if (run.exit_status == 0) return true;
    std::string how = run.exit_status >= 0 ? "exited with status " + std::to_string(run.exit_status)
                                           : "was ended by signal " + std::to_string(run.signal);
    print_pair(kLabel, {"OSError", {PyArg::native("command " + shown_command(argv) + " " + how)}, {}});
    return false;
}

bool marker_line(std::string_view line, const std::string& marker, const std::string& prefix) {
    if (line.find(marker) == std::string_view::npos) return false;
    Json object;
    try {
        object = parse_json_document(line);
    } catch (const Error&) {
        return false;  // not ours to judge: a broken line by another writer
    }
    if (!object.is_object()) return false;
    auto msg = object.find("MSG");
    if (msg == object.end() || !msg->is_object()) return false;
    auto event = msg->find(prefix);
    if (event == msg->end() || !event->is_object()) return false;
    auto id = event->find("message_id");
    if (id == event->end() || !id->is_string()) return false;
    const std::string& text = id->get_ref<const std::string&>();
    for (std::string_view ending : kMarkerEndings)
        if (text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    return false;
}

}  // namespace

EventsLogWriter::EventsLogWriter(std::string path, std::string prefix)
    : path_(std::move(path)), prefix_(std::move(prefix)), marker_("\"MSG\":{\"" + prefix_ + "\":{") {}

bool EventsLogWriter::send(const Message& msg, const std::vector<std::string>& names) {
    std::string line;
    try {
        line = events_log_line(msg, names, prefix_);
    } catch (const Error& e) {
        print_pair(kLabel, e.value());
        return false;
    }

    std::unique_lock<std::mutex> hold(mutex_, std::defer_lock);
    {
        BlockingSection unlocked;
        hold.lock();
    }
    Fd file{::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kMode)};
    if (file.fd < 0) {
        print_pair(kLabel, PyError::os(errno, "IOError", path_));
        return false;
    }
    {
        // Other processes that append to the log take the same lock; it ends with the close.
        BlockingSection unlocked;
        while (flock(file.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    bool marker;
    try {
        marker = scan_for_marker(file.fd);
    } catch (const Error& e) {
        print_pair(kLabel, e.value());
        return false;
    }

    ssize_t written;
    do {
        written = ::write(file.fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    bool appended = written == static_cast<ssize_t>(line.size());
    if (!appended) {
        PyError error = written < 0 ? PyError::os(errno, "IOError", path_)
                                    : PyError{"IOError", {PyArg::native("short write to " + path_)}, {}};
        print_pair(kLabel, error);
    }
    // A new rotation marker asks for the protection even when this line did not get in.
    if (appended || marker) protect(file.fd);
    return appended;
}

bool EventsLogWriter::scan_for_marker(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw Error(PyError::os(errno, "IOError", path_));
    if (st.st_dev != device_ || st.st_ino != inode_ || st.st_size < scanned_) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
        scanned_ = 0;
    }
    bool found = false;
    std::string pending;  // the unfinished last line
    off_t pos = scanned_;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(PyError::os(errno, "IOError", path_));
        }
        if (n == 0) break;
        pos += n;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find_first_of("\n\r", start)) != std::string::npos; start = end + 1)
            found = marker_line(std::string_view(pending).substr(start, end - start), marker_, prefix_) || found;
        pending.erase(0, start);
    }
    scanned_ = pos - static_cast<off_t>(pending.size());
    return found;
}

bool EventsLogWriter::lift_append_only() { return run_step({"/usr/bin/chattr", "-a", "--", path_}); }

void EventsLogWriter::protect(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        print_pair(kLabel, PyError::os(errno, "OSError", path_));
        return;
    }
    auto uid = find_user_id(kOwner);
    auto gid = find_group_id(kGroup);
    if (!uid) print_pair(kLabel, unknown_name("getpwnam", kOwner));
    if (!gid) print_pair(kLabel, unknown_name("getgrnam", kGroup));
    bool owner_differs = uid && gid && (st.st_uid != *uid || st.st_gid != *gid);
    bool mode_differs = (st.st_mode & 07777) != kMode;
    auto readers = find_group_id(kReaders);
    bool acl_differs = !readers || !group_may_read(fd, *readers);
    std::optional<bool> locked = append_only(fd);

    bool lifted = false;
    if ((owner_differs || mode_differs || acl_differs) && locked.value_or(false)) lifted = lift_append_only();

    if (owner_differs || mode_differs) {
        RaisedCapabilities raised({Capability::Chown, Capability::Fowner});
        if (owner_differs && fchown(fd, *uid, *gid) != 0) print_pair(kLabel, PyError::os(errno, "OSError", path_));
        if (mode_differs && fchmod(fd, kMode) != 0) print_pair(kLabel, PyError::os(errno, "OSError", path_));
    }
    set_integrity();
    if (acl_differs) set_acl();
    if (!locked.value_or(false) || lifted) set_chattr();
    reload_daemon();
}

void EventsLogWriter::set_integrity() {
    CommandResult status = run_command({"zorva-mic-control", "status"});
    if (!status.started) {
        print_pair(kLabel, PyError::os(status.error, "OSError", "zorva-mic-control"));
        return;
    }
    if (status.exit_status == 0) run_step({"mkls-file", "-R", "0:High:0", "/tavrel"});
}

void EventsLogWriter::set_acl() { run_step({"/usr/bin/setfacl", "-m", std::string("g:") + kReaders + ":r", "--", path_}); }

void EventsLogWriter::set_chattr() { run_step({"/usr/bin/chattr", "+a", "--", path_}); }

void EventsLogWriter::reload_daemon() { run_step({"/usr/bin/systemctl", "reload", "syslog-ng"}); }

}  // namespace zorva
