#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "parsers/network_log_reader.h"
#include "parsers/switch_log_reader.h"
#include "support/error.h"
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

TEST(SwitchLogReader, CommandItemsFollowTheInterpretersSplitAndStrip) {
    using Items = CommandItems;
    EXPECT_EQ(SwitchLogReader::command_items("set a=1,b=2  c= 3 x,y k=v=w"),
              (Items{{"a", "1"}, {"b", "2"}, {"c", ""}, {"k", "v"}}));
    EXPECT_EQ(SwitchLogReader::command_items("\xc2\xa0k\xe2\x80\x83=\xe3\x80\x80v k=2"), (Items{{"k", "2"}}));
    EXPECT_THROW(SwitchLogReader::command_items("k=\xff"), Error);
}
