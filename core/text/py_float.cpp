#include "text/py_float.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace zorva {

namespace {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool same_word(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if ((text[i] | 0x20) != word[i]) return false;
    return true;
}

// Digits with single underscores between them when allowed; appends the digits to out.
// Returns the count of digits read, or -1 for a misplaced underscore.
int digits(std::string_view& s, bool underscores, std::string& out) {
    int n = 0;
    while (!s.empty()) {
        if (digit(s.front())) {
            out += s.front();
            ++n;
            s.remove_prefix(1);
        } else if (underscores && s.front() == '_' && n > 0 && s.size() > 1 && digit(s[1])) {
            s.remove_prefix(1);
        } else {
            break;
        }
    }
    if (underscores && !s.empty() && s.front() == '_') return -1;
    return n;
}

}  // namespace

std::optional<double> parse_py_float(std::string_view text, Generation g) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (same_word(s, "inf") || same_word(s, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (same_word(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

    const bool underscores = g == Generation::Py3;
    std::string plain = negative ? "-" : "";
    int whole = digits(s, underscores, plain);
    int fraction = 0;
    if (whole < 0) return std::nullopt;
    if (!s.empty() && s.front() == '.') {
        plain += '.';
        s.remove_prefix(1);
        fraction = digits(s, underscores, plain);
        if (fraction < 0) return std::nullopt;
    }
    if (whole + fraction == 0) return std::nullopt;
    if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
        plain += 'e';
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            plain += s.front();
            s.remove_prefix(1);
        }
        if (digits(s, underscores, plain) <= 0) return std::nullopt;
    }
    if (!s.empty()) return std::nullopt;
    // Overflow gives an infinity and underflow zero, as float() does.
    return std::strtod(plain.c_str(), nullptr);
}

PyError py_float_error(std::string_view text, Generation g) {
    std::string message = "could not convert string to float: ";
    message += g == Generation::Py3 ? repr_text(text, g) : std::string(text);
    return PyError{"ValueError", {PyArg::native(message, g)}, {}};
}

char* format_decimal(char* out, std::uint64_t value) {
    int digits = 1;
    for (std::uint64_t rest = value;; rest /= 10000, digits += 4) {
        if (rest < 10) break;
        if (rest < 100) {
            digits += 1;
            break;
        }
        if (rest < 1000) {
            digits += 2;
            break;
        }
        if (rest < 10000) {
            digits += 3;
            break;
        }
    }
    // Two digits per division, from the last.
    char* p = out + digits;
    for (; value >= 100; value /= 100) {
        auto pair = static_cast<unsigned>(value % 100);
        *--p = static_cast<char>('0' + pair % 10);
        *--p = static_cast<char>('0' + pair / 10);
    }
    auto first = static_cast<unsigned>(value);
    if (first >= 10) {
        *--p = static_cast<char>('0' + first % 10);
        first /= 10;
    }
    *--p = static_cast<char>('0' + first);
    return out + digits;
}

char* format_fixed3(char* first, char* last, double value) {
    // value >= 1 && value < 9e15 on the bits, which for doubles of either sign (and NaN) order
    // as the values do here, with no constant fetched from memory.
    constexpr std::uint64_t kOne = std::bit_cast<std::uint64_t>(1.0);
    constexpr std::uint64_t kLimit = std::bit_cast<std::uint64_t>(9e15);
    auto bits = std::bit_cast<std::uint64_t>(value);
    if (bits >= kOne && bits < kLimit) {
        // value = m * 2^-shift exactly, with m below 2^53 and shift 0..52; m * 1000 stays below
        // 2^63, so the thousandths and what remains of them are exact integers, rounded half to
        // even as printf rounds the exact value.
        std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
        int shift = 1075 - static_cast<int>(bits >> 52);
        std::uint64_t scaled = m * 1000;
        std::uint64_t units = scaled >> shift;
        if (shift > 0) {
            std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
            std::uint64_t half = std::uint64_t{1} << (shift - 1);
            if (rest > half || (rest == half && (units & 1))) ++units;
        }
        char* end = format_decimal(first, units / 1000);
        unsigned fraction = static_cast<unsigned>(units % 1000);
        *end++ = '.';
        *end++ = static_cast<char>('0' + fraction / 100);
        *end++ = static_cast<char>('0' + fraction / 10 % 10);
        *end++ = static_cast<char>('0' + fraction % 10);
        return end;
    }
    return std::to_chars(first, last, value, std::chars_format::fixed, 3).ptr;
}

}  // namespace zorva
