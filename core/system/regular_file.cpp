#include "system/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "support/error.h"
#include "system/blocking.h"

namespace zorva {

namespace {

[[noreturn]] void refuse(const std::string& path, mode_t mode) { throw Error(RegularFile::not_regular(path, mode)); }

}  // namespace

const char* file_kind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

PyError RegularFile::not_regular(const std::string& path, mode_t mode) {
    std::string text = path + " is " + file_kind(mode) + ", not a regular file";
    return PyError{"IOError", {PyArg::native(text)}, path};
}

RegularFile::RegularFile(const std::string& path, int access, mode_t create_mode, bool let_others_run)
    : let_others_run_(let_others_run) {
    int err = 0;
    struct stat st{};
    bool other = false;
    {
        std::optional<BlockingSection> unlocked;
        if (let_others_run_) unlocked.emplace();
        // Something else at the path is never opened at all: opening a device may act on it.
        other = lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        // O_NONBLOCK: opening a FIFO for reading would wait for a writer that never comes.
        if (!other) {
            fd_ = open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, create_mode);
            if (fd_ < 0 || fstat(fd_, &st) != 0) err = errno;
        }
    }
    if (other) refuse(path, st.st_mode);
    if (fd_ < 0) {
        // O_NOFOLLOW answers ELOOP for a link at the path itself, and something may have been
        // put in the file's place since the look above; say what stands there.
        struct stat now{};
        if (lstat(path.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) refuse(path, now.st_mode);
        throw Error(PyError::os(err, "IOError", path));
    }
    if (err) {
        close(fd_);
        throw Error(PyError::os(err, "IOError", path));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd_);
        refuse(path, st.st_mode);
    }
    // Reads and writes of a regular file never wait anyway; the flag goes so that nothing
    // else inherits it.
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        err = errno;
        close(fd_);
        throw Error(PyError::os(err, "IOError", path));
    }
    size_ = st.st_size;
}

std::string RegularFile::read_at_most(std::size_t limit, const std::string& path) const {
    std::string content;
    char buf[65536];
    int err = 0;
    {
        std::optional<BlockingSection> unlocked;
        if (let_others_run_) unlocked.emplace();
        while (content.size() <= limit) {
            std::size_t want = std::min(sizeof buf, limit + 1 - content.size());
            ssize_t n = read(fd_, buf, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break;
            content.append(buf, static_cast<size_t>(n));
        }
    }
    if (err) throw Error(PyError::os(err, "IOError", path));
    return content;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace zorva
