/*
 * Rebuilds a program run's command line from its EXECVE records. record_tokens() splits a record
 * body into argc, aN, aN_len and aN[k] tokens. ExecveRun::apply() then takes them in order: a
 * whole argument is emitted at once, and a long one is gathered from its parts until its declared
 * length is read, with hex decoded where the kernel would have encoded. emit() sends argument 0 to
 * the program and the rest through append_line(), which keeps a bounded head and tail. report()
 * builds the output from these and, for an orphan run, tells what was lost before its first
 * argument.
 */
#include "classification/execve_run.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "text/hex_digit.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace execve {

std::optional<std::int64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

namespace {

std::optional<Token> token(std::string_view name, std::string_view value, bool quoted) {
    Token t;
    t.kind = Token::Whole;
    t.value = value;
    t.quoted = quoted;
    if (name == "argc") {
        auto n = decimal(value);
        if (!n || quoted) return std::nullopt;
        t.kind = Token::Argc;
        t.index = *n;
        return t;
    }
    if (name.size() < 2 || name[0] != 'a') return std::nullopt;
    // digits counts from 1, past the leading 'a'. "a12[3]" gives index 12 and rest "[3]", a Part
    // of part 3; "a2_len" gives a Length, and bare "a2" a Whole. "a" or "ab" gives nothing.
    size_t digits = 1;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    auto index = decimal(name.substr(1, digits - 1));
    if (!index) return std::nullopt;
    t.index = *index;
    std::string_view rest = name.substr(digits);
    if (rest.empty()) return t;
    if (rest == "_len") {
        auto n = decimal(value);
        if (!n || quoted) return std::nullopt;
        t.kind = Token::Length;
        t.part = *n;
        return t;
    }
    if (rest.size() >= 3 && rest.front() == '[' && rest.back() == ']') {
        auto part = decimal(rest.substr(1, rest.size() - 2));
        if (!part) return std::nullopt;
        t.kind = Token::Part;
        t.part = *part;
        return t;
    }
    return std::nullopt;
}

}  // namespace

bool record_tokens(std::string_view body, std::vector<Token>& out) {
    out.clear();
    size_t at = 0;
    // Any token that is not argc or an argument field, any name with a blank, or an unclosed quote
    // fails the whole record; out may then hold the tokens read before it.
    while (at < body.size()) {
        if (body[at] == ' ') {
            ++at;
            continue;
        }
        if (body[at] == '\x1d') break;
        size_t eq = body.find('=', at);
        if (eq == std::string_view::npos) return false;
        std::string_view name = body.substr(at, eq - at);
        if (name.find(' ') != std::string_view::npos) return false;
        size_t v = eq + 1;
        std::string_view value;
        bool quoted = v < body.size() && body[v] == '"';
        if (quoted) {
            size_t close = body.find('"', v + 1);
            if (close == std::string_view::npos) return false;
            value = body.substr(v + 1, close - v - 1);
            at = close + 1;
        } else {
            size_t end = body.find_first_of(" \x1d", v);
            if (end == std::string_view::npos) end = body.size();
            value = body.substr(v, end - v);
            at = end;
        }
        auto t = token(name, value, quoted);
        if (!t) return false;
        out.push_back(*t);
    }
    return true;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace execve

namespace {

using execve::Token;
using execve::to_hex;

// Appends as much of piece as fits under limit, growing the buffer to exactly what it needs
// (at most doubling, never past the limit), so a run's memory is what its limit says.
void append_bounded(std::string& s, std::string_view piece, size_t limit) {
    size_t room = s.size() < limit ? limit - s.size() : 0;
    piece = piece.substr(0, std::min(room, piece.size()));
    if (piece.empty()) return;
    size_t need = s.size() + piece.size();
    if (need > s.capacity()) {
        std::string grown;
        // With limit 40, capacity 30 and 35 needed, doubling would give 60, so 40 is reserved. The
        // string is built anew so that the reserved size, not append's own growth, sets its
        // capacity.
        grown.reserve(std::min(limit, std::max(need, 2 * s.capacity())));
        grown.append(s);
        s.swap(grown);
    }
    s.append(piece);
}

// Whether syslog-ng's audit parser takes a hexadecimal value as the kernel's encoding: a byte
// the kernel would not have written in quotes (control, blank, quote, beyond ASCII).
bool needs_hex(std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x21 || b > 0x7e || b == '"';
    });
}

// The length of text without a character cut at its end.
size_t whole_characters(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && end + 4 > text.size() && (static_cast<unsigned char>(text[end - 1]) & 0xc0) == 0x80) --end;
    if (end > 0 && static_cast<unsigned char>(text[end - 1]) >= 0xc0) --end;
    return utf8_decodes(text.substr(end)) ? text.size() : end;
}

}  // namespace

void ExecveRun::append_line(std::string_view piece) {
    shown += piece.size();
    // shown counts every byte of the line, while only the first kCommandLineHead bytes stay in
    // head.
    if (head.size() < kCommandLineHead) {
        size_t take = std::min(kCommandLineHead - head.size(), piece.size());
        append_bounded(head, piece.substr(0, take), kCommandLineHead);
        piece.remove_prefix(take);
    }
    if (piece.empty()) return;
    // The tail keeps a quarter more than kCommandLineTail, so its front is erased only once that
    // slack is used. At 1.2 tails with 0.1 coming, 0.3 is erased and the tail ends at exactly one;
    // report() cuts it back to kCommandLineTail.
    constexpr size_t kTailRoom = kCommandLineTail + kCommandLineTail / 4;
    if (piece.size() >= kCommandLineTail) {
        tail.clear();
        piece = piece.substr(piece.size() - kCommandLineTail);
    } else if (tail.size() + piece.size() > kTailRoom) {
        tail.erase(0, tail.size() + piece.size() - kCommandLineTail);
    }
    append_bounded(tail, piece, kTailRoom);
}

void ExecveRun::emit(std::string_view shown_argument) {
    // Argument 0 is kept apart as the program. The line starts at argument 1 with no blank before
    // it, and so does the first argument an orphan run saw.
    if (next == 0) {
        append_bounded(program, shown_argument, kProgramLimit);
    } else {
        if (next >= 2 && !(orphan && next == first)) append_line(" ");
        append_line(shown_argument);
    }
    ++next;
}

void ExecveRun::whole(const Token& t) {
    std::string bytes;
    // Only an unquoted value that reads as hex, holds a byte the kernel would not have written in
    // quotes, and decodes as UTF-8 is shown decoded; any other value is shown as written.
    if (!t.quoted && !t.value.empty() && hex_bytes(t.value, bytes) && needs_hex(bytes) && utf8_decodes(bytes)) {
        emit(bytes);
        return;
    }
    emit(t.value);
}

void ExecveRun::begin_parts(const Token& t) {
    in_parts = true;
    next_part = 0;
    written = static_cast<std::uint64_t>(t.part);
    written_read = 0;
    nibble = -1;
    arg.clear();
    arg_dropped = 0;
}

void ExecveRun::keep(std::string_view bytes) {
    size_t room = arg.size() < kArgumentLimit ? kArgumentLimit - arg.size() : 0;
    if (bytes.size() > room) arg_dropped += bytes.size() - room;
    append_bounded(arg, bytes, kArgumentLimit);
}

void ExecveRun::part(const Token& t) {
    // The first part decides for all the parts: unquoted means hex. A digit left in nibble pairs
    // with the first digit of the next part, so a byte split across parts comes out whole.
    if (next_part == 0) hex = !t.quoted;
    if (hex) {
        char chunk[256];
        size_t n = 0;
        for (char c : t.value) {
            int d = hex_digit(c);
            if (d < 0) continue;
            if (nibble < 0) {
                nibble = d;
                continue;
            }
            chunk[n++] = static_cast<char>(nibble * 16 + d);
            nibble = -1;
            if (n == sizeof chunk) {
                keep(std::string_view(chunk, n));
                n = 0;
            }
        }
        keep(std::string_view(chunk, n));
    } else {
        keep(t.value);
    }
    written_read += t.value.size();
    ++next_part;
    if (written_read >= written) close_parts();
}

void ExecveRun::close_parts() {
    in_parts = false;
    std::string shown_argument;
    if (hex) {
        // A cut argument is judged only up to its last whole character, so the cut alone does not
        // make it show as hex.
        size_t judged = arg_dropped ? whole_characters(arg) : arg.size();
        if (utf8_decodes(std::string_view(arg).substr(0, judged))) {
            arg.resize(judged);
            shown_argument.swap(arg);
        } else {
            shown_argument = to_hex(arg);
            arg_dropped *= 2;
        }
    } else {
        shown_argument.swap(arg);
    }
    // Longer than the kernel lets an argument be: not the kernel's record.
    if (arg_dropped) shown_argument += " ... [cut: " + std::to_string(arg_dropped) + " bytes]";
    // Frees arg's buffer, so bytes() no longer counts it once the argument is done.
    std::string().swap(arg);
    emit(shown_argument);
}

bool ExecveRun::apply(const std::vector<Token>& tokens) {
    for (const Token& t : tokens) {
        if (t.kind == Token::Argc) continue;
        // An orphan run's first argument token sets where the run starts. If it is a part, it
        // opens an argument of unknown length, read from that part on.
        if (orphan && first < 0) {
            first = next = t.index;
            if (t.kind == Token::Part) {
                // An argument whose beginning was lost: what is left of it is shown, up to
                // the next argument.
                begin_parts(t);
                written = kUnknownLength;
                next_part = t.part;
                hex = !t.quoted;
            }
        }
        if (in_parts && written == kUnknownLength && t.index == next + 1 && t.kind != Token::Part) close_parts();
        // A token out of order fails the record. Arguments must come in sequence, and a Whole or
        // Length cannot come inside parts.
        if (t.index != next) return false;
        switch (t.kind) {
            case Token::Whole:
                if (in_parts) return false;
                whole(t);
                break;
            case Token::Length:
                if (in_parts) return false;
                begin_parts(t);
                break;
            case Token::Part:
                if (!in_parts || t.part != next_part) return false;
                part(t);
                break;
            default:
                break;
        }
    }
    return true;
}

bool ExecveRun::already_read(const std::vector<Token>& tokens) const {
    for (const Token& t : tokens) {
        if (t.kind == Token::Argc) continue;
        // Judged by the first non-argc token alone: a lower argument, an earlier part of the
        // current one, or the current one's start while its parts are read means the record was
        // already taken. A record of argc only counts as read.
        if (t.index < next) return true;
        if (t.index == next && t.kind == Token::Part && in_parts && t.part < next_part) return true;
        if (t.index == next && t.kind != Token::Part && in_parts) return true;
        return false;
    }
    return true;
}

RunReport ExecveRun::report() const {
    if (in_parts) {
        // Given up within a long argument: what came of it is shown as its end.
        ExecveRun cut = *this;
        cut.close_parts();
        RunReport r = cut.report();
        r.complete = false;
        return r;
    }
    RunReport r;
    r.record = id.substr(0, id.find("msg=audit(")) + "type=EXECVE " + id.substr(id.find("msg=audit("));
    r.seconds = seconds;
    r.argc = argc_text;
    r.program = program;
    std::string_view kept_tail = tail;
    if (kept_tail.size() > kCommandLineTail) kept_tail.remove_prefix(kept_tail.size() - kCommandLineTail);
    // left_out is what fell between head and the kept tail. When nothing did, head and tail are
    // the whole line and come out joined in head.
    r.left_out = shown - head.size() - kept_tail.size();
    std::string opening;
    if (orphan) {
        // What the lost records held is told by the process title (the kernel keeps its
        // first 128 bytes); the rest of the arguments follow as they came.
        std::string_view words = title;
        size_t blank = words.find(' ');
        // The program comes from path when it is known, otherwise from the title's first word. The
        // title's other words open the line, ahead of the marker for what was lost.
        r.program = !path.empty() ? path : std::string(words.substr(0, blank));
        if (blank != std::string_view::npos) opening.append(words.substr(blank + 1)).append(" ");
        opening += "... [lost before argument " + std::to_string(first) + "] ...";
        if (shown > 0) opening += ' ';
    }
    if (r.left_out == 0) {
        r.head.reserve(opening.size() + head.size() + kept_tail.size());
        r.head.append(opening).append(head).append(kept_tail);
    } else {
        r.head = opening + head;
        r.tail = kept_tail;
    }
    if (orphan && !cwd.empty()) (r.left_out ? r.tail : r.head).append(" [cwd: ").append(cwd).append("]");
    r.complete = complete();
    r.orphan = orphan;
    return r;
}

std::size_t ExecveRun::bytes() const {
    // Capacities rather than sizes, so the bytes counted against the bounds follow the buffers
    // actually held.
    return sizeof(ExecveRun) + id.capacity() + node.capacity() + seconds.capacity() + argc_text.capacity() +
           program.capacity() + head.capacity() + tail.capacity() + arg.capacity() + cwd.capacity() +
           path.capacity() + title.capacity();
}

}  // namespace zorva
