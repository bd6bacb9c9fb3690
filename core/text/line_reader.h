// Lines of a file opened as the interpreter opens a text file for reading.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/runtime.h"

namespace zorva {

// Under 3 the file is decoded as UTF-8 chunk by chunk and "\r\n" and "\r" become "\n"; a
// chunk that cannot be decoded fails before any of its lines. Under 2.7 the bytes pass as
// they are. The caller keeps the descriptor open and closes it.
class TextLineReader {
public:
    TextLineReader(int fd, Generation g) : fd_(fd), g_(g) {}

    // The next line with its line end ("\n"; the file's last line may have none); false at
    // the end of the file. Throws Error on a read or decoding failure.
    bool next(std::string& line);

private:
    void fill();

    int fd_;
    Generation g_;
    std::string text_, pending_;
    size_t pos_ = 0;
    bool eof_ = false, after_cr_ = false;
};

// The same lines from the file's end towards its start, for a search that wants the newest
// line first: the cost follows the bytes read back, not the file's length. The file's last
// line without its line end is still being written and is not given. Under 3 each line is
// decoded as UTF-8 when it is given. At most `limit` bytes are read back from `size` (the
// file's size when opened); a line that begins before them is not given. The caller keeps
// the descriptor open and closes it.
class BackwardLineReader {
public:
    // Bytes read at once; a line longer than what is held doubles the next read.
    static constexpr size_t kBlock = 65536;

    BackwardLineReader(int fd, off_t size, size_t limit, Generation g);

    // The next older line with its line end ("\n"); false at the file's start or at the
    // limit. Throws Error on a read or decoding failure.
    bool previous(std::string& line);

    // Bytes read back from the end so far.
    size_t consumed() const { return static_cast<size_t>(size_ - start_); }
    // Whether the reading stopped at the limit before the file's start.
    bool at_limit() const { return at_limit_; }

private:
    // Where the line that ends at `content_end` of the bytes held begins; 0 when no line end
    // is held before it.
    size_t start_of_line(size_t content_end) const;
    // Reads the bytes before those held; false when there are none to read.
    bool extend();

    int fd_;
    Generation g_;
    off_t size_, floor_, start_;  // the window_ holds the bytes from start_ up to the end of
    std::string window_;          // the next line to give, its line end included
    bool tail_dropped_ = false, at_limit_ = false;
};

}  // namespace zorva
