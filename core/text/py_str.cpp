/*
 * Implements the generation-dependent str helpers over UTF-8 bytes. py_upper and py_strip walk the
 * text code point by code point through code_point_at. py_upper looks each non-ASCII code point up
 * in the sorted table of the generation and copies unmapped sequences byte for byte, while
 * py_strip tests each end with py_isspace. py_split works on bytes alone. py_split and py_strip
 * return views into the caller's text, so that text must outlive their results.
 */
#include "text/py_str.h"

#include <algorithm>
#include <iterator>

#include "support/utf8.h"

namespace zorva {

namespace {

// A full-mapping entry of the table: one code point becomes up to three, and py_upper skips the
// zero slots when appending.
struct UpperFull {
    char32_t cp;
    char32_t up[3];  // unused slots 0
};
// A one-for-one mapping entry, used under Py2.
struct UpperSimple {
    char32_t cp;
    char32_t up;
};

#include "text/py_upper_tables.inc"

// True for 10xxxxxx bytes, which never start a sequence; py_strip walks back over them to find
// where the last code point begins.
bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The code point that starts at s[i] and its length. The text is well formed but for 2.7's
// encoded surrogates, which decode like any three-byte sequence; a truncated sequence counts
// as one byte standing for itself so that it is copied unchanged.
size_t code_point_at(std::string_view s, size_t i, char32_t* cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte: 0xc3 gives 2, 0xe2 gives 3, and 0xf0 and above give 4.
    size_t n = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
    if (n == 1 || i + n > s.size()) {
        *cp = n == 1 ? b0 : 0xfffd;
        return 1;
    }
    // Keeps the payload bits of the lead byte: 0x7f >> n is 0x1f for n=2, 0x0f for n=3 and 0x07
    // for n=4.
    char32_t v = b0 & (0x7f >> n);
    // Each continuation byte adds six bits; for example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    *cp = v;
    return n;
}

}  // namespace

bool py_isspace(char32_t c, Generation g) {
    // ASCII white space: tab through carriage return, space, and the separators 0x1c to 0x1f.
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return true;
    // Every other code point below U+0085 is not white space, so the common ASCII case takes only
    // two tests.
    if (c < 0x85) return false;
    if (c == 0x85 || c == 0xa0 || c == 0x1680) return true;
    if (c == 0x180e) return g == Generation::Py2;
    if ((c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f) return true;
    return c == 0x205f || c == 0x3000;
}

std::string py_upper(std::string_view text, Generation g) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        // ASCII fast path: only a to z change, so a byte shift suffices without decoding.
        if (b < 0x80) {
            out += b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b);
            ++i;
            continue;
        }
        char32_t cp;
        size_t n = code_point_at(text, i, &cp);
        bool mapped = false;
        if (g == Generation::Py3) {
            // The binary search needs kUpperPy3 sorted by cp in ascending order; the comparator
            // takes an entry and the searched code point.
            auto it = std::lower_bound(std::begin(kUpperPy3), std::end(kUpperPy3), cp,
                                       [](const UpperFull& e, char32_t c) { return e.cp < c; });
            if (it != std::end(kUpperPy3) && it->cp == cp) {
                // Every nonzero slot is appended, so mappings to one, two or three code points all
                // work from the same entry.
                for (char32_t u : it->up)
                    if (u) append_utf8(out, u);
                mapped = true;
            }
        } else {
            auto it = std::lower_bound(std::begin(kUpperPy2), std::end(kUpperPy2), cp,
                                       [](const UpperSimple& e, char32_t c) { return e.cp < c; });
            if (it != std::end(kUpperPy2) && it->cp == cp) {
                append_utf8(out, it->up);
                mapped = true;
            }
        }
        // Unmapped code points, including truncated bytes and encoded surrogates, are copied as
        // their original bytes rather than re-encoded.
        if (!mapped) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string_view py_strip(std::string_view text, Generation g) {
    size_t begin = 0, end = text.size();
    char32_t cp;
    // Scans forward while the code points are white space; begin always stays on a code point
    // boundary.
    while (begin < end) {
        size_t n = code_point_at(text, begin, &cp);
        if (!py_isspace(cp, g)) break;
        begin += n;
    }
    while (end > begin) {
        // Walks back over continuation bytes to the lead byte of the last code point, stopping at
        // begin so the two scans never cross.
        size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        code_point_at(text, start, &cp);
        if (!py_isspace(cp, g)) break;
        end = start;
    }
    // The result is a view into text, and it is empty when the whole text is white space.
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> py_split(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> pieces;
    if (sep.empty()) return {text};  // the interpreter refuses it; never loop on it
    size_t from = 0;
    // Each match ends a piece, and the search resumes after the separator; for example "a,,b"
    // split on "," gives "a", "", "b".
    for (size_t at; (at = text.find(sep, from)) != std::string_view::npos; from = at + sep.size())
        pieces.push_back(text.substr(from, at - from));
    // The tail after the last separator: a trailing separator yields an empty last piece, and a
    // text without any separator yields itself.
    pieces.push_back(text.substr(from));
    return pieces;
}

}  // namespace zorva
