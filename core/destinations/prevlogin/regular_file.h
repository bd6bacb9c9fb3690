// The files that the login history reads: the events logs at their fixed places and the
// users' own history files. Either may have been replaced by a link, a FIFO or a device;
// none of them is followed, none may block the daemon, and only a regular file is read.
#pragma once

#include <sys/stat.h>

#include <string>

namespace zorva::prevlogin {

// A regular file open for reading, closed with the object.
class RegularFile {
public:
    // Opens `path` without following a link that stands at `path` itself and without
    // waiting for a FIFO's writer, then refuses anything but a regular file. Throws Error:
    // the open's IOError, or an IOError naming the file and what it is instead.
    explicit RegularFile(const std::string& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    int fd() const { return fd_; }
    // The file's size when it was opened.
    off_t size() const { return size_; }

private:
    int fd_ = -1;
    off_t size_ = 0;
};

}  // namespace zorva::prevlogin
