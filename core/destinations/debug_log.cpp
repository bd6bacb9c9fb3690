#include "destinations/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "support/error.h"

namespace zorva {

struct DebugLog::Lock {
    std::mutex mutex;
};

namespace {
constexpr std::size_t kMaxBytes = 4u << 20;
constexpr int kBackups = 3;
}  // namespace

std::shared_ptr<DebugLog> DebugLog::open_shared(const std::string& path) {
    static std::mutex mutex;
    static std::shared_ptr<DebugLog> log;
    std::lock_guard<std::mutex> hold(mutex);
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
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(PyError::os(errno, "IOError", path_));
    struct stat st {};
    if (::fstat(fd, &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
    fd_ = fd;
}

void DebugLog::roll_over() {
    ::close(fd_);
    fd_ = -1;
    for (int i = backups_ - 1; i >= 1; --i)
        std::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    size_ = 0;
    open_file();
}

void DebugLog::write(std::string_view record) {
    std::string line(record);
    line += '\n';
    std::lock_guard<std::mutex> hold(lock_->mutex);
    try {
        if (fd_ < 0) open_file();
        if (size_ > 0 && size_ + line.size() > max_bytes_) roll_over();
    } catch (const Error& e) {
        std::fprintf(stderr, "debug log: %s\n", e.what());
        return;
    }
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0)
        std::perror("debug log");
    else
        size_ += static_cast<std::size_t>(n);
}

}  // namespace zorva
