#include <gtest/gtest.h>

#include <optional>

#include "support/error.h"
#include "text/py_int.h"
#include "text/utf8_decode.h"

using namespace zorva;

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
    for (const auto& c : cases) {
        std::string_view t = c.text;
        EXPECT_EQ(parse_py_int(t, IntSource::Text, Generation::Py3), c.py3_text) << c.text;
        EXPECT_EQ(parse_py_int(t, IntSource::Bytes, Generation::Py3), c.py3_bytes) << c.text;
        EXPECT_EQ(parse_py_int(t, IntSource::Bytes, Generation::Py2), c.py2) << c.text;
    }
}

TEST(PyInt, ValueErrorPerGeneration) {
    EXPECT_EQ(python_repr(py_int_error("1__0", IntSource::Text, Generation::Py3), Generation::Py3),
              "ValueError(\"invalid literal for int() with base 10: '1__0'\")");
    EXPECT_EQ(python_repr(py_int_error("x", IntSource::Bytes, Generation::Py3), Generation::Py3),
              "ValueError(\"invalid literal for int() with base 10: b'x'\")");
    EXPECT_EQ(python_repr(py_int_error("1_000", IntSource::Bytes, Generation::Py2), Generation::Py2),
              "ValueError(\"invalid literal for int() with base 10: '1_000'\",)");
    EXPECT_EQ(python_repr(py_int_error(std::string_view("12\0", 3), IntSource::Bytes, Generation::Py2), Generation::Py2),
              "ValueError('null byte in argument for int()',)");
}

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
            if (!want) {
                EXPECT_FALSE(err) << c.bytes;
                continue;
            }
            ASSERT_TRUE(err) << c.bytes;
            EXPECT_EQ(python_repr(*err, g), want);
        }
    }
}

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
