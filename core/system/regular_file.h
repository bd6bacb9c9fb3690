// Files at fixed places that someone else may have replaced by a link, a FIFO or a device
// (the events logs, the users' history files): none of them is followed, none may block the
// daemon, and only a regular file is opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "support/error.h"

namespace zorva {

// What a file of that mode is, for a message: "a regular file", "a symbolic link", "a FIFO",
// "a directory", "a socket" or "a device".
const char* file_kind(mode_t mode);

// A regular file held open, closed with the object.
class RegularFile {
public:
    // Opens `path` with `access` (O_RDONLY, or a writing access with O_CREAT and `create_mode`)
    // without following a link that stands at `path` itself, without opening anything but a
    // regular file that is already there and without waiting for a FIFO's writer. Throws
    // Error: the open's IOError, or an IOError naming the file and what it is instead.
    // `let_others_run`: the open and the reads run in a BlockingSection. Without it the
    // caller's thread keeps the interpreter: a caller that holds a lock which another thread
    // may wait for while holding the interpreter (a catalogue being built) must not let go.
    explicit RegularFile(const std::string& path, int access = 0, mode_t create_mode = 0, bool let_others_run = true);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // The IOError that names the file at `path` and what it is instead of a regular file.
    static PyError not_regular(const std::string& path, mode_t mode);

    int fd() const { return fd_; }
    // The file's size when it was opened.
    off_t size() const { return size_; }
    // At most `limit` + 1 bytes from where the file stands: more than `limit` tells that the
    // file is over the bound, even when it grew after its size was taken. Throws Error (the
    // IOError of `path`) on a read failure.
    std::string read_at_most(std::size_t limit, const std::string& path) const;
    // Hands the descriptor over: the object no longer closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
    off_t size_ = 0;
    bool let_others_run_ = true;
};

}  // namespace zorva
