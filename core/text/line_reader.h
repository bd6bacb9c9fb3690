// Lines of a file opened as the interpreter opens a text file for reading.
#pragma once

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

}  // namespace zorva
