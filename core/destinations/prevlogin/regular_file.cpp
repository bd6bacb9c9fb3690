#include "destinations/prevlogin/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "support/error.h"
#include "system/blocking.h"

namespace zorva::prevlogin {

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return nullptr;
}

[[noreturn]] void refuse(const std::string& path, mode_t mode) {
    const char* kind = kind_of(mode);
    std::string text = path + " is " + (kind ? std::string(kind) + ", not a regular file" : "not a regular file");
    throw Error(PyError{"IOError", {PyArg::native(text)}, path});
}

}  // namespace

RegularFile::RegularFile(const std::string& path) {
    int err = 0;
    struct stat st{};
    {
        BlockingSection unlocked;
        // O_NONBLOCK: opening a FIFO for reading would wait for a writer that never comes.
        fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            err = errno;
        else if (fstat(fd_, &st) != 0)
            err = errno;
    }
    if (fd_ < 0) {
        // O_NOFOLLOW answers ELOOP for a link at the path itself; say so.
        struct stat link{};
        if (err == ELOOP && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) refuse(path, link.st_mode);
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
    // Reads of a regular file never wait anyway; the flag goes so that nothing else inherits it.
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    size_ = st.st_size;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace zorva::prevlogin
