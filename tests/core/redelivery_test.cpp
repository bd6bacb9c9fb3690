// The keys of the events a destination wrote: what is remembered and for how long, and how an
// audit message is told from another.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "classification/audit_parser.h"
#include "destinations/redelivery.h"
#include "support/recent_keys.h"

namespace {

using zorva::MemoryMessage;
using zorva::RecentKeys;

RecentKeys::Key key(std::uint64_t n) { return {n * 0x9e3779b97f4a7c15ull, n}; }

TEST(RecentKeys, HoldsTheLastKeysUpToItsCapacityAndLetsTheOldestGo) {
    RecentKeys keys(3);
    for (std::uint64_t n : {1, 2, 3}) keys.insert(key(n));
    EXPECT_EQ(keys.size(), 3u);
    keys.insert(key(2));  // held already: stays where it is, nothing goes
    EXPECT_TRUE(keys.contains(key(1)));
    keys.insert(key(4));
    EXPECT_FALSE(keys.contains(key(1)));
    for (std::uint64_t n : {2, 3, 4}) EXPECT_TRUE(keys.contains(key(n))) << n;
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_THROW(RecentKeys(0), std::invalid_argument);
}

// Keys that share their home slot, put in and let go in every order, against a plain model:
// a deletion that broke a chain of probes would lose a key still held.
TEST(RecentKeys, AgreesWithTheLastNKeysUnderCollidingKeys) {
    for (std::size_t capacity : {1u, 2u, 5u, 64u}) {
        RecentKeys keys(capacity);
        std::vector<RecentKeys::Key> model;
        std::mt19937_64 random(capacity);
        for (int i = 0; i < 5000; ++i) {
            // Few distinct low bits: long probe chains and many repeats.
            RecentKeys::Key k{random() % 97, random() % 16};
            bool held = false;
            for (const auto& m : model) held = held || m == k;
            ASSERT_EQ(keys.contains(k), held) << capacity << " " << i;
            keys.insert(k);
            if (!held) {
                model.push_back(k);
                if (model.size() > capacity) model.erase(model.begin());
            }
            ASSERT_EQ(keys.size(), model.size());
        }
        for (const auto& m : model) EXPECT_TRUE(keys.contains(m));
    }
}

TEST(RecentKeys, ItsMemoryIsFixedByItsCapacity) {
    RecentKeys keys(zorva::RecentDeliveries::kRemembered);
    std::size_t bytes = keys.bytes();
    for (std::uint64_t n = 0; n < 3 * zorva::RecentDeliveries::kRemembered; ++n) keys.insert(key(n));
    EXPECT_EQ(keys.bytes(), bytes);
    EXPECT_LE(bytes, 300u * 1024);  // the figure the README gives
    EXPECT_EQ(keys.size(), zorva::RecentDeliveries::kRemembered);
}

const char* const kLogin =
    "type=USER_AUTH msg=audit(1733990401.112:7): pid=2101 uid=0 auid=4294967295 ses=4294967295 "
    "msg='op=PAM:authentication acct=\"alice\" exe=\"/usr/sbin/sshd\" res=success'";

TEST(AuditRecordHead, TheOpeningAuditdWritesUpToTheRecordId) {
    struct Case {
        std::string line;
        std::optional<std::string> head;
    };
    const Case cases[] = {
        {kLogin, "type=USER_AUTH msg=audit(1733990401.112:7)"},
        {"node=web-1 type=EXECVE msg=audit(1.002:33): argc=1 a0=\"ls\"", "node=web-1 type=EXECVE msg=audit(1.002:33)"},
        {"type=SYSCALL msg=audit(1733990401.112:7)", "type=SYSCALL msg=audit(1733990401.112:7)"},
        // Only at the start: a stamp further on is what a sender could write.
        {"Dec 13 10:00:00 host su: type=USER_AUTH msg=audit(1.2:3): x", std::nullopt},
        {" type=USER_AUTH msg=audit(1.2:3): x", std::nullopt},
        {"node= type=USER_AUTH msg=audit(1.2:3): x", std::nullopt},
        {"node=web-1", std::nullopt},
        {"type= msg=audit(1.2:3): x", std::nullopt},
        {"type=USER_AUTH msg=audit(1.2): x", std::nullopt},
        {"type=USER_AUTH msg=audit(1.2:3x): x", std::nullopt},
        {"type=USER_AUTH msg=audit(1.2:3", std::nullopt},
        {"type=USER_AUTH msg=audit(.2:3): x", std::nullopt},
        {"{\"MSG\": {}}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto head = zorva::audit_record_head(c.line);
        EXPECT_EQ(head ? std::optional<std::string>(std::string(*head)) : std::nullopt, c.head) << c.line;
    }
}

TEST(RedeliveryKey, ARecordAndItsEventMakeTheKey) {
    auto message = [](std::string line, std::string audit_event, std::string context_event = "") {
        MemoryMessage m{{"MESSAGE", line}};
        if (!audit_event.empty()) m.set("MSG.zorva-audit.message_id", audit_event);
        if (!context_event.empty()) m.set("MSG.zorva-context.message_id", context_event);
        return m;
    };
    auto login = zorva::redelivery_key(message(kLogin, "successed_auth"));
    ASSERT_TRUE(login);
    // Delivered again, with an event of its own unique id: the same key.
    MemoryMessage again = message(kLogin, "successed_auth");
    again.set("MSG.zorva-audit.unique_id", "another");
    EXPECT_EQ(zorva::redelivery_key(again), login);
    // The bus branch's message: MESSAGE is the events log line, the record's opening in the pair.
    MemoryMessage rewritten = message("{\"MSG\": {\"zorva-audit\": {}}}", "successed_auth");
    rewritten.set(".zorva.record", "type=USER_AUTH msg=audit(1733990401.112:7)");
    EXPECT_EQ(zorva::redelivery_key(rewritten), login);

    std::string other_record = kLogin;
    other_record.replace(other_record.find(":7)"), 3, ":8)");
    std::string other_node = std::string("node=b ") + kLogin;
    std::string other_type = kLogin;
    other_type.replace(5, 9, "USER_ACCT");
    std::set<std::pair<std::uint64_t, std::uint64_t>> distinct;
    for (const auto& m : {message(kLogin, "successed_auth"), message(kLogin, "", "user_session"),
                          message(kLogin, "successed_auth", "user_session"), message(kLogin, ""),
                          message(other_record, "successed_auth"), message(other_node, "successed_auth"),
                          message(other_type, "successed_auth")}) {
        auto k = zorva::redelivery_key(m);
        ASSERT_TRUE(k);
        distinct.emplace(k->high, k->low);
    }
    EXPECT_EQ(distinct.size(), 7u);

    // No record id: passed as it comes.
    EXPECT_FALSE(zorva::redelivery_key(message("Dec 13 10:00:00 host sshd[1]: pam_unix(sshd:auth): x", "id")));
    EXPECT_FALSE(zorva::redelivery_key(MemoryMessage{}));
}

// A message is remembered once it was written: held, failed or dropped, it comes again as
// itself; written, it is answered as written without a second write, while it is among the
// last keys remembered.
TEST(RecentDeliveries, OnlyWhatWasWrittenIsRemembered) {
    using zorva::Delivery;
    zorva::RecentDeliveries recent(2);
    int sends = 0;
    auto answering = [&](Delivery d) {
        return [&sends, d] {
            ++sends;
            return d;
        };
    };
    const auto one = std::optional(key(1));
    for (Delivery d : {Delivery::Held, Delivery::Failed, Delivery::Dropped, Delivery::Held}) {
        EXPECT_EQ(recent.once(one, answering(d)), d);
        EXPECT_FALSE(recent.written(key(1)));
    }
    EXPECT_EQ(sends, 4);
    EXPECT_EQ(recent.once(one, answering(Delivery::Done)), Delivery::Done);
    EXPECT_EQ(sends, 5);
    // Delivered again: not sent, whatever the send would answer now.
    EXPECT_EQ(recent.once(one, answering(Delivery::Failed)), Delivery::Done);
    EXPECT_EQ(sends, 5);
    // No key: every message sent.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(recent.once(std::nullopt, answering(Delivery::Done)), Delivery::Done);
    EXPECT_EQ(sends, 7);
    // Two later events written: the first is no longer remembered and is written again.
    recent.once(key(2), answering(Delivery::Done));
    recent.once(key(3), answering(Delivery::Done));
    EXPECT_EQ(recent.once(one, answering(Delivery::Done)), Delivery::Done);
    EXPECT_EQ(sends, 10);
}

TEST(RecentDeliveries, OnePerPersistNameForTheProcess) {
    zorva::RecentDeliveries& protected_log = zorva::recent_deliveries("redelivery_test_protected");
    EXPECT_EQ(&zorva::recent_deliveries("redelivery_test_protected"), &protected_log);
    zorva::RecentDeliveries& bus = zorva::recent_deliveries("redelivery_test_bus");
    EXPECT_NE(&bus, &protected_log);
    protected_log.remember(key(1));
    EXPECT_TRUE(zorva::recent_deliveries("redelivery_test_protected").written(key(1)));
    EXPECT_FALSE(bus.written(key(1)));
}

}  // namespace
