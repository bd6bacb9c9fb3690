/*
 * Reads a text file's lines in both directions over a raw descriptor. TextLineReader pulls chunks
 * with read() into text_, decoding them and turning line ends into "\n" under 3, and next() cuts
 * lines from pos_ onward, refilling only when no "\n" remains. BackwardLineReader grows window_
 * towards the file's start with pread(), first dropping the unterminated last line, then cutting
 * lines from the window's end and shrinking the window after each one.
 */
#include "text/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
            // The line keeps its "\n"; text_ is trimmed only at the next fill, so pos_ just
            // advances.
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
    // Bytes already given are dropped here, so text_ holds only the unread tail plus one more
    // chunk.
    text_.erase(0, pos_);
    pos_ = 0;
    char buf[kChunk];
    ssize_t n;
    // A read interrupted by a signal is retried; any other failure becomes an IOError.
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
    // after_cr_ survives between chunks, so a "\r" ending one chunk and a "\n" opening the next
    // still make one line end.
    for (char c : data) {
        if (c == '\n' && after_cr_) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = c == '\r';
        text_ += after_cr_ ? '\n' : c;
    }
}

BackwardLineReader::BackwardLineReader(int fd, off_t size, size_t limit, Generation g)
    : fd_(fd), g_(g), size_(size), floor_(size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0),
      start_(size) {}

bool BackwardLineReader::extend() {
    if (start_ <= floor_) {
        at_limit_ = floor_ > 0;
        return false;
    }
    // Reads at least kBlock, or as much as is already held, so each retry for a long line doubles
    // the window.
    off_t from = std::max(floor_, start_ - static_cast<off_t>(std::max(kBlock, window_.size())));
    std::string block(static_cast<size_t>(start_ - from), '\0');
    for (size_t done = 0; done < block.size();) {
        ssize_t n = pread(fd_, block.data() + done, block.size() - done, from + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(PyError::os(errno, "IOError"));
        if (n == 0) {
            // Shorter than when it was opened: what is held is no longer the file's, and
            // nothing before it is read.
            window_.clear();
            floor_ = start_;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    window_.insert(0, block);
    start_ = from;
    return true;
}

size_t BackwardLineReader::start_of_line(size_t content_end) const {
    const char* data = window_.data();
    const void* nl = memrchr(data, '\n', content_end);
    size_t begin = nl ? static_cast<const char*>(nl) - data + 1 : 0;
    if (g_ == Generation::Py3)
        if (const void* cr = memrchr(data + begin, '\r', content_end - begin))
            begin = static_cast<const char*>(cr) - data + 1;
    return begin;
}

bool BackwardLineReader::previous(std::string& line) {
    while (!tail_dropped_) {
        // Before any line is given, bytes after the last line end are cut off; with no line end
        // found, the window grows until one is.
        if (size_t after_last = start_of_line(window_.size())) {
            window_.resize(after_last);
            tail_dropped_ = true;
        } else if (!extend()) {
            window_.clear();
            return false;
        }
    }
    for (;;) {
        if (window_.empty() && !extend()) return false;
        size_t content_end = window_.size() - 1;
        if (g_ == Generation::Py3 && window_[content_end] == '\n') {
            // "\r\n" is one line end: the byte before the "\n" must be held to tell.
            if (content_end == 0 && start_ > 0) {
                if (!extend()) return false;
                continue;
            }
            if (content_end > 0 && window_[content_end - 1] == '\r') --content_end;
        }
        size_t begin = start_of_line(content_end);
        // A begin of 0 with bytes still before start_ means the line may start earlier, so more is
        // read first.
        if (begin == 0 && start_ > 0) {
            if (!extend()) {
                window_.clear();
                return false;
            }
            continue;
        }
        line.assign(window_, begin, content_end - begin);
        window_.resize(begin);
        if (g_ == Generation::Py3 && !utf8_decodes(line, g_)) throw Error(std::move(*utf8_decode_error(line, g_)));
        line += '\n';
        return true;
    }
}

}  // namespace zorva
