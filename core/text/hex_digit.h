// One hexadecimal digit's value, for the readers of hexadecimal text (JSON escapes, the
// audit log's encoded values).
#pragma once

namespace zorva {

// The digit's value, or -1 when c is no hexadecimal digit (either case).
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace zorva
