// events_log_prepare: makes the protected events log ready before the daemon writes to it.
// The directories "/tavrel", "/tavrel/log", "/tavrel/log/zorva" (0755, the last without a
// default access list), the log file "/tavrel/log/zorva/events" (0640, root:zorva-admin, an
// access list of exactly those and a read entry for zorva-audit), the MAC label of "/tavrel"
// when integrity control is active, and the append-only attribute last. What the log has is
// read back for the line that says it is prepared. Entries taken away are named on standard
// output; failures are reported on standard error, and any failure makes the exit status 1.
//
// The way to the log is walked from "/" one name at a time without following links, and the
// places found are held open: every change goes through those descriptors. A place that a
// user other than root could change (a link, a folder that is not root's or that others may
// write, by its mode or its access list) is refused before anything is changed, so nothing
// can be redirected between the check and the change, and no log planted by a user is adopted.
//
// Commands go through the core's run_command (argument vector, looked up on PATH, no shell,
// a process group of their own, a time-out); it captures their standard output, which is
// how the status and access-list commands get theirs discarded.
//
// Between lifting the append-only attribute and setting it again the log is unprotected, so
// no signal must end the program there: every signal that would end it from outside stays
// blocked and is read from a signalfd, which also stops the command that is running. The
// attribute is then set again in ordinary code and the program ends by that signal. SIGPIPE
// is ignored: a standard output without a reader is a failed write, handled like the others.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "system/access_list.h"
#include "system/account_ids.h"
#include "system/command.h"

namespace {

// The way to the log, one name a step from "/".
const char* const kDirectories[] = {"/tavrel", "/tavrel/log", "/tavrel/log/zorva"};
const char* const kDirectoryNames[] = {"tavrel", "log", "zorva"};
constexpr int kDepth = 3;
const char kLogFile[] = "/tavrel/log/zorva/events";
const char kLogName[] = "events";
const char kOwnerGroup[] = "zorva-admin";
const char kReaders[] = "zorva-audit";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0640;

const char kDirMessage[] = "Log directory doesn't exist and can't be created.";
const char kFileMessage[] = "Log file doesn't exist and can't be created.";
const char kAppendMessage[] = "Can't set file opening mode to append only.";

// Each step answers an empty reason on success, otherwise the text that fills the message.
using Reason = std::string;

Reason errno_text(int err) { return std::strerror(err); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

class Report {
public:
    // Writes one message; the sentence keeps its fixed wording with the reason in place of %s.
    void failure(const char* sentence, const Reason& reason) {
        std::fprintf(stderr, "%s %s\n", sentence, reason.c_str());
        failed_ = true;
    }
    // A place that is not safe to prepare the log in; reported before anything changed.
    void refusal(const std::string& path, const std::string& why) {
        std::fprintf(stderr, "Refusing to prepare the log: %s %s. Nothing was changed.\n", path.c_str(), why.c_str());
        failed_ = true;
    }
    // Standard output: a write that fails (no reader, a full disk) is remembered, not fatal.
    void out(const char* data, size_t size) {
        if (std::fwrite(data, 1, size, stdout) != size || std::fflush(stdout) != 0) {
            if (!out_error_) out_error_ = errno ? errno : EIO;
        }
    }
    // Said once, at the end, after the log is protected again.
    void output_failures() {
        if (!out_error_) return;
        std::fprintf(stderr, "Can't write to standard output. %s\n", errno_text(out_error_).c_str());
        failed_ = true;
    }
    int exit_status() const { return failed_ ? 1 : 0; }

private:
    bool failed_ = false;
    int out_error_ = 0;
};

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// What stands at a place instead of the regular file (or, for a link, the folder) expected.
std::string not_a_file(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK: return "is a symbolic link";
        case S_IFDIR: return "is a directory, not a regular file";
        case S_IFIFO: return "is a FIFO, not a regular file";
        case S_IFSOCK: return "is a socket, not a regular file";
        case S_IFCHR: return "is a character device, not a regular file";
        case S_IFBLK: return "is a block device, not a regular file";
        default: return "is not a regular file";
    }
}

// Why a folder on the way must not be trusted, or empty: anyone but root who may change its
// entries could swap one of them for a link or plant the log. Root's own group writing it is
// root writing it; any other group is others, and so is anyone an access list entry names.
std::string unsafe_folder(int fd, const struct stat& st) {
    if (st.st_uid != 0) return "is owned by uid " + std::to_string(st.st_uid) + ", not root";
    if (st.st_mode & S_IWOTH) return "is writable by others (mode " + octal_mode(st.st_mode) + ")";
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
        return "is writable by group " + std::to_string(st.st_gid) + " (mode " + octal_mode(st.st_mode) + ")";
    auto list = zorva::read_access_list(fd);
    if (!list && errno == EOPNOTSUPP) return {};  // a file system without access lists: the mode says all
    if (!list) return "has an access list that can't be read (" + errno_text(errno) + ")";
    if (auto writer = zorva::non_root_writer(*list))
        return "is writable through its access list (" + zorva::acl_entry_text(*writer) + ")";
    return {};
}

// The places on the way to the log as they were found, held open so that every change reaches
// exactly what was checked. A directory's descriptor is -1 from the first missing one on; the
// log's is -1 when the log is missing.
struct Places {
    Fd root;
    Fd dirs[kDepth];
    int found = 0;
    Fd log;

    int parent_of(int i) const { return i == 0 ? root.get() : dirs[i - 1].get(); }
};

// Looks at the way to the log and changes nothing. False after reporting why it can't be used:
// a refusal, or the directory or log file message of a place that is in the way.
bool look(Places& places, Report& report) {
    places.root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (places.root.get() < 0 || fstat(places.root.get(), &st) != 0) {
        report.failure(kDirMessage, errno_text(errno));
        return false;
    }
    if (std::string why = unsafe_folder(places.root.get(), st); !why.empty()) {
        report.refusal("/", why);
        return false;
    }
    for (int i = 0; i < kDepth; ++i) {
        int parent = places.parent_of(i);
        int fd = openat(parent, kDirectoryNames[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (fstatat(parent, kDirectoryNames[i], &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                report.refusal(kDirectories[i], not_a_file(st.st_mode));
                return false;
            }
            if (err == ENOENT) return true;  // made with those after it
            report.failure(kDirMessage, errno_text(err));  // a file in the way: "Not a directory"
            return false;
        }
        places.dirs[i] = fd;
        places.found = i + 1;
        if (fstat(fd, &st) != 0) {
            report.failure(kDirMessage, errno_text(errno));
            return false;
        }
        if (std::string why = unsafe_folder(fd, st); !why.empty()) {
            report.refusal(kDirectories[i], why);
            return false;
        }
    }
    // Only a regular file is opened: a device at the log's place is not even touched.
    int dir = places.dirs[kDepth - 1].get();
    if (fstatat(dir, kLogName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        report.failure(kFileMessage, errno_text(errno));
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        places.log = openat(dir, kLogName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (places.log.get() < 0 || fstat(places.log.get(), &st) != 0) {
            report.failure(kFileMessage, errno_text(errno));
            return false;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        report.refusal(kLogFile, not_a_file(st.st_mode));
        return false;
    }
    return true;
}

// A directory that exists gets exactly 0755; a missing one is created (the umask applies).
Reason ensure_dirs(Places& places) {
    for (int i = 0; i < kDepth; ++i) {
        if (i < places.found) {
            if (fchmod(places.dirs[i].get(), kDirMode) != 0) return errno_text(errno);
            continue;
        }
        int parent = places.parent_of(i);
        if (mkdirat(parent, kDirectoryNames[i], kDirMode) != 0) return errno_text(errno);
        places.dirs[i] = openat(parent, kDirectoryNames[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (places.dirs[i].get() < 0) return errno_text(errno);
    }
    return {};
}

Reason change_append_only(int fd, bool on) {
    int flags = 0;  // the attribute calls take an int, whatever their names say
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return errno_text(errno);
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return errno_text(errno);
    return {};
}

// Creates the log when nothing is at its place; an existing one keeps its content, loses the
// append-only attribute for the changes that follow and gets exactly 0640. When the attribute
// was cleared and the mode cannot be set, it is set again before answering, so the log never
// stays unprotected.
Reason ensure_log_file(Places& places) {
    if (places.log.get() < 0) {
        places.log = openat(places.dirs[kDepth - 1].get(), kLogName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            kFileMode);
        return places.log.get() < 0 ? errno_text(errno) : Reason{};
    }
    Reason reason = change_append_only(places.log.get(), false);
    if (reason.empty() && fchmod(places.log.get(), kFileMode) != 0) {
        reason = errno_text(errno);
        change_append_only(places.log.get(), true);
    }
    return reason;
}

Reason chown_by_names(int fd, const char* user_name, const char* group_name) {
    errno = 0;
    const passwd* pw = getpwnam(user_name);
    if (!pw) return errno ? errno_text(errno) : "no user \"" + std::string(user_name) + "\"";
    uid_t uid = pw->pw_uid;
    errno = 0;
    const group* gr = getgrnam(group_name);
    if (!gr) return errno ? errno_text(errno) : "no group \"" + std::string(group_name) + "\"";
    if (fchown(fd, uid, gr->gr_gid) != 0) return errno_text(errno);
    return {};
}

// Signals that end a program from outside, held back from the start and read when the
// program is ready for them. One ignored when the program started (nohup) stays ignored.
class Termination {
public:
    Termination() {
        sigemptyset(&set_);
        for (int sig = 1; sig <= SIGRTMAX; ++sig) {
            if (!ends_program(sig)) continue;
            struct sigaction current {};
            if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
            sigaddset(&set_, sig);
        }
        signal(SIGPIPE, SIG_IGN);
        sigprocmask(SIG_BLOCK, &set_, nullptr);
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    // Readable while a signal waits: it cancels the running command. -1 when the kernel gave
    // none; the signal is then seen when the command has ended.
    int fd() const { return fd_; }
    // The signal that asked the program to end, or 0.
    int requested() const {
        sigset_t pending;
        sigpending(&pending);
        for (int sig = 1; sig <= SIGRTMAX; ++sig)
            if (sigismember(&set_, sig) == 1 && sigismember(&pending, sig) == 1) return sig;
        return 0;
    }
    static std::string name(int sig) {
        const char* abbrev = sigabbrev_np(sig);
        return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
    }
    // Ends the program by the signal, as it would have ended without our holding it back.
    [[noreturn]] void end_by(int sig) const {
        std::fflush(nullptr);
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);  // the pending signal is delivered here
        raise(sig);
        _exit(128 + sig);
    }

private:
    // The signals whose default action ends the program and that can be caught; SIGPIPE is
    // ignored instead. glibc's own two (sigfillset leaves them out) are not for us.
    static bool ends_program(int sig) {
        static sigset_t all = [] {
            sigset_t s;
            sigfillset(&s);
            return s;
        }();
        switch (sig) {
            case SIGKILL: case SIGSTOP: case SIGPIPE:
            case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:  // ignored by default
            case SIGTSTP: case SIGTTIN: case SIGTTOU:                // stop, not end
                return false;
            default:
                return sigismember(&all, sig) == 1;
        }
    }

    sigset_t set_;
    int fd_ = -1;
};

// Runs a command; an empty reason when it exited with 0. A termination signal stops it (and
// whatever it started): the caller checks for the signal before reporting the reason.
Reason run(const std::vector<std::string>& argv, bool keep_output, const Termination& termination, Report& report) {
    zorva::CommandResult r = zorva::run_command(argv, zorva::CommandLimits{zorva::kCommandTimeout, termination.fd()});
    if (keep_output && !r.output.empty()) report.out(r.output.data(), r.output.size());
    if (!r.started) return argv[0] + ": " + errno_text(r.error);
    if (r.exit_status == 0) return {};
    if (r.timed_out)
        return argv[0] + " was killed after " + std::to_string(zorva::kCommandTimeout.count() / 1000) + " seconds";
    if (r.cancelled) return argv[0] + " was stopped";
    if (r.exit_status > 0) return argv[0] + " exited with status " + std::to_string(r.exit_status);
    return argv[0] + " ended by signal " + std::to_string(r.signal);
}

// Names the entries of `before` that `after` no longer has, as taken away from `place`.
void say_removed(const char* place, const zorva::AccessList& before, const zorva::AccessList& after,
                 std::string_view prefix, Report& report) {
    zorva::AccessList gone;
    for (const zorva::AclEntry& e : before) {
        bool kept = false;
        for (const zorva::AclEntry& a : after) kept = kept || (a.tag == e.tag && a.id == e.id);
        if (!kept) gone.push_back(e);
    }
    if (gone.empty()) return;
    std::string line = std::string("Removed from ") + place + ": " + zorva::acl_entries_text(gone, prefix) + ".\n";
    report.out(line.data(), line.size());
}

// Runs setfacl with `options` on the place held open as `fd`. setfacl follows a link that it
// is given; it gets the place as its own /proc/self/fd/N, N a read-only copy of the
// descriptor that it inherits.
Reason setfacl(std::vector<std::string> options, int fd, const Termination& termination, Report& report) {
    Fd inherited{fcntl(fd, F_DUPFD, STDERR_FILENO + 1)};  // no FD_CLOEXEC: the command gets it
    if (inherited.get() < 0) return errno_text(errno);
    options.insert(options.begin(), "setfacl");
    options.insert(options.end(), {"--", "/proc/self/fd/" + std::to_string(inherited.get())});
    return run(options, false, termination, report);
}

// A default list of the log's folder would hand its entries to a log made there, before the
// access list is set: whoever it names could open the new log meanwhile and keep it open.
Reason remove_default_list(int dir, const Termination& termination, Report& report) {
    auto before = zorva::read_default_list(dir);
    if (!before) return errno_text(errno);
    if (before->empty()) return {};
    if (Reason r = setfacl({"-k"}, dir, termination, report); !r.empty()) return r;
    auto after = zorva::read_default_list(dir);
    if (!after) return errno_text(errno);
    say_removed(kDirectories[kDepth - 1], *before, *after, "default:", report);
    if (!after->empty()) return "It still has " + zorva::acl_entries_text(*after, "default:") + ".";
    return {};
}

// The log's list becomes exactly the readers' one: every other named entry goes, and what is
// gone, read back, is named.
Reason set_acl(int log, gid_t readers, const Termination& termination, Report& report) {
    auto before = zorva::read_access_list(log);
    if (!before) return errno_text(errno);
    if (Reason r = setfacl({"--set", zorva::readers_list_text(kReaders)}, log, termination, report); !r.empty())
        return r;
    auto after = zorva::read_access_list(log);
    if (!after) return errno_text(errno);
    say_removed(kLogFile, zorva::entries_beyond_readers_list(*before, readers), *after, {}, report);
    return {};
}

std::string user_name(uid_t uid) { return zorva::find_user_name(uid).value_or("uid " + std::to_string(uid)); }

std::string group_name(gid_t gid) { return zorva::find_group_name(gid).value_or("gid " + std::to_string(gid)); }

// What the log has, read back through the descriptor: the owner, the group and mode, the
// access list, the attribute. `prepared` tells whether that is all as it should be.
struct ReadBack {
    std::string protection;  // "mode 0640, owner root, group zorva-admin, read access for zorva-audit"
    std::string attribute;   // "append-only"
    bool prepared = false;
};

ReadBack read_back(int log, gid_t admin, gid_t readers) {
    ReadBack out;
    struct stat st;
    if (fstat(log, &st) != 0) {
        out.protection = "a status that can't be read (" + errno_text(errno) + ")";
        return out;
    }
    out.protection = "mode " + octal_mode(st.st_mode) + ", owner " + user_name(st.st_uid) + ", group " + group_name(st.st_gid);
    auto list = zorva::read_access_list(log);
    bool exact = list && zorva::is_readers_list(*list, readers);
    if (exact)
        out.protection += std::string(", read access for ") + kReaders;
    else if (list)
        out.protection += ", access list (" + zorva::acl_entries_text(*list) + ")";
    else
        out.protection += ", an access list that can't be read (" + errno_text(errno) + ")";
    int flags = 0;
    bool locked = ioctl(log, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
    out.attribute = locked ? "append-only" : "not append-only";
    out.prepared = (st.st_mode & 07777) == kFileMode && st.st_uid == 0 && st.st_gid == admin && exact && locked;
    return out;
}

// Both groups must exist before anything changes: a missing one would otherwise show only as
// a failed owner change and a cryptic complaint of the access-list command. Their ids, in
// that order, go to `gids`.
bool groups_exist(gid_t (&gids)[2]) {
    std::vector<std::string> missing;
    const char* const names[] = {kOwnerGroup, kReaders};
    for (int i = 0; i < 2; ++i) {
        const char* name = names[i];
        errno = 0;
        if (const group* gr = getgrnam(name)) {
            gids[i] = gr->gr_gid;
            continue;
        }
        if (errno != 0 && errno != ENOENT && errno != ESRCH) {
            std::fprintf(stderr, "Can't look up the group %s. %s\n", name, errno_text(errno).c_str());
            return false;
        }
        missing.push_back(name);
    }
    if (missing.empty()) return true;
    if (missing.size() == 1)
        std::fprintf(stderr, "The group %s doesn't exist. Create it first; nothing was changed.\n", missing[0].c_str());
    else
        std::fprintf(stderr, "The groups %s and %s don't exist. Create them first; nothing was changed.\n",
                     missing[0].c_str(), missing[1].c_str());
    return false;
}

const char kUsage[] =
    "Usage: events_log_prepare [--help]\n"
    "\n"
    "Prepares the protected events log before syslog-ng writes to it: the directories\n"
    "/tavrel, /tavrel/log and /tavrel/log/zorva (mode 0755, the last without a default\n"
    "access list) and the log file /tavrel/log/zorva/events (mode 0640, owner root, group\n"
    "zorva-admin, read access for the group zorva-audit and no other access list entry,\n"
    "append-only attribute). When \"zorva-mic-control status\" says that integrity control\n"
    "is active, /tavrel gets the MAC label 0:High:0 (mkls-file -R). An existing log keeps its\n"
    "content. Running it again sets everything again. Access list entries it takes away are\n"
    "named; the last line says what the log has, read back.\n"
    "\n"
    "Needs: root; the groups zorva-admin and zorva-audit; the commands setfacl, and\n"
    "zorva-mic-control and mkls-file where integrity control is used, on PATH; a file system\n"
    "under /tavrel that keeps the append-only attribute and access lists: ext2, ext3, ext4,\n"
    "xfs, btrfs, or tmpfs (Linux 6.0 and later); not ramfs.\n"
    "\n"
    "The way to the log is not followed through links: a link, a folder that is not root's\n"
    "or that others may write (its group counts unless it is root's, and so does anyone\n"
    "but root whom its access list lets write), or anything but a regular file at the log's\n"
    "place is refused, naming it, before anything is changed.\n"
    "\n"
    "Exit status: 0 when everything was prepared, 1 when a step failed or a place was refused\n"
    "(each is reported on standard error) or standard output could not be written, 2 for a\n"
    "wrong argument. A signal that ends it (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, ...)\n"
    "stops the running command; the append-only attribute is set again before it ends by\n"
    "that signal.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    if (geteuid() != 0) {
        std::fputs("events_log_prepare must run as root. Nothing was changed.\n", stderr);
        return 1;
    }
    const Termination termination;
    gid_t gids[2];
    if (!groups_exist(gids)) return 1;
    const gid_t admin = gids[0], readers = gids[1];

    Report report;
    Places places;
    // Before the log file is touched a signal only ends the program; from then on the log
    // has lost its attribute (or is new) until the last step.
    bool unprotected = false;
    auto checkpoint = [&] {
        int sig = termination.requested();
        if (!sig) return;
        std::string name = Termination::name(sig);
        if (unprotected) {
            if (Reason r = change_append_only(places.log.get(), true); !r.empty())
                report.failure(kAppendMessage, r);
            else
                std::fprintf(stderr, "Stopped by %s; %s is append-only again.\n", name.c_str(), kLogFile);
        } else {
            std::fprintf(stderr, "Stopped by %s.\n", name.c_str());
        }
        termination.end_by(sig);
    };

    if (!look(places, report)) return report.exit_status();
    if (Reason r = ensure_dirs(places); !r.empty()) {
        report.failure(kDirMessage, r);
        return report.exit_status();
    }
    checkpoint();
    if (Reason r = remove_default_list(places.dirs[kDepth - 1].get(), termination, report); !r.empty()) {
        checkpoint();
        report.failure("Can't remove the default access list of the log directory.", r);
        return report.exit_status();
    }
    checkpoint();
    if (Reason r = ensure_log_file(places); !r.empty()) {
        report.failure(kFileMessage, r);
        return report.exit_status();
    }
    unprotected = true;
    checkpoint();

    bool labelled = false;
    if (run({"zorva-mic-control", "status"}, false, termination, report).empty()) {
        checkpoint();
        // By name: "/" and "/tavrel" were found to be root's alone, so no one else can put
        // another folder there.
        Reason r = run({"mkls-file", "-R", "0:High:0", "/tavrel"}, true, termination, report);
        checkpoint();
        if (!r.empty())
            report.failure("Can't set MAC label on log file.", r);
        else
            labelled = true;
    }
    checkpoint();
    if (Reason r = chown_by_names(places.log.get(), "root", kOwnerGroup); !r.empty())
        report.failure("Can't set log file owner or group.", r);
    checkpoint();
    Reason acl = set_acl(places.log.get(), readers, termination, report);
    checkpoint();
    if (!acl.empty()) report.failure("Can't modify log file acl.", acl);
    if (Reason r = change_append_only(places.log.get(), true); !r.empty()) report.failure(kAppendMessage, r);
    if (report.exit_status() == 0) {
        // Said as read back, so that it cannot claim what a step left undone.
        ReadBack has = read_back(places.log.get(), admin, readers);
        std::string state = has.protection + ", " + (labelled ? "MAC label 0:High:0 on /tavrel, " : "") + has.attribute;
        if (has.prepared) {
            std::string line = std::string("Prepared ") + kLogFile + ": " + state + ".\n";
            report.out(line.data(), line.size());
        } else {
            report.failure("Log file isn't as prepared:", "it has " + state + ".");
        }
    }
    report.output_failures();
    return report.exit_status();
}
