/*
 * Checks the Python-style integer and UTF-8 helpers against expected values for each generation
 * and input source. parse_py_int gives a value or nothing, py_int_error gives the error that int()
 * would raise, utf8_decode_error gives the decode error with its range and reason, and py_int_sign
 * gives the sign of an integer of any size. The last test reads measured tables from
 * ZORVA_TEST_DATA and checks every code point as a lone unit, before "7", after "7" and after a
 * minus sign. It stops a form's scan once 20 faults have been found.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>
#include <optional>
#include <string>

#include "support/error.h"
#include "text/json.h"
#include "text/py_int.h"
#include "support/utf8.h"
#include "text/utf8_decode.h"

using namespace zorva;

// The three columns are text under 3, bytes under 3 and bytes under 2.7. For example, "1_000"
// needs 3's underscore rule, "- 5" needs 2.7's blank after the sign, and Arabic-Indic digits need
// 3's text source. Any value past the 64-bit range gives nothing.
TEST(PyInt, ParsesAsTheInterpreterDoes) {
    using R = std::optional<std::int64_t>;
    struct Case {
        std::string_view text;
        R py3_text, py3_bytes, py2;
    } cases[] = {
        {" 42 ", 42, 42, 42},
        {"-7", -7, -7, -7},
        {"+0012", 12, 12, 12},
        {"1_000", 1000, 1000, std::nullopt},
        {"1__0", {}, {}, {}},
        {"_1", {}, {}, {}},
        {"1_", {}, {}, {}},
        {"\xd9\xa1\xd9\xa2", 12, {}, {}},                // Arabic-Indic one, two
        {"\xc2\xa0" "12\xe3\x80\x80", 12, {}, {}},       // no-break space, ideographic space
        {"\xf0\x9d\x9f\x8e\xf0\x9d\x9f\xa1", 9, {}, {}},  // mathematical bold 0, double-struck 9
        {"- 5", {}, {}, -5},
        {"\t-\t5\n", {}, {}, -5},
        {std::string_view("12\0", 3), {}, {}, {}},
        {"", {}, {}, {}},
        {"+", {}, {}, {}},
        {"0x10", {}, {}, {}},
        {"3.0", {}, {}, {}},
        {"0", 0, 0, 0},
        {"007", 7, 7, 7},
        {"12a", {}, {}, {}},
        {"1733990401", 1733990401, 1733990401, 1733990401},
        {"999999999999999999", 999999999999999999, 999999999999999999, 999999999999999999},
        {"9223372036854775807", INT64_MAX, INT64_MAX, INT64_MAX},
        {"-9223372036854775808", INT64_MIN, INT64_MIN, INT64_MIN},
        {"9223372036854775808", {}, {}, {}},  // beyond 64 bits
    };
    // Every row is parsed three ways from the same text. An empty optional in a column means that
    // form refuses it.
    for (const auto& c : cases) {
        std::string_view t = c.text;
        EXPECT_EQ(parse_py_int(t, IntSource::Text, Generation::Py3), c.py3_text) << c.text;
        EXPECT_EQ(parse_py_int(t, IntSource::Bytes, Generation::Py3), c.py3_bytes) << c.text;
        EXPECT_EQ(parse_py_int(t, IntSource::Bytes, Generation::Py2), c.py2) << c.text;
    }
}

// The repr follows the generation: under 3 there is no trailing comma and a bytes source is shown
// as b'...', while 2.7 prints a one-element tuple with a trailing comma.
TEST(PyInt, ValueErrorPerGeneration) {
    EXPECT_EQ(python_repr(py_int_error("1__0", IntSource::Text, Generation::Py3), Generation::Py3),
              "ValueError(\"invalid literal for int() with base 10: '1__0'\")");
    EXPECT_EQ(python_repr(py_int_error("x", IntSource::Bytes, Generation::Py3), Generation::Py3),
              "ValueError(\"invalid literal for int() with base 10: b'x'\")");
    EXPECT_EQ(python_repr(py_int_error("1_000", IntSource::Bytes, Generation::Py2), Generation::Py2),
              "ValueError(\"invalid literal for int() with base 10: '1_000'\",)");
    EXPECT_EQ(python_repr(py_int_error(std::string_view("12\0", 3), IntSource::Bytes, Generation::Py2), Generation::Py2),
              "ValueError('null byte in argument for int()',)");
    // 2.7's unicode: converted to bytes first (blanks, digits of any script,
    // U+0001..U+00FF), or refused by that conversion; as 2.7.18 prints them.
    const std::pair<const char*, const char*> unicode27[] = {
        {"\xc3\xa9", "ValueError(\"invalid literal for int() with base 10: '\\\\xe9'\",)"},
        {" 1x", "ValueError(\"invalid literal for int() with base 10: '1x'\",)"},
        {"\xd9\xa1x", "ValueError(\"invalid literal for int() with base 10: '1x'\",)"},
        {"1\xc2\xa0x", "ValueError(\"invalid literal for int() with base 10: '1 x'\",)"},
        {" \x1c 1x\x1d", "ValueError(\"invalid literal for int() with base 10: '1x '\",)"},
        {"\xe2\x82\xac", "UnicodeEncodeError('decimal', u'\\u20ac', 0, 1, 'invalid decimal Unicode string')"},
        {"a\xc4\x80" "b", "UnicodeEncodeError('decimal', u'a\\u0100b', 1, 2, 'invalid decimal Unicode string')"},
        {"\xf0\x9f\x98\x80", "UnicodeEncodeError('decimal', u'\\U0001f600', 0, 1, 'invalid decimal Unicode string')"},
        {"\xd9\xa1" "2x", "ValueError(\"invalid literal for int() with base 10: '12x'\",)"},
    };
    // The NUL at index 1 stops 2.7's conversion to bytes there, giving the range 1 to 2 rather
    // than a ValueError.
    EXPECT_EQ(python_repr(py_int_error(std::string_view("1\0" "2", 3), IntSource::Unicode, Generation::Py2), Generation::Py2),
              "UnicodeEncodeError('decimal', u'1\\x002', 1, 2, 'invalid decimal Unicode string')");
    for (auto [text, want] : unicode27)
        EXPECT_EQ(python_repr(py_int_error(text, IntSource::Unicode, Generation::Py2), Generation::Py2), want) << text;
    // Under 3 the refused é stays as raw UTF-8 inside the message instead of being escaped.
    EXPECT_EQ(python_repr(py_int_error("\xc3\xa9", IntSource::Unicode, Generation::Py3), Generation::Py3),
              "ValueError(\"invalid literal for int() with base 10: '\xc3\xa9'\")");
}

// A null expectation means that generation decodes the bytes without error. The encoded surrogate,
// for example, is an error under 3 only. Where both fail, the range can differ: "\xe0\x80" ends at
// 1 under 3 but at 2, as unexpected end of data, under 2.7.
TEST(Utf8DecodeError, RangesAndReasonsPerGeneration) {
    struct Case {
        const char* bytes;
        const char* py3;
        const char* py2;
    } cases[] = {
        {"ok \xc3\xa9", nullptr, nullptr},
        {"\xed\xa0\x80", "UnicodeDecodeError('utf-8', b'\\xed\\xa0\\x80', 0, 1, 'invalid continuation byte')", nullptr},
        {"\xff", "UnicodeDecodeError('utf-8', b'\\xff', 0, 1, 'invalid start byte')",
         "UnicodeDecodeError('utf8', '\\xff', 0, 1, 'invalid start byte')"},
        {"\xe0\x80", "UnicodeDecodeError('utf-8', b'\\xe0\\x80', 0, 1, 'invalid continuation byte')",
         "UnicodeDecodeError('utf8', '\\xe0\\x80', 0, 2, 'unexpected end of data')"},
        {"a\xe2\x82", "UnicodeDecodeError('utf-8', b'a\\xe2\\x82', 1, 3, 'unexpected end of data')",
         "UnicodeDecodeError('utf8', 'a\\xe2\\x82', 1, 3, 'unexpected end of data')"},
        {"\xf0\x80\x80\x80", "UnicodeDecodeError('utf-8', b'\\xf0\\x80\\x80\\x80', 0, 1, 'invalid continuation byte')",
         "UnicodeDecodeError('utf8', '\\xf0\\x80\\x80\\x80', 0, 3, 'invalid continuation byte')"},
        {"\xf0\x90\x41\x41", "UnicodeDecodeError('utf-8', b'\\xf0\\x90AA', 0, 2, 'invalid continuation byte')",
         "UnicodeDecodeError('utf8', '\\xf0\\x90AA', 0, 2, 'invalid continuation byte')"},
        {"\xc0\x80", "UnicodeDecodeError('utf-8', b'\\xc0\\x80', 0, 1, 'invalid start byte')",
         "UnicodeDecodeError('utf8', '\\xc0\\x80', 0, 1, 'invalid start byte')"},
    };
    for (const auto& c : cases) {
        for (auto [g, want] : {std::pair{Generation::Py3, c.py3}, std::pair{Generation::Py2, c.py2}}) {
            auto err = utf8_decode_error(c.bytes, g);
            // A valid input must give no error at all, so no repr is compared for it.
            if (!want) {
                EXPECT_FALSE(err) << c.bytes;
                continue;
            }
            // ASSERT stops here, so an empty result is never dereferenced below.
            ASSERT_TRUE(err) << c.bytes;
            EXPECT_EQ(python_repr(*err, g), want);
        }
    }
}

// py_int_sign accepts integers of any length, so "9223372036854775808" still has sign 1, while
// parse_py_int gives nothing for it.
TEST(PyInt, SignOfAnySize) {
    struct Case {
        std::string_view text;
        std::optional<int> sign;
    } cases[] = {
        {"99999999999999999999999", 1}, {"-99999999999999999999999", -1}, {" 000 ", 0}, {"-0", 0},
        {"9223372036854775808", 1},     {"1.5", std::nullopt},            {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(py_int_sign(c.text, IntSource::Text, Generation::Py3), c.sign) << c.text;
    EXPECT_EQ(parse_py_int("9223372036854775808", IntSource::Text, Generation::Py3), std::nullopt);
    EXPECT_EQ(parse_py_int("-9223372036854775808", IntSource::Text, Generation::Py3), INT64_MIN);
}

namespace {

// What the interpreters' int() takes for a blank and a digit, measured over every code point
// by tests/data/make_int_cases.py.
struct IntForm {
    const char* file;
    const char* form;
    IntSource source;
    Generation g;
    // false limits the scan to the bytes 0 to 255, each of them a single unit.
    bool unicode;  // every code point as UTF-8; else the bytes 0..255
};

// Per code point: the digit's value (counting up from a run's first) or 1 for a listed
// blank; -1 for any other.
std::vector<int> per_code_point(const Json& runs) {
    // One entry for every code point up to U+10FFFF. A run [first, last] marks blanks with 1, and
    // a run [first, last, value] numbers digits upward, so [100, 102, 5] gives 101 the value 6.
    std::vector<int> out(0x110000, -1);
    for (const auto& r : runs)
        for (auto c = r[0].get<std::int64_t>(); c <= r[1].get<std::int64_t>(); ++c)
            out[c] = r.size() > 2 ? static_cast<int>(r[2].get<std::int64_t>() + (c - r[0].get<std::int64_t>())) : 1;
    return out;
}

// Encodes the code point as UTF-8 for unicode forms, otherwise as that single byte.
std::string unit(std::int64_t c, bool unicode) {
    std::string s;
    if (unicode)
        append_utf8(s, static_cast<char32_t>(c));
    else
        s.push_back(static_cast<char>(c));
    return s;
}

}  // namespace

TEST(PyInt, BlanksAndDigitsOfEveryCodePointAsEachInterpreterReadsThem) {
    const IntForm forms[] = {
        {"int_cases_py3.json", "str", IntSource::Text, Generation::Py3, true},
        {"int_cases_py3.json", "str", IntSource::Unicode, Generation::Py3, true},
        {"int_cases_py3.json", "bytes", IntSource::Bytes, Generation::Py3, false},
        {"int_cases_py2.json", "str", IntSource::Bytes, Generation::Py2, false},
        {"int_cases_py2.json", "str", IntSource::Text, Generation::Py2, false},
        {"int_cases_py2.json", "unicode", IntSource::Unicode, Generation::Py2, true},
    };
    for (const IntForm& f : forms) {
        std::ifstream in(std::string(ZORVA_TEST_DATA) + "/" + f.file);
        ASSERT_TRUE(in) << f.file;
        Json measured = Json::parse(in)["forms"][f.form];
        // The four tables hold the measured answer for a code point used as a leading blank, a
        // trailing blank, a blank after the sign, and a digit.
        auto lead = per_code_point(measured["lead"]), trail = per_code_point(measured["trail"]);
        auto after_sign = per_code_point(measured["after_sign"]), digits = per_code_point(measured["digits"]);
        const std::int64_t last = f.unicode ? 0x10ffff : 0xff;
        // Failures are counted per form, so a badly wrong table shows at most about 20 failures
        // instead of one per code point.
        int faults = 0;
        for (std::int64_t c = 0; c <= last && faults < 20; ++c) {
            // Surrogates cannot be encoded as UTF-8, so they are skipped. Byte forms end at 0xff
            // and never reach them.
            if (c >= 0xd800 && c < 0xe000) continue;
            std::string u = unit(c, f.unicode);
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04llX", static_cast<long long>(c));
            std::string where = std::string(f.file) + " " + f.form + " " + hex + " source " +
                                std::to_string(static_cast<int>(f.source));
            std::int64_t digit = digits[c];
            auto as_digit = parse_py_int(u, f.source, f.g);
            // A lone unit must parse to its digit's value when it is a digit, and to nothing
            // otherwise.
            if (as_digit != (digit < 0 ? std::nullopt : std::optional<std::int64_t>(digit))) {
                ADD_FAILURE() << where << " as a digit";
                ++faults;
            }
            // Digits and signs change the number instead of surrounding it, so they are kept out
            // of the blank checks.
            if (digit >= 0 || c == '+' || c == '-') continue;
            std::optional<std::int64_t> seven = 7, minus_seven = -7, none;
            // Placed before "7", the unit must give 7 only when the lead table lists it as a
            // blank.
            if (parse_py_int(u + "7", f.source, f.g) != (lead[c] > 0 ? seven : none)) {
                ADD_FAILURE() << where << " before the digits";
                ++faults;
            }
            if (parse_py_int("7" + u, f.source, f.g) != (trail[c] > 0 ? seven : none)) {
                ADD_FAILURE() << where << " after the digits";
                ++faults;
            }
            if (parse_py_int("-" + u + "7", f.source, f.g) != (after_sign[c] > 0 ? minus_seven : none)) {
                ADD_FAILURE() << where << " after the sign";
                ++faults;
            }
        }
    }
    // The debug switch's case: str.strip() strips these, int() of a str under 3 refuses them.
    EXPECT_EQ(parse_py_int("\x1c" "1\x1d", IntSource::Text, Generation::Py3), std::nullopt);
    // The sign helper follows the same rule and refuses the separators under 3.
    EXPECT_EQ(py_int_sign("\x1c" "1\x1d", IntSource::Text, Generation::Py3), std::nullopt);
    // 2.7's unicode source takes them as blanks and gives 1.
    EXPECT_EQ(parse_py_int("\x1c" "1\x1d", IntSource::Unicode, Generation::Py2), 1);
}
