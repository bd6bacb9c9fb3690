#include "destinations/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "support/diag.h"
#include "support/error.h"
#include "system/blocking.h"
#include "system/regular_file.h"

namespace zorva {

struct DebugLog::Lock {
    std::mutex mutex;
};

namespace {
constexpr std::size_t kMaxBytes = 4u << 20;
constexpr int kBackups = 3;
constexpr std::string_view kLabel = "DebugDestination.__create_debug_logger()";

// Something at the path that is not a regular file of this process's user with one name:
// someone else put it there.
bool planted(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1);
}

PyError foreign_owner(const std::string& path, uid_t owner) {
    return PyError{"IOError",
                   {PyArg::native(path + " belongs to user id " + std::to_string(owner) +
                                  ", not to this process's user: no debug file is written")},
                   path};
}

PyError more_links(const std::string& path, nlink_t links) {
    return PyError{"IOError",
                   {PyArg::native(path + " has " + std::to_string(links) + " links, not one: no debug file is written")},
                   path};
}
}  // namespace

// The caller may hold the host's interpreter lock, and opening the file lets it go with a lock
// of this file's held: the thread that has the interpreter lock meanwhile must not wait for
// that lock while holding it, so they are taken with lock_blocking.
std::shared_ptr<DebugLog> DebugLog::open_shared(const std::string& path) {
    static std::mutex mutex;
    static std::shared_ptr<DebugLog> log;
    auto hold = lock_blocking(mutex);
    if (!log) log = std::make_shared<DebugLog>(path, kMaxBytes, kBackups);
    return log;
}

DebugLog::DebugLog(std::string path, std::size_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups), lock_(std::make_unique<Lock>()) {
    open_file();
}

DebugLog::~DebugLog() {
    if (fd_ >= 0) ::close(fd_);
}

void DebugLog::open_file() {
    try {
        RegularFile file(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
        struct stat st {};
        if (::fstat(file.fd(), &st) != 0) throw Error(PyError::os(errno, "IOError", path_));
        if (st.st_uid != ::geteuid()) {
            print_pair(kLabel, foreign_owner(path_, st.st_uid));
            refused_ = true;
            return;
        }
        // A hard link made in /tmp to a file of ours (where the kernel does not forbid it) would
        // have the records appended to that file.
        if (st.st_nlink != 1) {
            print_pair(kLabel, more_links(path_, st.st_nlink));
            refused_ = true;
            return;
        }
        size_ = static_cast<std::size_t>(file.size());
        fd_ = file.release();
    } catch (const Error& e) {
        if (!planted(path_)) throw;
        print_pair(kLabel, e.value());
        refused_ = true;
    }
}

void DebugLog::roll_over() {
    for (int i = backups_ - 1; i >= 1; --i)
        std::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
    // Another user's folders at the backups' places (not empty, so nothing can be renamed onto
    // them) refuse the rename: the file starts again empty, or the bound would be lifted.
    if (std::rename(path_.c_str(), (path_ + ".1").c_str()) != 0 && ::ftruncate(fd_, 0) == 0) {
        size_ = 0;
        return;
    }
    ::close(fd_);
    fd_ = -1;
    size_ = 0;
    open_file();
}

void DebugLog::write(std::string_view record) {
    std::string line(record);
    line += '\n';
    auto hold = lock_blocking(lock_->mutex);
    if (refused_) return;
    try {
        if (fd_ < 0) open_file();
        if (size_ > 0 && size_ + line.size() > max_bytes_) roll_over();
    } catch (const Error& e) {
        std::fprintf(stderr, "debug log: %s\n", e.what());
        return;
    }
    if (refused_) return;
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0)
        std::perror("debug log");
    else
        size_ += static_cast<std::size_t>(n);
}

}  // namespace zorva
