/*
 * Renders PyError values as CPython 2.7 or 3 would show them: repr and str of the exception, repr
 * of text and byte arguments, and the Python 3 OSError subclass chosen by errno. repr_arg picks
 * text or bytes repr by argument kind, and python_repr and python_str are built on it.
 * with_filename_shown and with_file_named copy an error and fold a path into its message text,
 * since repr leaves out the filename field. Error stores the value together with its repr as
 * what().
 */
#include "support/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/utf8.h"

namespace zorva {

PyError PyError::os(int err, std::string type, std::string filename) {
    // The arguments are the errno and its strerror text, so under Python 3 python_type_name shows,
    // for example, ENOENT as FileNotFoundError.
    PyError e{std::move(type), {PyArg::integer(err), PyArg::native(std::strerror(err))}, std::move(filename)};
    return e;
}

// what() is fixed here with the generation current at construction.
Error::Error(PyError value) : std::runtime_error(python_repr(value)), value_(std::move(value)) {}

Error::Error(PyError value, std::shared_ptr<const void> original, bool ordinary)
    : std::runtime_error(python_repr(value)),
      value_(std::move(value)),
      original_(std::move(original)),
      ordinary_(ordinary) {}

namespace {

// CPython 3's str.isprintable(), close enough for the characters that reach diagnostics.
bool printable(char32_t c) {
    // Controls, the soft hyphen, the various space and format characters, surrogates, private use,
    // the noncharacters and planes 15 and up are not printable. The mask test catches U+xFFFE and
    // U+xFFFF in every plane.
    if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) return false;
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f)) return false;
    if ((c >= 0x205f && c <= 0x2064) || c == 0x3000 || c == 0xfeff) return false;
    if ((c >= 0xd800 && c <= 0xf8ff) || (c >= 0xfff9 && c <= 0xfffb)) return false;
    if ((c & 0xfffe) == 0xfffe || c >= 0xf0000) return false;
    return true;
}

void append_escape(std::string& out, char32_t c) {
    char buf[16];
    if (c < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    else if (c < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    out += buf;
}

char pick_quote(std::string_view s) {
    // Single quote unless the text holds a ' and no ", e.g. it's gives "it's"; the other quote
    // character then passes unescaped.
    return (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
}

bool append_common_escape(std::string& out, char32_t c, char quote) {
    switch (c) {
    case '\\': out += "\\\\"; return true;
    case '\t': out += "\\t"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    default:
        if (c == static_cast<char32_t>(quote)) {
            out += '\\';
            out += quote;
            return true;
        }
        return false;
    }
}

}  // namespace

// Every byte below 0x20 or from 0x7f up is escaped, e.g. "a\xff" gives b'a\xff' under 3 and
// 'a\xff' under 2.7.
std::string repr_bytes(std::string_view bytes, Generation g) {
    char quote = pick_quote(bytes);
    std::string out = g == Generation::Py3 ? "b" : "";
    out += quote;
    for (unsigned char c : bytes) {
        if (append_common_escape(out, c, quote)) continue;
        if (c < 0x20 || c >= 0x7f)
            append_escape(out, c);
        else
            out += static_cast<char>(c);
    }
    out += quote;
    return out;
}

std::string repr_text(std::string_view utf8, Generation g) {
    char quote = pick_quote(utf8);
    std::string out = g == Generation::Py3 ? "" : "u";
    out += quote;
    for (char32_t c : decode_utf8_lossy(utf8)) {
        if (append_common_escape(out, c, quote)) continue;
        // ASCII controls and DEL are always escaped. Above ASCII, 2.7 escapes everything and 3
        // only what is not printable, so é is 'é' under 3 but u'\xe9' under 2.7.
        if (c < 0x80 ? (c < 0x20 || c == 0x7f) : (g == Generation::Py2 || !printable(c)))
            append_escape(out, c);
        else
            append_utf8(out, c);
    }
    out += quote;
    return out;
}

std::string python_type_name(const PyError& e, Generation g) {
    // Under 3, IOError becomes OSError or an errno subclass, but only when the first of at least
    // two arguments is an integer.
    if (g == Generation::Py2 || (e.type != "OSError" && e.type != "IOError")) return e.type;
    if (e.args.size() < 2 || e.args[0].kind != PyArg::Int) return "OSError";
    switch (e.args[0].number) {
    case ENOENT: return "FileNotFoundError";
    case EACCES:
    case EPERM: return "PermissionError";
    case EEXIST: return "FileExistsError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case EINTR: return "InterruptedError";
    case ECHILD: return "ChildProcessError";
    case ESRCH: return "ProcessLookupError";
    case ETIMEDOUT: return "TimeoutError";
    case EAGAIN: return "BlockingIOError";
    default: return "OSError";
    }
}

std::string repr_native(std::string_view text, Generation g) {
    return g == Generation::Py3 ? repr_text(text, g) : repr_bytes(text, g);
}

namespace {
// Exactly two arguments, an integer and then a text, as PyError::os builds them.
bool errno_form(const PyError& e) {
    return (e.type == "OSError" || e.type == "IOError") && e.args.size() == 2 && e.args[0].kind == PyArg::Int &&
           e.args[1].kind != PyArg::Int;
}

std::string repr_arg(const PyArg& a, Generation g) {
    switch (a.kind) {
    case PyArg::Int: return std::to_string(a.number);
    case PyArg::Text: return repr_text(a.text, g);
    case PyArg::Bytes: return repr_bytes(a.text, g);
    }
    return {};
}
}  // namespace

std::string python_repr(const PyError& e, Generation g) {
    std::string out = python_type_name(e, g);
    out += '(';
    for (size_t i = 0; i < e.args.size(); ++i) {
        if (i) out += ", ";
        out += repr_arg(e.args[i], g);
    }
    // Matches the 2.7 tuple repr, where a one-element tuple keeps its trailing comma.
    if (g == Generation::Py2 && e.args.size() == 1) out += ",";
    out += ")";
    return out;
}

std::string python_str(const PyError& e, Generation g) {
    // No arguments give an empty string. One argument gives its bare text, except that KeyError
    // quotes it as its repr. Other cases give the codec sentence, the errno form or a tuple repr.
    if (e.args.empty()) return {};
    if (e.args.size() == 1) {
        const PyArg& a = e.args[0];
        if (e.type == "KeyError") return repr_arg(a, g);
        return a.kind == PyArg::Int ? std::to_string(a.number) : a.text;
    }
    if (e.type == "UnicodeDecodeError" && e.args.size() == 5) {
        const std::string& bytes = e.args[1].text;
        long long start = e.args[2].number, end = e.args[3].number;
        char span[80];
        // A one-byte span inside the byte string names that byte, e.g. "byte 0xff in position 3";
        // otherwise it prints the range with an inclusive end, end - 1.
        if (end == start + 1 && start >= 0 && static_cast<size_t>(start) < bytes.size())
            std::snprintf(span, sizeof span, "byte 0x%02x in position %lld",
                          static_cast<unsigned>(static_cast<unsigned char>(bytes[start])), start);
        else
            std::snprintf(span, sizeof span, "bytes in position %lld-%lld", start, end - 1);
        std::string out = "'";
        out.append(e.args[0].text).append("' codec can't decode ").append(span).append(": ").append(e.args[4].text);
        return out;
    }
    if (errno_form(e)) {
        std::string out = "[Errno ";
        out.append(std::to_string(e.args[0].number)).append("] ").append(e.args[1].text);
        // For example, "[Errno 2] No such file or directory: '/x'" with filename "/x".
        if (!e.filename.empty()) out.append(": ").append(repr_native(e.filename, g));
        return out;
    }
    std::string out = "(";
    for (size_t i = 0; i < e.args.size(); ++i) {
        if (i) out += ", ";
        out += repr_arg(e.args[i], g);
    }
    out += ')';
    return out;
}

PyError with_filename_shown(const PyError& e, Generation g) {
    if (e.filename.empty() || !errno_form(e)) return e;
    PyError shown = e;
    // Only the errno form has a text argument to extend, and the filename is cleared so that it is
    // not shown twice.
    shown.args[1].text.append(": ").append(repr_native(e.filename, g));
    shown.filename.clear();
    return shown;
}

PyError with_file_named(const PyError& e, std::string_view path, Generation g) {
    PyError named = e;
    if (errno_form(e)) {
        // A filename already present is kept, and `path` is used only when there is none.
        if (named.filename.empty()) named.filename = path;
        return with_filename_shown(named, g);
    }
    // A non-errno error gets the path on its last non-integer argument. When every argument is an
    // integer, or there is none, the quoted path is added as a new argument.
    for (auto arg = named.args.rbegin(); arg != named.args.rend(); ++arg) {
        if (arg->kind == PyArg::Int) continue;
        arg->text.append(": ").append(repr_native(path, g));
        return named;
    }
    named.args.push_back(PyArg::native(repr_native(path, g), g));
    return named;
}

}  // namespace zorva
