#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/py_str.h"

using namespace zorva;

TEST(PyStr, UpperAsEachGenerationMapsIt) {
    struct Case {
        std::string text, py3, py2;
    } cases[] = {
        {"activated_2", "ACTIVATED_2", "ACTIVATED_2"},
        {"stra\xc3\x9f" "e", "STRASSE", "STRA\xc3\x9f" "E"},                  // sharp s
        {"\xef\xac\x83", "FFI", "\xef\xac\x83"},                               // ffi ligature
        {"\xce\x90", "\xce\x99\xcc\x88\xcc\x81", "\xce\x90"},                  // iota, dialytika, tonos: three
        {"\xc7\x85", "\xc7\x84", "\xc7\x84"},                                  // title-case digraph
        {"\xd0\xbf\xd0\xbe\xd0\xb4\xd0\xba\xd0\xbb", "\xd0\x9f\xd0\x9e\xd0\x94\xd0\x9a\xd0\x9b",
         "\xd0\x9f\xd0\x9e\xd0\x94\xd0\x9a\xd0\x9b"},                          // Cyrillic
        {"i\xc4\xb1", "II", "II"},                                              // no locale: dotless i too
        {"\xe2\x93\x90", "\xe2\x92\xb6", "\xe2\x92\xb6"},                      // circled a
        {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80", "\xf0\x90\x90\x80"},          // Deseret, four bytes
        {"\xe1\xb2\x80", "\xd0\x92", "\xe1\xb2\x80"},                          // added after 2.7's tables
        {"\xe5\xa4\xa7-9", "\xe5\xa4\xa7-9", "\xe5\xa4\xa7-9"},                // no case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_upper(c.text, Generation::Py3), c.py3) << c.text;
        EXPECT_EQ(py_upper(c.text, Generation::Py2), c.py2) << c.text;
    }
    // 2.7's decoder lets an encoded surrogate through: it stays as it is.
    EXPECT_EQ(py_upper("a\xed\xa0\x80" "b", Generation::Py2), "A\xed\xa0\x80" "B");
}

TEST(PyStr, StripTakesTheGenerationsWhiteSpace) {
    struct Case {
        std::string text, py3, py2;
    } cases[] = {
        {" \t k \n", "k", "k"},
        {"\x1c" "k\x1f", "k", "k"},                                      // separators count
        {"\xc2\xa0k\xe3\x80\x80", "k", "k"},                              // no-break, ideographic
        {"\xc2\x85k\xe2\x80\xa8", "k", "k"},                              // next line, line separator
        {"\xe1\xa0\x8ek\xe1\xa0\x8e", "\xe1\xa0\x8ek\xe1\xa0\x8e", "k"},  // Mongolian vowel separator
        {"\xe2\x80\x8bk", "\xe2\x80\x8bk", "\xe2\x80\x8bk"},              // zero-width space is none
        {"a b", "a b", "a b"},
        {" \t ", "", ""},
        {"", "", ""},
        {"\xd0\xb9 ", "\xd0\xb9", "\xd0\xb9"},  // a continuation byte at the end is not white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_strip(c.text, Generation::Py3), c.py3) << c.text;
        EXPECT_EQ(py_strip(c.text, Generation::Py2), c.py2) << c.text;
    }
}

TEST(PyStr, SplitKeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(py_split("a  b", " "), (V{"a", "", "b"}));
    EXPECT_EQ(py_split(" a\tb ", " "), (V{"", "a\tb", ""}));
    EXPECT_EQ(py_split("", " "), (V{""}));
    EXPECT_EQ(py_split("k=v,w", ","), (V{"k=v", "w"}));
    EXPECT_EQ(py_split("a|CMD: b|CMD: c", "|CMD: "), (V{"a", "b", "c"}));
    EXPECT_EQ(py_split("abc", ""), (V{"abc"}));
}
