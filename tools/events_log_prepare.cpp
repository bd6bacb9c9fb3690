// events_log_prepare: makes the protected events log ready before the daemon writes to it.
// The directories "/tavrel", "/tavrel/log", "/tavrel/log/zorva" (0755), the log file
// "/tavrel/log/zorva/events" (0640, root:zorva-admin, read entry for zorva-audit), the MAC
// label of "/tavrel" when integrity control is active, and the append-only attribute last.
// Failures are reported on standard error; any failure makes the exit status 1.
//
// Commands go through the core's run_command (argument vector, looked up on PATH, no shell);
// it captures their standard output, which is how the status and access-list commands get
// theirs discarded.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Runs a command; an empty reason when it exited with 0.
Reason run(const std::vector<std::string>& argv, bool keep_output) {
    zorva::CommandResult r = zorva::run_command(argv);
    if (keep_output && !r.output.empty()) {
        std::fwrite(r.output.data(), 1, r.output.size(), stdout);
        std::fflush(stdout);
    }
    if (!r.started) return argv[0] + ": " + errno_text(r.error);
    if (r.exit_status == 0) return {};
    if (r.exit_status > 0) return argv[0] + " exited with status " + std::to_string(r.exit_status);
    return argv[0] + " ended by signal " + std::to_string(r.signal);
}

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

int main() {
    Report report;
    for (const char* dir : kDirectories) {
        Reason r = ensure_dir(dir);
        if (!r.empty()) {
            report.failure("Log directory doesn't exist and can't be created.", r);
            return report.exit_status();
        }
    }
    if (Reason r = ensure_log_file(kLogFile); !r.empty()) {
        report.failure("Log file doesn't exist and can't be created.", r);
        return report.exit_status();
    }
    if (run({"zorva-mic-control", "status"}, false).empty()) {
        if (Reason r = run({"mkls-file", "-R", "0:High:0", "/tavrel"}, true); !r.empty())
            report.failure("Can't set MAC label on log file.", r);
    }
    if (Reason r = chown_by_names(kLogFile, "root", "zorva-admin"); !r.empty())
        report.failure("Can't set log file owner or group.", r);
    if (Reason r = run({"setfacl", "-m", "g:zorva-audit:r", kLogFile}, false); !r.empty())
        report.failure("Can't modify log file acl.", r);
    if (Reason r = set_append_only(kLogFile); !r.empty())
        report.failure("Can't set file opening mode to append only.", r);
    return report.exit_status();
}
