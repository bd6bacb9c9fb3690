/*
 * Checks the one-pass UTF-8 decoding helpers for both Python generations, first against fixed
 * cases giving the output of each interpreter's error-ignoring decode, then against the quadratic
 * oracle from test_support on random short byte strings.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/utf8.h"
#include "text/utf8_decode.h"
#include "test_support.h"

using namespace zorva;

TEST(Utf8, IgnoringErrorsAsEachInterpreterDoes) {
    struct Case {
        // py3 and py2 hold the expected output under Generation::Py3 and Generation::Py2; of these
        // cases they differ only in the surrogate row.
        std::string_view in, py3, py2;
    } cases[] = {
        {"a\xff" "b", "ab", "ab"},
        {"\xe2\x82(x", "(x", "(x"},
        {"\xed\xa0\x80z", "z", "\xed\xa0\x80z"},  // 2.7 lets encoded surrogates through
        {"\xf0\x90\x80", "", ""},
        {"ok\xc3\xa9\xc3", "ok\xc3\xa9", "ok\xc3\xa9"},
        {"\xf4\x90\x80\x80!", "!", "!"},
        {"\xe0\x80\x80y", "y", "y"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_ignoring_errors(c.in, Generation::Py3), c.py3) << c.in;
        EXPECT_EQ(utf8_ignoring_errors(c.in, Generation::Py2), c.py2) << c.in;
    }
}

// The one-pass forms give what the decoder's own error says, on inputs dense with lead,
// continuation and invalid bytes.
TEST(Utf8, OnePassAgreesWithTheDecoderError) {
    std::mt19937 rng(16);
    const unsigned char alphabet[] = {'a', ' ', 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                      0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    // Lengths run from 0 to 24 inclusive, so the empty string is drawn too; the fixed seed makes
    // any failing round repeat on every run.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1), length(0, 24);
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        for (size_t n = length(rng); n; --n) s += static_cast<char>(alphabet[pick(rng)]);
        for (Generation g : {Generation::Py3, Generation::Py2}) {
            ASSERT_EQ(utf8_ignoring_errors(s, g), test::ignoring_through_errors(s, g));
            // utf8_decodes must be true exactly when utf8_decode_error reports nothing.
            ASSERT_EQ(utf8_decodes(s, g), !utf8_decode_error(s, g).has_value());
        }
    }
}
