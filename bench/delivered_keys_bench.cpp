// What remembering one written event costs a destination, and what answering an event read
// again costs: the exact keys with their floors (65,536 keys, their stamps), against the set
// of 10,000 keys alone that came before (its ring and the same file appends, kept below as it
// was), each in memory only and with each key appended to the destination's file, measured in
// one run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "destinations/redelivery.h"
#include "support/diag.h"

namespace {

using namespace zorva;

// The events of one node in order, ten a millisecond.
RecentKeys::Entry event(std::uint64_t n) {
    return {{n * 0x9e3779b97f4a7c15ull, n ^ 0x5bd1e995ull}, Stamp{0, 1733990401000 + n / 10, n}};
}

// The set that came before: the last 10,000 keys in a ring with an open-addressing index, each
// key appended to the file as a record of 24 bytes, the file written anew at 20,000.
class KeysAlone {
public:
    static constexpr std::size_t kCapacity = 10000;
    explicit KeysAlone(const std::string& folder = "") : ring_(kCapacity) {
        std::size_t slots = 2;
        shift_ = 63;
        while (slots < 2 * kCapacity) slots *= 2, --shift_;
        slots_.assign(slots, 0);
        mask_ = slots - 1;
        if (!folder.empty()) {
            path_ = folder + "/delivered-baseline";
            fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
    }
    ~KeysAlone() {
        if (fd_ >= 0) close(fd_);
    }
    Delivery once(const RecentKeys::Key& key, const std::function<Delivery()>& send) {
        if (written(key)) return Delivery::Done;
        Delivery outcome = send();
        if (outcome == Delivery::Done) remember(key);
        return outcome;
    }
    bool written(const RecentKeys::Key& key) {
        std::lock_guard<std::mutex> hold(mutex_);
        return slots_[slot_of(key)] != 0;
    }
    void remember(const RecentKeys::Key& key) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (slots_[slot_of(key)] != 0) return;
        if (size_ == ring_.size()) {
            erase_slot(slot_of(ring_[next_]));
            --size_;
        }
        ring_[next_] = key;
        slots_[slot_of(key)] = static_cast<std::uint32_t>(next_ + 1);
        next_ = (next_ + 1) % ring_.size();
        ++size_;
        if (fd_ < 0) return;
        if (records_ >= 2 * kCapacity) {
            rewrite();
            return;
        }
        char record[24];
        put(record, key);
        if (write(fd_, record, sizeof record) != sizeof record) abort();
        ++records_;
    }

private:
    static void put(char* p, const RecentKeys::Key& key) {
        std::uint64_t h = (key.high ^ 0x7a6f727661646c31ull) * 0xbf58476d1ce4e5b9ull;
        h ^= (h >> 31) ^ key.low;
        h *= 0x94d049bb133111ebull;
        h ^= h >> 29;
        for (std::uint64_t w : {key.high, key.low, h})
            for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(w >> (8 * i));
    }
    void rewrite() {
        std::string data("zorvadl1");
        data.resize(8 + size_ * 24);
        std::size_t first = size_ < ring_.size() ? 0 : next_;
        for (std::size_t i = 0; i < size_; ++i) put(data.data() + 8 + i * 24, ring_[(first + i) % ring_.size()]);
        std::string next = path_ + ".new";
        int fd = ::open(next.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
            rename(next.c_str(), path_.c_str()) != 0)
            abort();
        close(fd_);
        fd_ = fd;
        records_ = size_;
    }
    std::size_t home(const RecentKeys::Key& key) const {
        return static_cast<std::size_t>((key.low * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    std::size_t slot_of(const RecentKeys::Key& key) const {
        std::size_t slot = home(key);
        while (slots_[slot] != 0 && !(ring_[slots_[slot] - 1] == key)) slot = (slot + 1) & mask_;
        return slot;
    }
    void erase_slot(std::size_t slot) {
        std::size_t next = slot;
        for (;;) {
            slots_[slot] = 0;
            for (;;) {
                next = (next + 1) & mask_;
                if (slots_[next] == 0) return;
                std::size_t wanted = home(ring_[slots_[next] - 1]);
                bool stays = slot <= next ? (slot < wanted && wanted <= next) : (slot < wanted || wanted <= next);
                if (!stays) break;
            }
            slots_[slot] = slots_[next];
            slot = next;
        }
    }

    std::mutex mutex_;
    std::vector<RecentKeys::Key> ring_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_;
    unsigned shift_;
    std::size_t next_ = 0, size_ = 0, records_ = 0;
    std::string path_;
    int fd_ = -1;
};

// A private folder for the files, removed at the end.
struct Folder {
    Folder() {
        char name[] = "/tmp/zorva-bench-XXXXXX";
        if (mkdtemp(name)) path = name;
        set_diagnostic_sink([](std::string_view) {});
    }
    ~Folder() {
        set_diagnostic_sink(nullptr);
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string path;
};

void remember_each(benchmark::State& state, RecentDeliveries& recent) {
    std::uint64_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(recent.once(event(++n), [] { return Delivery::Done; }));
}

void remember_each(benchmark::State& state, KeysAlone& keys) {
    std::uint64_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(keys.once(event(++n).key, [] { return Delivery::Done; }));
}

void BM_RememberInMemory_KeysAlone(benchmark::State& state) {
    KeysAlone keys;
    remember_each(state, keys);
}
BENCHMARK(BM_RememberInMemory_KeysAlone);

void BM_RememberInMemory_WithFloors(benchmark::State& state) {
    RecentDeliveries recent;
    remember_each(state, recent);
}
BENCHMARK(BM_RememberInMemory_WithFloors);

void BM_RememberInMemoryAndFile_KeysAlone(benchmark::State& state) {
    Folder folder;
    KeysAlone keys(folder.path);
    remember_each(state, keys);
}
BENCHMARK(BM_RememberInMemoryAndFile_KeysAlone);

void BM_RememberInMemoryAndFile_WithFloors(benchmark::State& state) {
    Folder folder;
    auto recent = std::make_unique<RecentDeliveries>(folder.path + "/state", "zorva_protected");
    if (!recent->kept()) state.SkipWithError("the file could not be used");
    remember_each(state, *recent);
}
BENCHMARK(BM_RememberInMemoryAndFile_WithFloors);

// 200,000 events written, then each read again in turn: the set of keys alone finds the last
// 10,000 (the others would be written again); the floors answer every one.
constexpr std::uint64_t kWritten = 200000;

void BM_ReadAgain_KeysAlone(benchmark::State& state) {
    KeysAlone keys;
    for (std::uint64_t n = 1; n <= kWritten; ++n) keys.remember(event(n).key);
    std::uint64_t n = 0, found = 0;
    for (auto _ : state) found += keys.written(event(n++ % kWritten + 1).key);
    state.counters["found"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(n));
}
BENCHMARK(BM_ReadAgain_KeysAlone);

void BM_ReadAgain_WithFloors(benchmark::State& state) {
    RecentDeliveries recent;
    for (std::uint64_t n = 1; n <= kWritten; ++n) recent.remember(event(n));
    std::uint64_t n = 0, found = 0;
    for (auto _ : state) found += recent.written(event(n++ % kWritten + 1));
    state.counters["found"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(n));
}
BENCHMARK(BM_ReadAgain_WithFloors);

}  // namespace
