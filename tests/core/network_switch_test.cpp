#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "parsers/network_log_reader.h"
#include "parsers/switch_log_reader.h"
#include "support/error.h"
#include "text/py_regex.h"
#include "test_support.h"

using namespace zorva;

// Every address stored on one interface by racing threads comes back exactly once as some
// later exchange's previous address (or stays last): no exchange sees a torn or lost store.
TEST(InterfaceAddresses, ExchangeIsOneStepUnderRacingThreads) {
    auto& memory = InterfaceAddresses::process();
    constexpr int kThreads = 8, kRounds = 4000;
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::string address = std::to_string(t) + "." + std::to_string(i);
                seen[t].push_back(memory.exchange("race0", address));
                // and an interface of its own, whose previous address is always its own last
                std::string own = memory.exchange("own" + std::to_string(t), address);
                ASSERT_EQ(own, i ? std::to_string(t) + "." + std::to_string(i - 1) : "");
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> returned;
    for (auto& s : seen) returned.insert(returned.end(), s.begin(), s.end());
    returned.push_back(memory.exchange("race0", "end"));
    std::vector<std::string> stored{""};
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i) stored.push_back(std::to_string(t) + "." + std::to_string(i));
    std::sort(returned.begin(), returned.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(returned, stored);
}

TEST(InterfaceAddresses, FirstInterfaceIsKnownWithoutAddress) {
    EXPECT_EQ(InterfaceAddresses::process().exchange("eth0", "10.0.0.1"), "");
    EXPECT_EQ(InterfaceAddresses::process().exchange("eth0", "10.0.0.1"), "10.0.0.1");
}

// One reader shared by threads, each parsing its own interface's lines.
TEST(NetworkLogReader, SharedByThreads) {
    test::LocalZone zone("UTC0");
    const NetworkLogReader reader;
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string before;
            for (int i = 0; i < 500; ++i) {
                std::string address = "10." + std::to_string(t) + ".0." + std::to_string(i % 200);
                MemoryMessage msg{{"MESSAGE", "[60.1] dhcp4 (tw" + std::to_string(t) + "):   address " + address}};
                if (reader.read(msg) != Verdict::Classify || msg.get("network.ipaddress_old") != before ||
                    msg.get("network.time") != "1970-01-01T00:01:00+00:00")
                    ++wrong[t];
                before = address;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// The DHCP lines' seconds as the pattern the catalogues were written against splits them
// ("[(\d+).\d+]", any character between), over lines built from the pieces that decide the
// split: each kind matches the same lines with the same groups.
TEST(NetworkLogReader, DhcpSecondsSplitAsTheOriginalPattern) {
    test::LocalZone zone("UTC0");
    const Regex original(R"(.*\[(?P<timestamp>\d+).\d+\] dhcp\w+ \((?P<interface>\w+)\):[ ]+gateway (?P<gateway>\d+.\d+.\d+.\d+))");
    const NetworkLogReader reader;
    const char* const pieces[] = {"[", "]", "1", "23", "456", ".", "x", "]4", "] dhcp4 (eth1):   gateway 10.0.0.1",
                                  " dhcp4 (eth1): gateway 1.2.3.4", "\xd9\xa1"};
    std::mt19937 random(7);
    int matched = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string line = "[";
        for (int k = static_cast<int>(random() % 8); k > 0; --k) line += pieces[random() % std::size(pieces)];
        if (random() % 2) line += pieces[8 + random() % 2];
        Captures want;
        bool expected = original.attempt(line, &want) == MatchOutcome::Match;
        MemoryMessage msg{{"MESSAGE", line}};
        bool got;
        try {
            got = reader.read_kind(msg, NetworkLine::DhcpGateway);
        } catch (const Error&) {
            got = true;  // seconds beyond any date: the pairs before the time are written
        }
        ASSERT_EQ(got, expected) << line;
        if (!got) continue;
        ++matched;
        EXPECT_EQ(msg.get("network.unixtime"), want["timestamp"]) << line;
        EXPECT_EQ(msg.get("network.interface"), want["interface"]) << line;
        EXPECT_EQ(msg.get("network.gateway"), want["gateway"]) << line;
    }
    EXPECT_GT(matched, 500);
    // the splits themselves: the whole run before any character, or all but two before "]"
    for (auto [line, seconds] : {std::pair{"[12345] dhcp4 (eth1): gateway 10.0.0.1", "123"},
                                 std::pair{"[123]45] dhcp4 (eth1): gateway 10.0.0.1", "123"},
                                 std::pair{"[12x3] dhcp4 (eth1): gateway 10.0.0.1", "12"},
                                 std::pair{"[[99.1] dhcp4 (eth1): gateway 10.0.0.1", "99"}}) {
        MemoryMessage msg{{"MESSAGE", line}};
        ASSERT_TRUE(reader.read_kind(msg, NetworkLine::DhcpGateway)) << line;
        EXPECT_EQ(msg.get("network.unixtime"), seconds) << line;
    }
}

// Longer runs than the interpreter could split in time (the regex tables compare the two
// forms with its own answers): the reader's netmask against the original pattern on this
// engine, and the line of
// digits any user can log, which costs the original the cube of its run.
TEST(NetworkLogReader, NetmaskSplitsAsTheOriginalPatternOnLongRuns) {
    test::LocalZone zone("UTC0");
    const Regex original(R"(.*\[(?P<timestamp>\d+).\d+\] dhcp\w+ \((?P<interface>\w+)\):[ ]+plen \w+ \((?P<netmask>\d+.\d+.\d+.\d+)\))");
    const NetworkLogReader reader;
    const std::string head = "NetworkManager[612]: <info>  [1733990401.4602] dhcp4 (eth1):   plen 24 (";
    const char* const pieces[] = {"1", "22", "4444", "55555", "666666", "7777777", "123456789012", ".", ")", "x", "\n", "\xd9\xa1"};
    std::mt19937 random(11);
    int matched = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string line = head;
        for (int k = 1 + static_cast<int>(random() % 7); k > 0; --k) line += pieces[random() % std::size(pieces)];
        line += ")";
        Captures want;
        bool expected = original.attempt(line, &want) == MatchOutcome::Match;
        MemoryMessage msg{{"MESSAGE", line}};
        ASSERT_EQ(reader.read_kind(msg, NetworkLine::DhcpNetmask), expected) << line;
        if (!expected) continue;
        ++matched;
        EXPECT_EQ(msg.get("network.netmask"), want["netmask"]) << line;
    }
    EXPECT_GT(matched, 2000);

    test::PrintedLines printed;
    const std::string zeros(1000, '0');
    struct Case {
        std::string line;
        bool matches;
        std::string netmask;
    } cases[] = {
        {head + "255." + zeros + "x)", false, ""},
        {head + "255." + zeros + ")", true, "255." + zeros},
        {head + std::string(60000, '9') + "x)", false, ""},
    };
    for (const Case& c : cases) {
        MemoryMessage msg{{"MESSAGE", c.line}};
        EXPECT_EQ(reader.read(msg), c.matches ? Verdict::Classify : Verdict::Reject) << c.line.size();
        EXPECT_EQ(msg.get("network.netmask"), c.netmask);
    }
    EXPECT_TRUE(printed.lines().empty());  // decided, not cut short
}

TEST(SwitchLogReader, CommandItemsFollowTheInterpretersSplitAndStrip) {
    using Items = CommandItems;
    EXPECT_EQ(SwitchLogReader::command_items("set a=1,b=2  c= 3 x,y k=v=w"),
              (Items{{"a", "1"}, {"b", "2"}, {"c", ""}, {"k", "v"}}));
    EXPECT_EQ(SwitchLogReader::command_items("\xc2\xa0k\xe2\x80\x83=\xe3\x80\x80v k=2"), (Items{{"k", "2"}}));
    EXPECT_THROW(SwitchLogReader::command_items("k=\xff"), Error);
    // Many distinct keys, every third given again later: first places kept, later values taken.
    std::string cmd;
    Items want;
    for (int i = 0; i < 3000; ++i) {
        cmd += "k" + std::to_string(i) + "=v" + std::to_string(i) + ",x ";
        want.emplace_back("k" + std::to_string(i), i % 3 ? "v" + std::to_string(i) : "again" + std::to_string(i));
    }
    for (int i = 0; i < 3000; i += 3) cmd += " k" + std::to_string(i) + "=again" + std::to_string(i);
    EXPECT_EQ(SwitchLogReader::command_items(cmd), want);
}
