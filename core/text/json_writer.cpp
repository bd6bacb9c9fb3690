/*
 * Writes Json values as text the way the interpreter's json.dumps does. append_json walks the
 * value recursively and sends each text and key through append_json_string, which validates and
 * escapes UTF-8. Each finite float goes through python_float_repr; dump_json starts that walk on
 * an empty string.
 */
#include "text/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/error.h"
#include "support/utf8.h"

namespace zorva {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                   kHex[unit & 0xF]};
    out.append(buf, 6);
}

// Decodes one code point of valid UTF-8 starting at s[i]; advances i.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // The lead byte gives n, the number of continuation bytes, and the payload mask 0x3F >> n. For
    // "é" (C3 A9) n is 1, c starts as 0x03 and becomes 0x03 << 6 | 0x29 = 0xE9. Only valid UTF-8
    // may reach this, which append_json_string checks first.
    int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    char32_t c = b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n + 1;
    return c;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
    // Validation comes before anything is appended, so out is unchanged on failure.
    if (!valid_utf8(s)) throw Error(PyError::message("ValueError", "text to write as JSON is not valid UTF-8"));
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        switch (b) {
        case '"': out.append("\\\""); ++i; continue;
        case '\\': out.append("\\\\"); ++i; continue;
        case '\n': out.append("\\n"); ++i; continue;
        case '\r': out.append("\\r"); ++i; continue;
        case '\t': out.append("\\t"); ++i; continue;
        case '\b': out.append("\\b"); ++i; continue;
        case '\f': out.append("\\f"); ++i; continue;
        default: break;
        }
        if (b < 0x20 || (ensure_ascii && b == 0x7F)) {
            append_u_escape(out, b);
            ++i;
        } else if (b < 0x80 || !ensure_ascii) {
            out.push_back(static_cast<char>(b));
            ++i;
        } else {
            char32_t c = next_code_point(s, i);
            if (c > 0xFFFF) {
                c -= 0x10000;
                append_u_escape(out, 0xD800 | (c >> 10));
                append_u_escape(out, 0xDC00 | (c & 0x3FF));
            } else {
                append_u_escape(out, c);
            }
        }
    }
    out.push_back('"');
}

std::string python_float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x
    char buf[64];
    // to_chars given only a format yields the shortest digits that read back as the same double.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    // -0.0 comes out as "-0e+00", so the sign is kept and the result is "-0.0".
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    std::string out = negative ? "-" : "";
    // 100.0 is "1e+02": digits "1" and exponent 2 give three integer places, "100", then ".0".
    // 1e-05 lies outside -4..15 and keeps the exponent form, with at least two exponent digits.
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            size_t int_len = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp;
    }
    return out;
}

void append_json(std::string& out, const Json& v, const JsonStyle& style) {
    switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: {
        double d = v.get<double>();
        // NaN and the infinities are written as the literals json.dumps emits, not as repr's nan
        // and inf.
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
        else out += python_float_repr(d);
        break;
    }
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>(), style.ensure_ascii); break;
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += style.item_separator;
            first = false;
            append_json(out, item, style);
        }
        out.push_back(']');
        break;
    }
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += style.item_separator;
            first = false;
            append_json_string(out, key, style.ensure_ascii);
            out += style.key_separator;
            append_json(out, item, style);
        }
        out.push_back('}');
        break;
    }
    // Reached for binary and discarded values.
    default: throw Error(PyError::message("TypeError", "value is not JSON serializable"));
    }
}

std::string dump_json(const Json& value, const JsonStyle& style) {
    std::string out;
    append_json(out, value, style);
    return out;
}

}  // namespace zorva
