#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/text_hash.h"

using namespace zorva;

// The word-at-a-time comparison must agree with memcmp at every length and every position of
// a difference: short names are read as overlapping half-words, longer ones from their end.
TEST(TextHash, NameComparisonAgreesWithMemcmpAtEveryLengthAndPosition) {
    const std::string base = "MSG.zorva-audit.message_id.and-some-more";
    for (size_t n = 0; n <= base.size(); ++n) {
        std::string a = base.substr(0, n);
        EXPECT_TRUE(same_name_bytes(a.data(), base.data(), n)) << n;
        EXPECT_EQ(ValueNameTag{}(a), ValueNameTag{}(std::string_view(base.data(), n))) << n;
        EXPECT_NE(ValueNameTag{}(a), 0u);
        for (size_t at = 0; at < n; ++at) {
            std::string b = a;
            b[at] ^= 0x01;
            ASSERT_EQ(same_name_bytes(a.data(), b.data(), n), std::memcmp(a.data(), b.data(), n) == 0)
                << n << " " << at;
            EXPECT_FALSE(same_name_bytes(a.data(), b.data(), n)) << n << " " << at;
        }
    }
}

// Names shorter than a word that differ in one byte, or that differ only in length, get
// different tags: the caches compare names only behind a matching tag.
TEST(TextHash, ShortNamesGetDistinctTags) {
    const char* names[] = {"", "a", "b", "ab", "ba", "abc", "abd", "HOST", "HOSS", "MSGID", "MSGIE", "MESSAGE", "MESSAGF",
                           "PID", "PIDA"};
    for (const char* x : names) {
        for (const char* y : names) {
            if (std::strcmp(x, y) != 0) {
                EXPECT_NE(ValueNameTag{}(x), ValueNameTag{}(y)) << x << " " << y;
            }
        }
    }
}
