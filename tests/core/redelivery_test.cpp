// The keys of the events a destination wrote: what is remembered and for how long, and how an
// audit message is told from another.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classification/audit_parser.h"
#include "destinations/redelivery.h"
#include "scratch_test.h"
#include "support/recent_keys.h"
#include "support/stamp_floors.h"
#include "support/text_hash.h"

namespace {

using zorva::MemoryMessage;
using zorva::RecentKeys;
using zorva::Stamp;

RecentKeys::Key key(std::uint64_t n) { return {n * 0x9e3779b97f4a7c15ull, n}; }

// An audit event's key with its stamp: node, time in milliseconds, serial.
RecentKeys::Entry event(std::uint64_t node, std::uint64_t time, std::uint64_t serial) {
    return {{(node * 31 + time) * 0x9e3779b97f4a7c15ull, serial ^ (time << 20) ^ (node << 56)}, Stamp{node, time, serial}};
}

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
    for (std::uint64_t n = 0; n < 3 * zorva::RecentDeliveries::kRemembered; ++n) {
        auto gone = keys.insert(event(0, n, n));
        // Full, each key put in lets the oldest go, and hands it back.
        ASSERT_EQ(gone.has_value(), n >= zorva::RecentDeliveries::kRemembered) << n;
        if (gone) {
            ASSERT_EQ(gone->stamp.serial, n - zorva::RecentDeliveries::kRemembered);
        }
    }
    EXPECT_EQ(keys.bytes(), bytes);
    EXPECT_LE(bytes, 3u << 20);  // the figure the documentation gives
    EXPECT_EQ(keys.size(), zorva::RecentDeliveries::kRemembered);
}

// The floors: which stamps count as written after which were raised. A node's serial rises
// until it restarts, and its clock goes on across a restart; a new event stands above every
// step in one of the two, whichever way the clock was set.
TEST(StampFloors, ANewEventIsNeverBelowAFloor) {
    struct Case {
        const char* what;
        std::vector<Stamp> raised;
        std::vector<std::pair<Stamp, bool>> below;
    };
    const std::uint64_t day = 86400000;
    const Case cases[] = {
        {"one run", {{1, 5000, 50}, {1, 4000, 40}, {1, 6000, 60}},
         {{{1, 6000, 60}, true}, {{1, 5500, 10}, true}, {{1, 6000, 61}, false}, {{1, 6001, 60}, false},
          {{2, 5000, 1}, false}, {{1, 5000, Stamp::kUnknown}, false}}},
        // Restarted: serials from 1 again, the clock on. The new run's events are new; the old
        // run's stay below. A restart whose clock lost its time starts before every step.
        {"restart", {{1, 4000, 100}, {1, 5000, 900}, {1, day, 3}},
         {{{1, day, 4}, false}, {{1, day + 1, 3}, false}, {{1, day, 2}, true}, {{1, 4500, 899}, true},
          {{1, 5000, 901}, false}, {{1, 5, 3}, false}}},
        // The clock set back an hour: serials go on rising. The old run's step is cut where the
        // clock went back to, so that a later restart whose clock is behind is not below it.
        {"clock set back", {{1, day - 7200000, 100}, {1, day, 500}, {1, day - 3600000, 501}},
         {{{1, day - 3600000 + 1, 502}, false}, {{1, day - 3600000, 501}, true}, {{1, day - 5400000, 300}, true},
          {{1, day - 1800000, 300}, false}, {{1, day + 1, 400}, false}}},
        // Later stamps of the run cover its earlier steps: one step left.
        {"steps merge", {{1, 10, 1}, {1, 5, 2}, {1, 20, 3}},
         {{{1, 20, 3}, true}, {{1, 10, 1}, true}, {{1, 21, 1}, false}, {{1, 4, 1}, false}}},
        // More steps than kept (five restarts): the oldest goes, its events are written again.
        {"steps bounded",
         {{1, 10, 500}, {1, 20, 400}, {1, 30, 300}, {1, 40, 200}, {1, 50, 100}},
         {{{1, 10, 500}, false}, {{1, 20, 400}, true}, {{1, 50, 100}, true}, {{1, 51, 1}, false}}},
        {"unknown stamps raise nothing", {{1, Stamp::kUnknown, 7}}, {{{1, 5, 5}, false}}},
    };
    for (const Case& c : cases) {
        zorva::StampFloors floors;
        for (const Stamp& s : c.raised) floors.raise(s);
        for (const auto& [stamp, below] : c.below)
            EXPECT_EQ(floors.below(stamp), below) << c.what << ": " << stamp.node << " " << stamp.time << " " << stamp.serial;
        EXPECT_LE(floors.steps(), zorva::StampFloors::kSteps) << c.what;
    }

    // As many nodes as kept, and one more: the node raised longest ago goes.
    zorva::StampFloors floors;
    for (std::uint64_t node = 0; node <= zorva::StampFloors::kNodes; ++node) {
        floors.raise({node, 1000, 10});
        if (node == 1) floors.raise({0, 1000, 10});  // node 0 raised again: node 1 is the oldest
    }
    EXPECT_EQ(floors.nodes(), zorva::StampFloors::kNodes);
    EXPECT_TRUE(floors.below({0, 1000, 10}));
    EXPECT_FALSE(floors.below({1, 1000, 10}));
    EXPECT_TRUE(floors.below({2, 1000, 10}));
}

TEST(RecordStamp, TheRecordIdOrdersTheEventsOfItsNode) {
    struct Case {
        const char* head;
        std::string_view node;
        std::uint64_t time, serial;
    };
    const Case cases[] = {
        {"type=USER_AUTH msg=audit(1733990401.112:7)", "", 1733990401112, 7},
        {"node=web-1 type=EXECVE msg=audit(1.002:33)", "web-1", 1002, 33},
        {"node=web-1 type=SYSCALL msg=audit(0.000:4294967295)", "web-1", 0, 4294967295},
        // Out of range, or not as auditd writes them: a key of its own, below no floor.
        {"type=USER_AUTH msg=audit(1.2:3)", "", Stamp::kUnknown, 0},
        {"type=USER_AUTH msg=audit(1.0002:3)", "", Stamp::kUnknown, 0},
        {"type=USER_AUTH msg=audit(1234567890123456.000:3)", "", Stamp::kUnknown, 0},
        {"type=USER_AUTH msg=audit(1.000:99999999999999999999)", "", Stamp::kUnknown, 0},
    };
    for (const Case& c : cases) {
        Stamp s = zorva::record_stamp(c.head);
        EXPECT_EQ(s.node, zorva::TextHash{}(c.node)) << c.head;
        EXPECT_EQ(s.time, c.time) << c.head;
        EXPECT_EQ(s.serial, c.serial) << c.head;
    }
    MemoryMessage m{{"MESSAGE", "node=b type=USER_AUTH msg=audit(1733990401.112:7): pid=1"}};
    auto k = zorva::redelivery_key(m);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->stamp, (Stamp{zorva::TextHash{}("b"), 1733990401112, 7}));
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
    EXPECT_EQ(zorva::redelivery_key(again)->key, login->key);
    // The bus branch's message: MESSAGE is the events log line, the record's opening in the pair.
    MemoryMessage rewritten = message("{\"MSG\": {\"zorva-audit\": {}}}", "successed_auth");
    rewritten.set(".zorva.record", "type=USER_AUTH msg=audit(1733990401.112:7)");
    EXPECT_EQ(zorva::redelivery_key(rewritten)->key, login->key);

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
        distinct.emplace(k->key.high, k->key.low);
    }
    EXPECT_EQ(distinct.size(), 7u);

    // No record id: passed as it comes.
    EXPECT_FALSE(zorva::redelivery_key(message("Dec 13 10:00:00 host sshd[1]: pam_unix(sshd:auth): x", "id")));
    EXPECT_FALSE(zorva::redelivery_key(MemoryMessage{}));
}

// A program run of several records comes out when its last record arrives, after many events
// of later stamps: the floor those raised lies above its stamp, yet it was never written. It is
// known by its exact key alone, so it is sent, and once.
TEST(RedeliveryKey, ARunOfSeveralRecordsComingOutLateIsNeverTakenAsWritten) {
    using zorva::Delivery;
    zorva::RecentDeliveries recent(8);
    int sends = 0;
    auto offer = [&](const MemoryMessage& m) {
        return recent.once(zorva::redelivery_key(m), [&sends] {
            ++sends;
            return Delivery::Done;
        });
    };
    auto record = [](int serial, const char* type) {
        return "type=" + std::string(type) + " msg=audit(1733990401." + std::to_string(100 + serial) + ":" +
               std::to_string(serial) + "): x";
    };
    // Events before it and after it; the run, serial 6, comes out last.
    for (int serial = 1; serial <= 40; ++serial) {
        if (serial == 6) continue;
        MemoryMessage later{{"MESSAGE", record(serial, "USER_AUTH")}};
        later.set("MSG.zorva-audit.message_id", "successed_auth");
        offer(later);
    }
    ASSERT_EQ(sends, 39);
    MemoryMessage run{{"MESSAGE", record(6, "EXECVE")}};
    run.set("MSG.zorva-audit.message_id", "PROGRAM_RUN");
    MemoryMessage ordinary = run;
    // Without the mark, its stamp lies below the floor: the case the mark is for.
    ASSERT_TRUE(recent.written(*zorva::redelivery_key(ordinary)));
    run.set(std::string(zorva::kRunReportPair), "1");
    EXPECT_FALSE(zorva::redelivery_key(run)->stamp.known());
    EXPECT_EQ(offer(run), Delivery::Done);
    EXPECT_EQ(sends, 40);
    EXPECT_EQ(offer(run), Delivery::Done);
    EXPECT_EQ(sends, 40);
    // What the later records of a run whose id was let go tell is an event of its own: written
    // beside the run's, and once.
    MemoryMessage lost = run;
    lost.set(std::string(zorva::kRunReportPair), std::string(zorva::kRunReportLost));
    EXPECT_NE(zorva::redelivery_key(lost)->key.high, zorva::redelivery_key(run)->key.high);
    EXPECT_EQ(offer(lost), Delivery::Done);
    EXPECT_EQ(offer(lost), Delivery::Done);
    EXPECT_EQ(sends, 41);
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

// Many more events than the exact keys, delivered out of order by less than them, then all
// read again: each is sent once. Events made after, in a new run of the node or by another
// node, are all sent, the first time only.
TEST(RecentDeliveries, EventsReadAgainAreSentOnceHoweverMany) {
    using zorva::Delivery;
    zorva::RecentDeliveries recent(64);
    std::uint64_t sends = 0;
    auto offer = [&](const RecentKeys::Entry& e) {
        return recent.once(e, [&sends] {
            ++sends;
            return Delivery::Done;
        });
    };
    std::vector<RecentKeys::Entry> made;
    for (std::uint64_t n = 1; n <= 5000; ++n) made.push_back(event(0, 1000000 + n / 10, n));
    const std::uint64_t later = 1000000 + 86400000;
    for (std::uint64_t n = 1; n <= 300; ++n) made.push_back(event(0, later + n, n));  // restarted
    for (std::uint64_t n = 1; n <= 300; ++n) made.push_back(event(7, 5 + n, n));      // another node
    // Each block of 40 delivered last first: an event up to 39 keys after later ones.
    std::vector<RecentKeys::Entry> delivered;
    for (std::size_t at = 0; at < made.size(); at += 40) {
        std::size_t end = std::min(made.size(), at + 40);
        for (std::size_t i = end; i-- > at;) delivered.push_back(made[i]);
    }
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        offer(delivered[i]);
        ASSERT_EQ(sends, i + 1) << "event " << i << " taken as written the first time";
    }
    for (int again = 0; again < 2; ++again)
        for (const auto& e : made) offer(e);
    EXPECT_EQ(sends, made.size());
    EXPECT_EQ(recent.bytes(), RecentKeys(64).bytes());
}

// One node name for two hosts (records without a node name from two machines in one log):
// host A far ahead in serial, host B's clock five seconds behind. Every event of either is new
// and sent; the name's floor is given up, so the events of both are known by their exact keys
// alone. A restart (serials from 1 again, the clock on) gives nothing up.
TEST(RecentDeliveries, ANodeNameOfSeveralHostsKeepsNoFloor) {
    using zorva::Delivery;
    struct Case {
        const char* what;
        std::uint64_t b_time, b_serial;  // host B's first stamp; its events follow A's one for one
        bool shared;
    };
    const Case cases[] = {
        {"a host behind in time and serial", 5000000 - 5000, 100, true},
        {"a restart", 5000000 + 2000 * 100 + 30000, 1, false},
    };
    for (const Case& c : cases) {
        zorva::RecentDeliveries recent(64);
        std::uint64_t sends = 0;
        auto offer = [&](const RecentKeys::Entry& e) {
            recent.once(e, [&sends] {
                ++sends;
                return Delivery::Done;
            });
        };
        std::vector<RecentKeys::Entry> made;
        for (std::uint64_t n = 0; n < 2000; ++n) made.push_back(event(0, 5000000 + n * 100, 1000000 + n));
        if (c.shared) {
            // Interleaved: A, B, A, B...
            std::vector<RecentKeys::Entry> both;
            for (std::uint64_t n = 0; n < 2000; ++n) {
                both.push_back(made[n]);
                RecentKeys::Entry b = event(0, c.b_time + n * 100, c.b_serial + n);
                b.key.high ^= 0xb;  // another host's record: another key, whatever its stamp
                both.push_back(b);
            }
            made = both;
        } else {
            for (std::uint64_t n = 0; n < 2000; ++n) made.push_back(event(0, c.b_time + n * 100, c.b_serial + n));
        }
        for (std::size_t i = 0; i < made.size(); ++i) {
            offer(made[i]);
            ASSERT_EQ(sends, i + 1) << c.what << ": event " << i << " taken as written the first time";
        }
        // Read again: the restart's floors answer all; the shared name has its exact keys alone,
        // which each event written again pushes out before it is read again.
        for (const auto& e : made) offer(e);
        EXPECT_EQ(sends, c.shared ? 2 * made.size() : made.size()) << c.what;
    }
}

class DeliveredFileTest : public zorva::test::ScratchTest {
protected:
    DeliveredFileTest() : ScratchTest("zorva-delivered", false) {}
    std::string folder() const { return (dir_ / "state").string(); }
    std::string file(const std::string& name = "zorva_protected") const {
        return folder() + "/" + zorva::DeliveredFile::file_name(name);
    }
    std::string content(const std::string& name = "zorva_protected") const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void replace_content(const std::string& data) const { std::ofstream(file(), std::ios::binary) << data; }
    std::string said() const {
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }
    static constexpr std::size_t kHeader = zorva::DeliveredFile::kHeader.size();
    static constexpr std::size_t kRecord = zorva::DeliveredFile::kRecordBytes;
};

// What a destination wrote outlasts the process: the folder and the file are made for root
// alone, and the next process of the same persist-name finds the keys; another name has its
// own file.
TEST_F(DeliveredFileTest, KeysWrittenAreFoundByTheNextProcess) {
    {
        zorva::RecentDeliveries recent(folder(), "zorva_protected", 4);
        EXPECT_TRUE(recent.kept());
        for (std::uint64_t n : {1, 2, 3}) recent.once(key(n), [] { return zorva::Delivery::Done; });
        recent.once(key(9), [] { return zorva::Delivery::Held; });
    }
    struct stat st{};
    ASSERT_EQ(stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(content().size(), kHeader + 3 * kRecord);

    zorva::RecentDeliveries again(folder(), "zorva_protected", 4);
    for (std::uint64_t n : {1, 2, 3}) EXPECT_TRUE(again.written(key(n))) << n;
    EXPECT_FALSE(again.written(key(9)));  // held, never written
    zorva::RecentDeliveries other(folder(), "zorva/bus ", 4);
    EXPECT_FALSE(other.written(key(1)));
    EXPECT_EQ(zorva::DeliveredFile::file_name("zorva/bus "), "delivered-zorva%2Fbus%20");
    EXPECT_EQ(said(), "");
}

// However many events are written, the file stays within twice the keys kept in memory, and
// the next process finds exactly the last of them.
TEST_F(DeliveredFileTest, TheFileStaysWithinItsBound) {
    {
        zorva::RecentDeliveries recent(folder(), "zorva_protected", 4);
        for (std::uint64_t n = 1; n <= 100; ++n) {
            recent.remember(key(n));
            ASSERT_LE(content().size(), kHeader + 8 * kRecord) << n;
        }
    }
    zorva::RecentDeliveries again(folder(), "zorva_protected", 4);
    for (std::uint64_t n = 97; n <= 100; ++n) EXPECT_TRUE(again.written(key(n))) << n;
    EXPECT_FALSE(again.written(key(96)));
    EXPECT_EQ(said(), "");
}

// A damaged record (a byte changed, one cut short by a crash) is said and skipped, the others
// are kept, and the file is written anew without it: the next start says nothing.
TEST_F(DeliveredFileTest, ADamagedRecordIsReportedAndIgnored) {
    {
        zorva::RecentDeliveries recent(folder(), "zorva_protected", 8);
        for (std::uint64_t n : {1, 2, 3}) recent.remember(key(n));
    }
    std::string data = content();
    data[kHeader + kRecord + 5] ^= 0x40;     // the second record's key
    data += data.substr(kHeader, kRecord - 7);  // an append cut short
    replace_content(data);
    {
        zorva::RecentDeliveries recent(folder(), "zorva_protected", 8);
        EXPECT_TRUE(recent.kept());
        EXPECT_TRUE(recent.written(key(1)));
        EXPECT_FALSE(recent.written(key(2)));
        EXPECT_TRUE(recent.written(key(3)));
        recent.remember(key(4));
    }
    EXPECT_EQ(lines_.size(), 1u) << said();
    EXPECT_NE(said().find("ZorvaSyslogNgDestination.init()', ValueError('" + file() +
                          ": 2 damaged records ignored; events they stood for may be written again'"),
              std::string::npos)
        << said();
    lines_.clear();
    zorva::RecentDeliveries again(folder(), "zorva_protected", 8);
    for (std::uint64_t n : {1, 3, 4}) EXPECT_TRUE(again.written(key(n))) << n;
    EXPECT_EQ(said(), "");
}

// What stands at the file's place and is no sound file of ours is said and replaced, never
// followed nor waited on; a folder others may enter is not used: the keys stay in memory.
TEST_F(DeliveredFileTest, WhatIsNotASoundFileIsReplacedAndAnOpenFolderIsNotUsed) {
    std::string target = write("target", "zorvadl1 kept as it is");
    auto ours = [](const std::string& p, const std::string& text) {
        std::ofstream(p) << text;
        chmod(p.c_str(), 0600);
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* said;
    } cases[] = {
        {"link", [&](const std::string& p) { std::filesystem::create_symlink(target, p); }, "is a symbolic link"},
        {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "is a FIFO"},
        {"header", [&](const std::string& p) { ours(p, "not ours at all, not ours"); }, "does not begin as"},
        {"size", [&](const std::string& p) { ours(p, "zorvadl1" + std::string(9 * 24, 'x')); }, "over its bound"},
        {"mode", [](const std::string& p) { std::ofstream(p) << "zorvadl1"; chmod(p.c_str(), 0644); }, "mode 0644"},
    };
    auto fresh_folder = [this] {
        std::filesystem::remove_all(folder());
        std::filesystem::create_directory(folder());
        chmod(folder().c_str(), 0700);
    };
    for (const auto& c : cases) {
        fresh_folder();
        c.make(file());
        lines_.clear();
        {
            zorva::RecentDeliveries recent(folder(), "zorva_protected", 4);
            EXPECT_TRUE(recent.kept()) << c.what;
            recent.remember(key(1));
        }
        EXPECT_NE(said().find(c.said), std::string::npos) << c.what << ": " << said();
        EXPECT_NE(said().find("replaced by a new one"), std::string::npos) << c.what;
        struct stat st{};
        ASSERT_EQ(lstat(file().c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600) << c.what;
        EXPECT_TRUE(zorva::RecentDeliveries(folder(), "zorva_protected", 4).written(key(1))) << c.what;
    }
    // A folder in the file's place cannot be replaced: said, and the keys kept in memory.
    fresh_folder();
    std::filesystem::create_directory(file());
    lines_.clear();
    {
        zorva::RecentDeliveries recent(folder(), "zorva_protected", 4);
        EXPECT_FALSE(recent.kept());
        EXPECT_NE(said().find("is a directory, not a regular file: what the destination zorva_protected wrote is kept in memory only"),
                  std::string::npos)
            << said();
        recent.remember(key(1));
        EXPECT_TRUE(recent.written(key(1)));
    }
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "zorvadl1 kept as it is");

    // A folder that others may read, and a link in the folder's place.
    for (int open_folder : {0, 1}) {
        std::filesystem::remove_all(folder());
        if (open_folder) {
            std::filesystem::create_directory(folder());
            chmod(folder().c_str(), 0755);
        } else {
            std::filesystem::create_directory_symlink(dir_, folder());
        }
        lines_.clear();
        zorva::RecentDeliveries recent(folder(), "zorva_protected", 4);
        EXPECT_FALSE(recent.kept());
        EXPECT_NE(said().find("kept in memory only"), std::string::npos) << said();
        recent.remember(key(1));
        EXPECT_TRUE(recent.written(key(1)));
        EXPECT_FALSE(std::filesystem::exists(dir_ / zorva::DeliveredFile::file_name("zorva_protected")));
    }
}

// Destinations written from several threads at once, each key appended once: the next
// process finds every one.
TEST_F(DeliveredFileTest, ThreadsWritingAtOnceLoseNoKey) {
    constexpr std::uint64_t kPerThread = 500;
    {
        zorva::RecentDeliveries recent(folder(), "zorva_protected", 8 * kPerThread);
        std::vector<std::thread> threads;
        for (std::uint64_t t = 0; t < 8; ++t)
            threads.emplace_back([&recent, t] {
                for (std::uint64_t n = 0; n < kPerThread; ++n)
                    recent.once(key(t * kPerThread + n), [] { return zorva::Delivery::Done; });
            });
        for (auto& t : threads) t.join();
    }
    zorva::RecentDeliveries again(folder(), "zorva_protected", 8 * kPerThread);
    for (std::uint64_t n = 0; n < 8 * kPerThread; ++n) ASSERT_TRUE(again.written(key(n))) << n;
    EXPECT_EQ(said(), "");
}

// The floors outlast the process and the file's compactions: the next process takes every
// event written as written, however many, and a later one as new. The file stays within its
// bound all along.
TEST_F(DeliveredFileTest, TheFloorsAreKeptAcrossAStartAndACompaction) {
    const std::size_t capacity = 8;
    const std::size_t bound = kHeader + (2 * capacity + zorva::DeliveredFile::kFloorRecords) * kRecord;
    {
        zorva::RecentDeliveries recent(folder(), "zorva_protected", capacity);
        for (std::uint64_t n = 1; n <= 1000; ++n) {
            recent.remember(event(n % 3, 5000 + n, n));
            ASSERT_LE(content().size(), bound) << n;
        }
    }
    zorva::RecentDeliveries again(folder(), "zorva_protected", capacity);
    for (std::uint64_t n = 1; n <= 1000; ++n) ASSERT_TRUE(again.written(event(n % 3, 5000 + n, n))) << n;
    for (std::uint64_t node : {0, 1, 2, 3}) EXPECT_FALSE(again.written(event(node, 6001, 1001))) << node;
    EXPECT_EQ(said(), "");
}

// A file of the first version (keys alone) loads as before and is written anew in this one.
TEST_F(DeliveredFileTest, AFileOfKeysAloneLoadsAsBefore) {
    auto put64 = [](std::string& out, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    // The first version's check, as those files hold it.
    auto check = [](const RecentKeys::Key& k) {
        std::uint64_t h = (k.high ^ 0x7a6f727661646c31ull) * 0xbf58476d1ce4e5b9ull;
        h ^= (h >> 31) ^ k.low;
        h *= 0x94d049bb133111ebull;
        return h ^ (h >> 29);
    };
    std::string old(zorva::DeliveredFile::kKeyOnlyHeader);
    for (std::uint64_t n : {1, 2, 3}) {
        put64(old, key(n).high);
        put64(old, key(n).low);
        put64(old, check(key(n)));
    }
    std::filesystem::create_directory(folder());
    chmod(folder().c_str(), 0700);
    replace_content(old);
    chmod(file().c_str(), 0600);
    {
        zorva::RecentDeliveries recent(folder(), "zorva_protected", 4);
        EXPECT_TRUE(recent.kept());
        for (std::uint64_t n : {1, 2, 3}) EXPECT_TRUE(recent.written(key(n))) << n;
        EXPECT_FALSE(recent.written(key(4)));
    }
    EXPECT_EQ(content().substr(0, kHeader), zorva::DeliveredFile::kHeader);
    EXPECT_EQ(content().size(), kHeader + 3 * kRecord);
    zorva::RecentDeliveries again(folder(), "zorva_protected", 4);
    for (std::uint64_t n : {1, 2, 3}) EXPECT_TRUE(again.written(key(n))) << n;
    EXPECT_EQ(said(), "");
}

TEST_F(DeliveredFileTest, OnePerPersistNameForTheProcess) {
    setenv("ZORVA_STATE_DIR", folder().c_str(), 1);
    zorva::RecentDeliveries& protected_log = zorva::recent_deliveries("redelivery_test_protected");
    EXPECT_EQ(&zorva::recent_deliveries("redelivery_test_protected"), &protected_log);
    zorva::RecentDeliveries& bus = zorva::recent_deliveries("redelivery_test_bus");
    EXPECT_NE(&bus, &protected_log);
    protected_log.remember(key(1));
    EXPECT_TRUE(zorva::recent_deliveries("redelivery_test_protected").written(key(1)));
    EXPECT_FALSE(bus.written(key(1)));
    EXPECT_TRUE(protected_log.kept());
    unsetenv("ZORVA_STATE_DIR");
}

}  // namespace
