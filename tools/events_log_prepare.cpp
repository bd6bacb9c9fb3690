// events_log_prepare: makes the protected events log ready before the daemon writes to it.
// The directories "/tavrel", "/tavrel/log", "/tavrel/log/zorva" (0755), the log file
// "/tavrel/log/zorva/events" (0640, root:zorva-admin, read entry for zorva-audit), the MAC
// label of "/tavrel" when integrity control is active, and the append-only attribute last.
// Failures are reported on standard error; any failure makes the exit status 1.
//
// Commands go through the core's run_command (argument vector, looked up on PATH, no shell,
// a process group of their own, a time-out); it captures their standard output, which is
// how the status and access-list commands get theirs discarded.
//
// Between lifting the append-only attribute and setting it again the log is unprotected, so
// a termination signal must not end the program there: SIGTERM, SIGINT and SIGHUP stay
// blocked and are read from a signalfd, which also stops the command that is running. The
// attribute is then set again in ordinary code and the program ends by that signal.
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
#include <vector>

#include "system/command.h"

namespace {

const char* const kDirectories[] = {"/tavrel", "/tavrel/log", "/tavrel/log/zorva"};
const char kLogFile[] = "/tavrel/log/zorva/events";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0640;

// Each step answers an empty reason on success, otherwise the text that fills the message.
using Reason = std::string;

Reason errno_text(int err) { return std::strerror(err); }

// A directory that exists gets exactly 0755; a missing one is created (the umask applies).
Reason ensure_dir(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int open_err = errno;
        if (mkdir(path, kDirMode) == 0) return {};
        // Something that is not a directory is in the way: its own error says why.
        return errno_text(errno == EEXIST ? open_err : errno);
    }
    int rc = fchmod(fd, kDirMode);
    int err = errno;
    if (close(fd) != 0) return errno_text(errno);
    return rc == 0 ? Reason{} : errno_text(err);
}

// Opens the log file itself, never through a symbolic link; O_NONBLOCK keeps a FIFO at its
// place from hanging the program.
int open_log(const char* path) {
    return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

Reason change_append_only(int fd, bool on) {
    int flags = 0;  // the attribute calls take an int, whatever their names say
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return errno_text(errno);
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return errno_text(errno);
    return {};
}

Reason set_append_only(const char* path) {
    int fd = open_log(path);
    if (fd < 0) return errno_text(errno);
    Reason reason = change_append_only(fd, true);
    if (close(fd) != 0 && reason.empty()) reason = errno_text(errno);
    return reason;
}

// Creates the file when nothing is at its place; an existing file keeps its content, loses
// the append-only attribute for the changes that follow and gets exactly 0640. When the
// attribute was cleared and the mode cannot be set, the attribute is set again before
// answering, so the log never stays unprotected.
Reason ensure_log_file(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) return close(fd) == 0 ? Reason{} : errno_text(errno);
    if (errno != EEXIST) return errno_text(errno);

    fd = open_log(path);
    if (fd < 0) return errno_text(errno);
    Reason reason = change_append_only(fd, false);
    if (reason.empty() && fchmod(fd, kFileMode) != 0) {
        reason = errno_text(errno);
        change_append_only(fd, true);
    }
    if (close(fd) != 0 && reason.empty()) {
        reason = errno_text(errno);
        set_append_only(path);  // the program ends on this failure: not with the log unprotected
    }
    return reason;
}

Reason chown_by_names(const char* path, const char* user_name, const char* group_name) {
    errno = 0;
    const passwd* pw = getpwnam(user_name);
    if (!pw) return errno ? errno_text(errno) : "no user \"" + std::string(user_name) + "\"";
    uid_t uid = pw->pw_uid;
    errno = 0;
    const group* gr = getgrnam(group_name);
    if (!gr) return errno ? errno_text(errno) : "no group \"" + std::string(group_name) + "\"";
    if (fchownat(AT_FDCWD, path, uid, gr->gr_gid, AT_SYMLINK_NOFOLLOW) != 0) return errno_text(errno);
    return {};
}

// Termination signals, held back from the start and read when the program is ready for them.
class Termination {
public:
    Termination() {
        sigemptyset(&set_);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set_, sig);
        sigprocmask(SIG_BLOCK, &set_, nullptr);
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    // Readable while a signal waits: it cancels the running command. -1 when the kernel gave
    // none; the signal is then seen when the command has ended.
    int fd() const { return fd_; }
    // The signal that asked the program to end, or 0.
    static int requested() {
        sigset_t pending;
        sigpending(&pending);
        for (int sig : {SIGTERM, SIGINT, SIGHUP})
            if (sigismember(&pending, sig)) return sig;
        return 0;
    }
    static const char* name(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP"; }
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
    sigset_t set_;
    int fd_ = -1;
};

// Runs a command; an empty reason when it exited with 0. A termination signal stops it (and
// whatever it started): the caller checks for the signal before reporting the reason.
Reason run(const std::vector<std::string>& argv, bool keep_output, const Termination& termination) {
    zorva::CommandResult r = zorva::run_command(argv, zorva::CommandLimits{zorva::kCommandTimeout, termination.fd()});
    if (keep_output && !r.output.empty()) {
        std::fwrite(r.output.data(), 1, r.output.size(), stdout);
        std::fflush(stdout);
    }
    if (!r.started) return argv[0] + ": " + errno_text(r.error);
    if (r.exit_status == 0) return {};
    if (r.timed_out)
        return argv[0] + " was killed after " + std::to_string(zorva::kCommandTimeout.count() / 1000) + " seconds";
    if (r.cancelled) return argv[0] + " was stopped";
    if (r.exit_status > 0) return argv[0] + " exited with status " + std::to_string(r.exit_status);
    return argv[0] + " ended by signal " + std::to_string(r.signal);
}

// Both groups must exist before anything changes: a missing one would otherwise show only as
// a failed owner change and a cryptic complaint of the access-list command.
bool groups_exist() {
    std::vector<std::string> missing;
    for (const char* name : {"zorva-admin", "zorva-audit"}) {
        errno = 0;
        if (getgrnam(name)) continue;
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
    "/tavrel, /tavrel/log and /tavrel/log/zorva (mode 0755) and the log file\n"
    "/tavrel/log/zorva/events (mode 0640, owner root, group zorva-admin, read access for the\n"
    "group zorva-audit, append-only attribute). When \"zorva-mic-control status\" says that\n"
    "integrity control is active, /tavrel gets the MAC label 0:High:0 (mkls-file -R). An\n"
    "existing log keeps its content. Running it again sets everything again.\n"
    "\n"
    "Needs: root; the groups zorva-admin and zorva-audit; the commands setfacl, and\n"
    "zorva-mic-control and mkls-file where integrity control is used, on PATH; a file system\n"
    "under /tavrel that keeps file attributes and access lists (ext4, xfs, btrfs).\n"
    "\n"
    "Exit status: 0 when everything was prepared, 1 when a step failed (each failure is\n"
    "reported on standard error), 2 for a wrong argument. Stopped by SIGTERM, SIGINT or\n"
    "SIGHUP, it sets the append-only attribute again and ends by that signal.\n";

class Report {
public:
    // Writes one message; the sentence keeps its fixed wording with the reason in place of %s.
    void failure(const char* sentence, const Reason& reason) {
        std::fprintf(stderr, "%s %s\n", sentence, reason.c_str());
        failed_ = true;
    }
    int exit_status() const { return failed_ ? 1 : 0; }

private:
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    const Termination termination;
    if (!groups_exist()) return 1;

    Report report;
    // Before the log file is touched a signal only ends the program; from then on the log
    // has lost its attribute (or is new) until the last step.
    bool unprotected = false;
    auto checkpoint = [&] {
        int sig = Termination::requested();
        if (!sig) return;
        if (unprotected) {
            if (Reason r = set_append_only(kLogFile); !r.empty())
                report.failure("Can't set file opening mode to append only.", r);
            else
                std::fprintf(stderr, "Stopped by %s; %s is append-only again.\n", Termination::name(sig), kLogFile);
        } else {
            std::fprintf(stderr, "Stopped by %s.\n", Termination::name(sig));
        }
        termination.end_by(sig);
    };

    for (const char* dir : kDirectories) {
        Reason r = ensure_dir(dir);
        if (!r.empty()) {
            report.failure("Log directory doesn't exist and can't be created.", r);
            return report.exit_status();
        }
    }
    checkpoint();
    Reason log_file = ensure_log_file(kLogFile);
    if (!log_file.empty()) {
        report.failure("Log file doesn't exist and can't be created.", log_file);
        return report.exit_status();
    }
    unprotected = true;
    checkpoint();

    bool labelled = false;
    if (run({"zorva-mic-control", "status"}, false, termination).empty()) {
        checkpoint();
        Reason r = run({"mkls-file", "-R", "0:High:0", "/tavrel"}, true, termination);
        checkpoint();
        if (!r.empty())
            report.failure("Can't set MAC label on log file.", r);
        else
            labelled = true;
    }
    checkpoint();
    if (Reason r = chown_by_names(kLogFile, "root", "zorva-admin"); !r.empty())
        report.failure("Can't set log file owner or group.", r);
    checkpoint();
    Reason acl = run({"setfacl", "-m", "g:zorva-audit:r", kLogFile}, false, termination);
    checkpoint();
    if (!acl.empty()) report.failure("Can't modify log file acl.", acl);
    if (Reason r = set_append_only(kLogFile); !r.empty())
        report.failure("Can't set file opening mode to append only.", r);
    if (report.exit_status() == 0)
        std::printf("Prepared %s: mode 0640, owner root, group zorva-admin, read access for zorva-audit, "
                    "%sappend-only.\n",
                    kLogFile, labelled ? "MAC label 0:High:0 on /tavrel, " : "");
    return report.exit_status();
}
