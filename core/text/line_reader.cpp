#include "text/line_reader.h"

#include <cerrno>
#include <unistd.h>

#include "support/error.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {
constexpr size_t kChunk = 8192;
}  // namespace

bool TextLineReader::next(std::string& line) {
    for (;;) {
        size_t nl = text_.find('\n', pos_);
        if (nl != std::string::npos) {
            line.assign(text_, pos_, nl + 1 - pos_);
            pos_ = nl + 1;
            return true;
        }
        if (eof_) {
            if (pos_ == text_.size()) return false;
            line.assign(text_, pos_);
            pos_ = text_.size();
            return true;
        }
        fill();
    }
}

void TextLineReader::fill() {
    text_.erase(0, pos_);
    pos_ = 0;
    char buf[kChunk];
    ssize_t n;
    do n = read(fd_, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw Error(PyError::os(errno, "IOError"));
    eof_ = n == 0;
    if (g_ == Generation::Py2) {
        text_.append(buf, static_cast<size_t>(n));
        return;
    }
    std::string data = std::move(pending_);
    pending_.clear();
    data.append(buf, static_cast<size_t>(n));
    if (auto err = utf8_decode_error(data, g_)) {
        // An unfinished character at the end of a chunk waits for the next one.
        size_t start = static_cast<size_t>(err->args[2].number);
        if (eof_ || err->args[4].text != "unexpected end of data") throw Error(std::move(*err));
        pending_ = data.substr(start);
        data.resize(start);
    }
    for (char c : data) {
        if (c == '\n' && after_cr_) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = c == '\r';
        text_ += after_cr_ ? '\n' : c;
    }
}

}  // namespace zorva
