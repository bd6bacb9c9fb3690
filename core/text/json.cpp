/*
 * Reads settings files as the interpreter's json module does, in two passes over the bytes.
 * PyJsonCheck walks the document first. It reproduces the interpreter's exception type, wording
 * and position for each syntax error, and it records the first construct a Json value cannot hold.
 * Only a document that passes this walk goes to nlohmann's SAX parser, whose events IndexedBuilder
 * turns into the returned value. Scanner failures travel as the private Stop, Fail and Thrown
 * exceptions, and parse_json_document turns them into zorva::Error, with byte offsets shown as
 * line, column and char.
 */
#include "text/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/utf8.h"
#include "text/hex_digit.h"
#include "text/utf8_decode.h"

namespace zorva {

std::string python_type_of(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    // A text is named by generation: "str" under 3, "unicode" under 2.7.
    case Json::value_t::string: return generation() == Generation::Py3 ? "str" : "unicode";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
    }
}

namespace {

// The interpreter stops nesting about here (its recursion limit); deeper input must not
// exhaust our stack either.
constexpr int kMaxDepth = 990;

struct Stop {  // the scanner found no value at idx (Python's StopIteration)
    size_t idx;
};
struct Fail {  // a positioned decode error
    const char* msg;
    size_t pos;
};
struct Thrown {  // an exception value as it is
    PyError error;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks a document the way the interpreter's json scanner does, to fail where and as it
// fails. Also notes the first construct it accepts that a Json value cannot hold.
class PyJsonCheck {
public:
    PyJsonCheck(std::string_view s, Generation g) : s_(s), n_(s.size()), py3_(g == Generation::Py3) {}

    // The first unsupported construct met, as its message and byte offset; note() ignores later
    // ones. It is reported only after the whole document has scanned without a decode error.
    std::optional<std::pair<const char*, size_t>> unsupported;

    size_t ws(size_t i) const {
        while (i < n_ && is_ws(s_[i])) ++i;
        return i;
    }

    // Returns the offset just past the value that starts at i, or throws: Stop when nothing at i
    // can begin a value (end of input included), Fail or Thrown for malformed content. A letter
    // that begins no literal falls through to number(), which then throws Stop at i.
    size_t value(size_t i, int depth) {
        if (i >= n_) throw Stop{i};
        switch (s_[i]) {
        case '"': return string(i + 1);
        case '{': return object(i + 1, depth + 1);
        case '[': return array(i + 1, depth + 1);
        case 'n':
            if (s_.substr(i, 4) == "null") return i + 4;
            break;
        case 't':
            if (s_.substr(i, 4) == "true") return i + 4;
            break;
        case 'f':
            if (s_.substr(i, 5) == "false") return i + 5;
            break;
        case 'N':
            // NaN and the infinities are accepted but only noted, so the walk goes on and a later
            // syntax error still takes precedence.
            if (s_.substr(i, 3) == "NaN") return note(i, "NaN is not supported"), i + 3;
            break;
        case 'I':
            if (s_.substr(i, 8) == "Infinity") return note(i, "Infinity is not supported"), i + 8;
            break;
        // A '-' not followed by Infinity is left to number(), which reads it as a sign.
        case '-':
            if (s_.substr(i, 9) == "-Infinity") return note(i, "Infinity is not supported"), i + 9;
            break;
        default: break;
        }
        return number(i);
    }

private:
    std::string_view s_;
    size_t n_;
    bool py3_;

    void note(size_t pos, const char* what) {
        if (!unsupported) unsupported = std::make_pair(what, pos);
    }

    // Raised as Thrown so it reaches the caller as the interpreter's own exception rather than as
    // a positioned decode error; the message names the container kind and the generation's text
    // kind.
    void too_deep(bool array) const {
        std::string msg = std::string("maximum recursion depth exceeded while decoding a JSON ") +
                          (array ? "array" : "object") + " from a " + (py3_ ? "unicode string" : "byte string");
        Generation g = py3_ ? Generation::Py3 : Generation::Py2;
        throw Thrown{PyError{py3_ ? "RecursionError" : "RuntimeError", {PyArg::native(msg, g)}, {}}};
    }

    // Follows -?(0|[1-9]digits)(.digits)?([eE][-+]?digits)?, consuming only what matches. A
    // fraction needs a digit after the dot, and an exponent without digits is given back. For
    // "1e+x" the exponent scan stops after '+', s_[i-1] is not a digit, so i returns to the 'e',
    // "1" is the number and "e+x" is left as trailing text.
    size_t number(size_t start) {
        size_t i = start;
        if (i < n_ && s_[i] == '-') ++i;
        if (i < n_ && s_[i] >= '1' && s_[i] <= '9') {
            while (i < n_ && is_digit(s_[i])) ++i;
        } else if (i < n_ && s_[i] == '0') {
            ++i;
        } else {
            // No digit where one is required, so no value begins here (a lone "-" included).
            throw Stop{start};
        }
        bool is_float = false;
        if (i + 1 < n_ && s_[i] == '.' && is_digit(s_[i + 1])) {
            is_float = true;
            i += 2;
            while (i < n_ && is_digit(s_[i])) ++i;
        }
        // An e or E needs a character after it; one at the very end of the text is never part of
        // the number.
        if (i + 1 < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
            size_t e = i++;
            if (i < n_ && (s_[i] == '-' || s_[i] == '+')) ++i;
            while (i < n_ && is_digit(s_[i])) ++i;
            if (is_digit(s_[i - 1])) is_float = true;
            else i = e;
        }
        std::string text(s_.substr(start, i - start));
        if (is_float) {
            if (std::isinf(std::strtod(text.c_str(), nullptr))) note(start, "Number out of range is not supported");
        } else {
            // errno is cleared first because strtoll and strtoull only set it on failure. Only the
            // range is checked: 18446744073709551616, one past the unsigned 64-bit maximum, is
            // noted, while -9223372036854775808 fits.
            errno = 0;
            if (text[0] == '-') std::strtoll(text.c_str(), nullptr, 10);
            else std::strtoull(text.c_str(), nullptr, 10);
            if (errno == ERANGE) note(start, "Integer beyond 64 bits is not supported");
        }
        return i;
    }

    // The caller has already made sure the four digits lie inside the text; a non-hex digit fails
    // at fail_pos.
    unsigned hex4(size_t at, size_t fail_pos) const {
        unsigned v = 0;
        for (size_t k = at; k < at + 4; ++k) {
            int h = hex_digit(s_[k]);
            if (h < 0) throw Fail{"Invalid \\uXXXX escape", fail_pos};
            v = v * 16 + static_cast<unsigned>(h);
        }
        return v;
    }

    // Called with i just past the opening quote; returns the offset past the closing quote. Each
    // pass scans a run of plain bytes up to a quote, backslash or control byte and then handles
    // that byte; begin keeps the opening quote for the unterminated-string message.
    size_t string(size_t i) {
        size_t begin = i - 1;
        for (;;) {
            size_t j = i;
            while (j < n_ && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20) ++j;
            if (j >= n_) throw Fail{"Unterminated string starting at", begin};
            if (!py3_) {
                // 2.7 decodes each run of plain characters on its own
                std::string_view chunk = s_.substr(i, j - i);
                if (auto err = utf8_decode_error(chunk, Generation::Py2)) throw Thrown{*err};
                // A chunk that 2.7 decodes but valid_utf8 rejects is noted, not failed.
                if (!valid_utf8(chunk)) note(i, "Lone surrogate is not supported");
            }
            char c = s_[j];
            if (c == '"') return j + 1;
            // Any byte below 0x20 ends the run and is rejected here, at its own offset.
            if (c != '\\') throw Fail{"Invalid control character at", j};
            size_t next = j + 1;
            if (next >= n_) throw Fail{"Unterminated string starting at", begin};
            char e = s_[next];
            if (e != 'u') {
                // std::strchr matches the terminating NUL when e is '\0', so that byte is excluded
                // explicitly.
                if (!std::strchr("\"\\/bfnrt", e) || e == '\0') throw Fail{"Invalid \\escape", j};
                i = next + 1;
                continue;
            }
            ++next;
            // Here next is the first hex digit and end the byte after the fourth, which must still
            // lie inside the text. With the backslash at j, both end - 5 and next - 1 equal j + 1,
            // so the failure is reported at the 'u'.
            size_t end = next + 4;
            if (end >= n_) throw Fail{"Invalid \\uXXXX escape", next - 1};
            unsigned cp = hex4(next, end - 5);
            i = end;
            // A high surrogate followed by a low-surrogate escape is consumed as one pair; end + 6
            // < n_ also leaves room for a byte after the second escape. If that escape is no low
            // surrogate, i stays at end, the escape is scanned again on its own, and the high one
            // is noted at its backslash.
            if (cp >= 0xd800 && cp <= 0xdbff) {
                if (end + 6 < n_ && s_[end] == '\\' && s_[end + 1] == 'u') {
                    unsigned low = hex4(end + 2, end + 1);
                    if (low >= 0xdc00 && low <= 0xdfff) {
                        i = end + 6;
                        continue;
                    }
                }
                note(j, "Lone surrogate is not supported");
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                note(j, "Lone surrogate is not supported");
            }
        }
    }

    // depth already counts this object, and the top-level value is at depth 0, so the 991st nested
    // container is too deep. Under 3 the loop leaves only by return or throw. Under 2.7, running
    // out of text ends the loop and fails as "Expecting object" at the last byte.
    size_t object(size_t i, int depth) {
        if (depth > kMaxDepth) too_deep(false);
        const char* name_msg = py3_ ? "Expecting property name enclosed in double quotes" : "Expecting property name";
        i = ws(i);
        if (i < n_ && s_[i] == '}') return i + 1;
        while (py3_ || i < n_) {
            if (i >= n_ || s_[i] != '"') throw Fail{name_msg, i};
            // Keys go through string(), so the same escape and surrogate rules apply to them.
            i = ws(string(i + 1));
            if (i >= n_ || s_[i] != ':') throw Fail{py3_ ? "Expecting ':' delimiter" : "Expecting : delimiter", i};
            i = ws(value(ws(i + 1), depth));
            if (i < n_ && s_[i] == '}') return i + 1;
            if (!py3_ && i >= n_) break;
            if (i >= n_ || s_[i] != ',') throw Fail{py3_ ? "Expecting ',' delimiter" : "Expecting , delimiter", i};
            i = ws(i + 1);
        }
        throw Fail{"Expecting object", n_ - 1};
    }

    // Same shape as object(). An element position with no value makes value() throw Stop, which
    // parse_json_document catches whatever the depth.
    size_t array(size_t i, int depth) {
        if (depth > kMaxDepth) too_deep(true);
        i = ws(i);
        if (i < n_ && s_[i] == ']') return i + 1;
        while (py3_ || i < n_) {
            i = ws(value(i, depth));
            if (i < n_ && s_[i] == ']') return i + 1;
            if (!py3_ && i >= n_) break;
            if (i >= n_ || s_[i] != ',') throw Fail{py3_ ? "Expecting ',' delimiter" : "Expecting , delimiter", i};
            i = ws(i + 1);
        }
        throw Fail{"Expecting object", n_ - 1};
    }
};

// line and column count from 1; chars is the number of characters before the position.
struct Place {
    size_t line, column, chars;
};

// Code points under 3, bytes under 2.7.
Place locate(std::string_view s, size_t pos, bool py3) {
    size_t line = 1, chars = 0, line_start = 0;  // line_start: char index just past the last newline
    for (size_t k = 0; k < pos && k < s.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        if (py3 && (c & 0xc0) == 0x80) continue;
        ++chars;
        if (c == '\n') {
            ++line;
            line_start = chars;
        }
    }
    return {line, line == 1 ? chars + 1 : chars - line_start + 1, chars};
}

std::string where(std::string_view s, size_t pos, bool py3) {
    Place p = locate(s, pos, py3);
    return "line " + std::to_string(p.line) + " column " + std::to_string(p.column) + " (char " + std::to_string(p.chars) + ")";
}

// 2.7 shows where trailing data begins and ends.
std::string where_range(std::string_view s, size_t from, size_t to) {
    // Both ends are counted in bytes.
    Place a = locate(s, from, false), b = locate(s, to, false);
    return "line " + std::to_string(a.line) + " column " + std::to_string(a.column) + " - line " + std::to_string(b.line) +
           " column " + std::to_string(b.column) + " (char " + std::to_string(a.chars) + " - " + std::to_string(b.chars) + ")";
}

// Under 3 the exception is JSONDecodeError with a str argument; under 2.7 it is a ValueError with
// the generation's native text.
PyError decode_error(std::string text, Generation g) {
    if (g == Generation::Py3) return PyError{"JSONDecodeError", {PyArg::str(text)}, {}};
    return PyError{"ValueError", {PyArg::native(text, g)}, {}};
}

PyError positioned(std::string_view s, const char* msg, size_t pos, Generation g) {
    return decode_error(std::string(msg) + ": " + where(s, pos, g == Generation::Py3), g);
}

// Builds the value from the parser's events as nlohmann's own builder does (a repeated key
// keeps its first place and takes the last value, as the interpreter's dict does), but finds
// the keys of a large object through an index: the ordered map searches its members one by
// one, so a file of many keys, such as a history file its user wrote, would cost the square
// of their number.
class IndexedBuilder {
public:
    using Members = std::vector<std::pair<const std::string, Json>>;

    // The finished document; meaningful only when sax_parse returned true.
    Json root;
    // Set by parse_error when nlohmann rejects input the scanner accepted.
    std::optional<size_t> failed_at;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(std::move(v)); }
    // place() stores the new object in its parent, or as root, and returns its address for the
    // frame. That address lies in the parent container, which gets no new element until this frame
    // is popped, so no reallocation can move it.
    bool start_object(size_t) {
        stack_.push_back({place(Json::object()), {}});
        return true;
    }
    // When an object holding kIndexFrom or more members still has no index, this call indexes all
    // of them, and from then on each new key joins the index. A repeated key finds its existing
    // slot and later gets its value overwritten through member_; a new key is appended with null.
    // Keys a, b, a give members a and b, with a holding the second value.
    bool key(std::string& k) {
        Frame& f = stack_.back();
        Members& members = f.value->get_ref<Json::object_t&>();
        if (f.index.empty() && members.size() >= kIndexFrom)
            for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
        size_t at = members.size();
        if (!f.index.empty()) {
            if (auto it = f.index.find(k); it != f.index.end()) at = it->second;
        } else {
            for (size_t i = 0; i < members.size(); ++i)
                if (members[i].first == k) at = i;
        }
        if (at == members.size()) {
            if (!f.index.empty()) f.index.emplace(k, at);
            members.emplace_back(std::move(k), nullptr);
        }
        // member_ points into members, which grows only at this object's next new key, after this
        // value has been placed.
        member_ = &members[at].second;
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(size_t) {
        stack_.push_back({place(Json::array()), {}});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    // Records one before nlohmann's reported position, never below 0. Returning false makes
    // sax_parse stop and return false.
    bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
        failed_at = position > 0 ? position - 1 : 0;
        return false;
    }

private:
    static constexpr size_t kIndexFrom = 16;  // a short object is searched faster than hashed
    struct Frame {
        Json* value;
        // Maps each key to its place in the object's members; stays empty until the object reaches
        // kIndexFrom.
        std::unordered_map<std::string, size_t> index;
    };

    template <class V>
    bool put(V&& v) {
        place(Json(std::forward<V>(v)));
        return true;
    }
    // Stores v where the current event belongs: as root when no container is open, at the end of
    // an open array, or else in the member slot key() last chose.
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json* top = stack_.back().value;
        if (top->is_array()) {
            auto& items = top->get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    std::vector<Frame> stack_;
    Json* member_ = nullptr;
};

}  // namespace

// Reads until end of file or until a non-blocking read finds no data (EAGAIN), keeping what it
// has; EINTR retries. A directory is refused before reading, with EISDIR, and so is thrown as
// FileOpenError like a failed open.
std::string read_file(const std::string& path, Generation g) {
    // O_NONBLOCK: a FIFO in place of a settings file must not stall the daemon's start
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw FileOpenError(PyError::os(errno, "IOError", path));
    struct stat st {};
    // If fstat fails, st stays zeroed: neither a directory nor a regular file, so the file is
    // still read, only without reserving space.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw FileOpenError(PyError::os(EISDIR, "IOError", path));
    }
    std::string out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got < 0) {
            int err = errno;
            ::close(fd);
            throw Error(PyError::os(err, "IOError", path));
        }
        if (got == 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    (void)g;
    return out;
}

// Under 3 the whole text must decode as UTF-8 and must not begin with a BOM before any JSON is
// looked at. A syntax error anywhere wins over an unsupported construct noted earlier. nlohmann
// builds the value last, so its own error texts never reach the caller.
Json parse_json_document(std::string_view bytes, Generation g) {
    bool py3 = g == Generation::Py3;
    if (py3) {
        if (auto err = utf8_decode_error(bytes, g)) throw Error(*err);
        if (bytes.substr(0, 3) == "\xef\xbb\xbf")
            throw Error(positioned(bytes, "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0, g));
    }
    PyJsonCheck check(bytes, g);
    try {
        size_t end = check.ws(0);
        try {
            end = check.value(end, 0);
        } catch (const Stop& stop) {
            if (!py3) throw Error(decode_error("No JSON object could be decoded", g));
            throw Fail{"Expecting value", stop.idx};
        }
        end = check.ws(end);
        // Only whitespace may follow the value. 2.7 reports the trailing span from its start to
        // the end of the text; 3 reports only its start.
        if (end != bytes.size()) {
            if (py3) throw Fail{"Extra data", end};
            throw Error(decode_error("Extra data: " + where_range(bytes, end, bytes.size()), g));
        }
    } catch (const Fail& f) {
        throw Error(positioned(bytes, f.msg, f.pos, g));
    } catch (const Thrown& t) {
        throw Error(t.error);
    }
    if (check.unsupported) throw Error(positioned(bytes, check.unsupported->first, check.unsupported->second, g));
    IndexedBuilder builder;
    bool built = false;
    try {
        // A thrown Json::exception leaves built false, and failed_at may then be unset, giving
        // position 0.
        built = Json::sax_parse(bytes.begin(), bytes.end(), &builder);
    } catch (const Json::exception&) {
    }
    // what the scanner above accepts but the Json value cannot hold
    if (!built) throw Error(positioned(bytes, "Unsupported value", builder.failed_at.value_or(0), g));
    return std::move(builder.root);
}

Json read_json_file(const std::string& path, Generation g) { return parse_json_document(read_file(path, g), g); }

}  // namespace zorva
