/*
 * Checks that zorva::dump_json and python_float_repr print values as Python would. It covers
 * strings with and without ASCII escaping, floats in repr form including the non-finite ones,
 * nested containers with their member order and separators, and 64-bit integer extremes. Invalid
 * UTF-8 in a value or a key must throw zorva::Error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/error.h"
#include "text/json_writer.h"

namespace {

using zorva::Json;

// Expected texts are what CPython's json.dumps printed for the same values.
TEST(JsonWriter, StringsInBothForms) {
    // Each case gives one input and both expected outputs; the unicode form keeps non-ASCII text
    // and DEL raw but still escapes control characters below 0x20.
    struct Case {
        const char* text;
        const char* unicode;  // ensure_ascii=False
        const char* ascii;
    } cases[] = {
        {"a\"b\\c\n\r\t\b\f\x01\x1f\x7f", R"("a\"b\\c\n\r\t\b\f\u0001\u001f)" "\x7f\"",
         R"("a\"b\\c\n\r\t\b\f\u0001\u001f\u007f")"},
        {"Привет", "\"Привет\"", R"("\u041f\u0440\u0438\u0432\u0435\u0442")"},
        {"\u2028\u2029\u0085", "\"\u2028\u2029\u0085\"", R"("\u2028\u2029\u0085")"},
        {"\U0001F600x", "\"\U0001F600x\"", R"("\ud83d\ude00x")"},
        {"", "\"\"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ascii);
        EXPECT_EQ(zorva::dump_json(Json(c.text), {.ensure_ascii = false}), c.unicode);
        EXPECT_EQ(zorva::dump_json(Json(c.text)), c.ascii);
    }
}

TEST(JsonWriter, FloatsAsRepr) {
    struct Case {
        double v;
        const char* repr;
    } cases[] = {{0.0, "0.0"},          {-0.0, "-0.0"},         {1.0, "1.0"},
                 {100.0, "100.0"},      {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
                 {1.5e-5, "1.5e-05"},   {0.0001, "0.0001"},     {123.456, "123.456"},
                 {1e100, "1e+100"},     {2.5e-300, "2.5e-300"}, {1.0 / 3, "0.3333333333333333"},
                 {12345678901234567.0, "1.2345678901234568e+16"}, {5e-324, "5e-324"}};
    // Exponent form starts at 1e16 and below 1e-4 (1.5e-05 against 0.0001), with at least two
    // exponent digits; whole numbers keep ".0".
    for (const auto& c : cases) EXPECT_EQ(zorva::python_float_repr(c.v), c.repr);
    EXPECT_EQ(zorva::dump_json(Json(std::numeric_limits<double>::infinity())), "Infinity");
    EXPECT_EQ(zorva::dump_json(Json(-std::numeric_limits<double>::infinity())), "-Infinity");
    EXPECT_EQ(zorva::dump_json(Json(std::nan(""))), "NaN");
}

TEST(JsonWriter, NestingOrderAndSeparators) {
    Json v = Json::parse(R"({"a": [1, 2.5, null, true, {"b": "c"}], "": {}, "x": []})");
    // Members keep their parsed order, unsorted; the default separators are ", " and ": ".
    EXPECT_EQ(zorva::dump_json(v), R"({"a": [1, 2.5, null, true, {"b": "c"}], "": {}, "x": []})");
    EXPECT_EQ(zorva::dump_json(Json::parse(R"({"a": [1, 2]})"), {.item_separator = ",", .key_separator = ":"}),
              R"({"a":[1,2]})");
    // Both 64-bit extremes must round-trip exactly, not through a double.
    Json big = Json::parse("[18446744073709551615, -9223372036854775808]");
    EXPECT_EQ(zorva::dump_json(big), "[18446744073709551615, -9223372036854775808]");
}

TEST(JsonWriter, InvalidUtf8IsRefused) {
    // A stray invalid byte in a value and an overlong two-byte sequence in a key are both refused.
    EXPECT_THROW(zorva::dump_json(Json(std::string("a\xff"))), zorva::Error);
    EXPECT_THROW(zorva::dump_json(Json::object({{std::string("\xc0\x80"), 1}})), zorva::Error);
}

}  // namespace
