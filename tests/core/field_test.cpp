#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/field.h"
#include "support/message.h"

using namespace zorva;

TEST(Field, OneNameIsOneFieldAndEveryNameItsOwn) {
    const Field a("MSG.zorva-audit.message_id"), b(std::string("MSG.zorva-audit.") + "message_id");
    EXPECT_EQ(a.id(), b.id());
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b.name(), "MSG.zorva-audit.message_id");
    // Names that differ in their middle, in length, or in an embedded NUL.
    const Field c("MSG.zorva-audiT.message_id"), d("MSG.zorva-audit.message_i"), e(std::string("a\0b", 3));
    EXPECT_NE(a.id(), c.id());
    EXPECT_NE(a.id(), d.id());
    EXPECT_EQ(e.name(), std::string_view("a\0b", 3));
    EXPECT_NE(e.id(), Field("a").id());
    // The empty name is the default field.
    EXPECT_EQ(Field().id(), Field("").id());
    EXPECT_EQ(Field().name(), "");
}

// Threads making the same new names at once agree on every id (and the thread sanitizer
// watches the table).
TEST(Field, ThreadsInterningAtOnceAgree) {
    constexpr int kThreads = 8, kNames = 500;
    std::vector<std::vector<std::uint32_t>> ids(kThreads, std::vector<std::uint32_t>(kNames));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kNames; ++i) {
                Field f("field.test.concurrent." + std::to_string(i));
                ASSERT_EQ(f.name(), "field.test.concurrent." + std::to_string(i));
                ids[t][i] = f.id();
            }
        });
    for (auto& t : threads) t.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t], ids[0]);
    for (int i = 1; i < kNames; ++i) EXPECT_NE(ids[0][i], ids[0][i - 1]);
}

// A name from outside input is read and written without becoming a field, and reads as the
// field of that name reads.
TEST(Field, NamedAccessMatchesFieldAccess) {
    MemoryMessage msg;
    msg.write_named("ovs.input-chosen", "v");
    EXPECT_EQ(msg.read_named("ovs.input-chosen"), "v");
    EXPECT_EQ(msg.read(Field("ovs.input-chosen")), "v");
    EXPECT_EQ(msg.read_named("ovs.never-set"), "");
}
