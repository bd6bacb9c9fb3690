#include "text/py_int.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "text/py_str.h"
#include "support/utf8.h"

namespace zorva {

namespace {

// First code point of every run of ten decimal digits (0..9) outside ASCII.
constexpr std::array<char32_t, 65> kDigitZeros = {
    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,   0xce6,
    0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,
    0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,
    0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450,
    0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0,
    0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

// The same for 2.7's unicode, whose character tables are older; U+19DA (New Tai Lue
// tham digit one) alone is a digit outside any run there.
constexpr std::array<char32_t, 40> kDigitZerosPy2 = {
    0x660,  0x6f0,  0x7c0,  0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,
    0xce6,  0xd66,  0xe50,  0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,
    0x19d0, 0x1a80, 0x1a90, 0x1b50, 0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,
    0xa9d0, 0xaa50, 0xabf0, 0xff10, 0x104a0, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6};

template <size_t N>
int run_value(char32_t c, const std::array<char32_t, N>& zeros) {
    auto it = std::upper_bound(zeros.begin(), zeros.end(), c);
    if (it == zeros.begin()) return -1;
    char32_t zero = *(it - 1);
    return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

// Which characters a form of int() reads beyond ASCII.
enum class Script { Ascii, Unicode3, Unicode2 };

int decimal_value(char32_t c, Script script) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (script == Script::Ascii || c < 0x660) return -1;
    if (script == Script::Unicode3) return run_value(c, kDigitZeros);
    if (c == 0x19da) return 1;
    return run_value(c, kDigitZerosPy2);
}

// The C library's isspace() in the C locale: what int() of a byte string skips.
bool ascii_space(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Blanks around the number. 3 turns the unicode blanks into spaces but reads the ASCII ones
// as bytes, so the separators U+001C..U+001F that str.strip() strips are refused there; 2.7's
// unicode turns every unicode blank, those included, into a space.
bool int_space(char32_t c, Script script) {
    switch (script) {
    case Script::Ascii: return ascii_space(c);
    case Script::Unicode3: return c < 0x80 ? ascii_space(c) : py_isspace(c, Generation::Py3);
    case Script::Unicode2: return py_isspace(c, Generation::Py2);
    }
    return false;
}

}  // namespace

namespace {

// int() of the text as far as the callers need it: the value when it fits 64 bits, and
// its sign in any case.
struct Parsed {
    bool valid = false;
    bool fits = true;
    int sign = 0;
    std::int64_t value = 0;
};

Parsed parse(std::string_view text, IntSource source, Generation g) {
    Parsed out;
    // Nothing at all is no number in any form.
    if (text.empty()) return out;
    // The common case, a few plain ASCII digits, needs no decoding.
    if (!text.empty() && text.size() <= 18 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        for (char c : text) out.value = out.value * 10 + (c - '0');
        out.valid = true;
        out.sign = out.value ? 1 : 0;
        return out;
    }
    const bool py3 = g == Generation::Py3;
    const Script script = source == IntSource::Bytes || (!py3 && source == IntSource::Text) ? Script::Ascii
                          : py3                                                             ? Script::Unicode3
                                                                                            : Script::Unicode2;
    const bool unicode = script != Script::Ascii;
    std::u32string cps;
    if (unicode) {
        if (!valid_utf8(text)) return out;
        cps = decode_utf8_lossy(text);
    } else {
        cps.assign(text.begin(), text.end());
        for (auto& c : cps) c &= 0xff;
    }
    auto space = [&](char32_t c) { return int_space(c, script); };

    size_t i = 0, end = cps.size();
    while (i < end && space(cps[i])) ++i;
    while (end > i && space(cps[end - 1])) --end;
    bool negative = false;
    if (i < end && (cps[i] == '+' || cps[i] == '-')) {
        negative = cps[i] == '-';
        ++i;
        if (!py3)
            while (i < end && space(cps[i])) ++i;
    }
    if (i == end) return out;

    // Accumulate as a negative number so that the most negative value fits.
    std::int64_t value = 0;
    bool after_digit = false, nonzero = false;
    for (; i < end; ++i) {
        char32_t c = cps[i];
        if (c == '_' && py3) {
            if (!after_digit || i + 1 == end) return out;
            after_digit = false;
            continue;
        }
        int d = decimal_value(c, script);
        if (d < 0) return out;
        after_digit = true;
        nonzero = nonzero || d != 0;
        if (!out.fits) continue;
        if (value < (INT64_MIN + d) / 10) {
            out.fits = false;
            continue;
        }
        value = value * 10 - d;
    }
    if (!after_digit) return out;
    out.valid = true;
    out.sign = nonzero ? (negative ? -1 : 1) : 0;
    if (!negative && out.fits) {
        if (value == INT64_MIN)
            out.fits = false;
        else
            value = -value;
    }
    out.value = value;
    return out;
}

}  // namespace

std::optional<std::int64_t> parse_py_int(std::string_view text, IntSource source, Generation g) {
    // Plain ASCII digits, what is mostly read, without the general grammar; eighteen of them
    // always fit.
    if (!text.empty() && text.size() <= 18) {
        std::int64_t value = 0;
        size_t i = 0;
        for (; i < text.size() && static_cast<unsigned char>(text[i] - '0') <= 9; ++i) value = value * 10 + (text[i] - '0');
        if (i == text.size()) return value;
    }
    Parsed p = parse(text, source, g);
    if (!p.valid || !p.fits) return std::nullopt;
    return p.value;
}

std::optional<int> py_int_sign(std::string_view text, IntSource source, Generation g) {
    Parsed p = parse(text, source, g);
    if (!p.valid) return std::nullopt;
    return p.sign;
}

namespace {

// 2.7's int() of a unicode text converts it to bytes first: blanks to spaces, digits of any
// script to ASCII, U+0001..U+00FF as they are. Another character (NUL too) refuses the
// conversion itself: UnicodeEncodeError, before any number is read.
std::optional<PyError> decimal_bytes(std::string_view utf8, std::string& out) {
    std::u32string cps = decode_utf8_lossy(utf8);
    for (size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        if (int_space(c, Script::Unicode2)) {
            out += ' ';
        } else if (int d = decimal_value(c, Script::Unicode2); d >= 0) {
            out += static_cast<char>('0' + d);
        } else if (c > 0 && c < 0x100) {
            out += static_cast<char>(c);
        } else {
            auto at = static_cast<long long>(i);
            return PyError{"UnicodeEncodeError",
                           {PyArg::native("decimal", Generation::Py2), PyArg::str(utf8), PyArg::integer(at),
                            PyArg::integer(at + 1), PyArg::native("invalid decimal Unicode string", Generation::Py2)},
                           {}};
        }
    }
    return std::nullopt;
}

}  // namespace

PyError py_int_error(std::string_view text, IntSource source, Generation g) {
    if (g == Generation::Py2 && source == IntSource::Unicode && valid_utf8(text)) {
        std::string converted;
        if (auto refused = decimal_bytes(text, converted)) return std::move(*refused);
        return py_int_error(converted, IntSource::Text, g);
    }
    if (g == Generation::Py2 && text.find('\0') != std::string_view::npos)
        return {"ValueError", {PyArg::native("null byte in argument for int()", g)}, {}};
    std::string shown;
    if (source == IntSource::Bytes) {
        shown = repr_bytes(text, g);
    } else if (g == Generation::Py3) {
        shown = repr_text(text, g);
    } else {
        // 2.7 shows the byte string it read (a unicode text converted first), from its first
        // character that is no blank.
        while (!text.empty() && ascii_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
        shown = repr_bytes(text, g);
    }
    return {"ValueError", {PyArg::native("invalid literal for int() with base 10: " + shown, g)}, {}};
}

}  // namespace zorva
