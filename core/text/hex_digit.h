// One hexadecimal digit's value, for the readers of hexadecimal text (JSON escapes, the
// audit log's encoded values).
#pragma once

#include <string>
#include <string_view>

namespace zorva {

// The digit's value, or -1 when c is no hexadecimal digit (either case).
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Even-length hexadecimal digits as the bytes they stand for, appended to bytes; false, bytes
// untouched, when the digits are not that (most values are not hex at all: that answer costs
// no buffer).
inline bool hex_bytes(std::string_view digits, std::string& bytes) {
    if (digits.size() % 2) return false;
    for (char c : digits)
        if (hex_digit(c) < 0) return false;
    bytes.reserve(bytes.size() + digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<char>(hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1])));
    return true;
}

}  // namespace zorva
