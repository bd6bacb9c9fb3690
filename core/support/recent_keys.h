// The last keys put in, as many as a fixed capacity: a ring in the order they came and an
// open-addressing index over it, both allocated once, so the memory is the same however many
// keys come. Putting in a key when full lets the oldest go, and hands it back: what a caller
// keeps of the keys let go (stamp_floors.h) is its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorva {

// Where an event stands in the order of the node that made it: the node (a hash of its name),
// a time in milliseconds and a serial that rises with each event until the node restarts.
struct Stamp {
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
    std::uint64_t node = 0;
    std::uint64_t time = kUnknown;  // kUnknown: no stamp (a key kept before stamps were)
    std::uint64_t serial = 0;
    bool known() const { return time != kUnknown; }
    bool operator==(const Stamp& other) const = default;
};

class RecentKeys {
public:
    // 128 bits of two hashes of what a key stands for: two different texts share a key only
    // by a chance of about one in 2^128.
    struct Key {
        std::uint64_t high, low;
        bool operator==(const Key& other) const { return high == other.high && low == other.low; }
    };
    // A key and the stamp of its event.
    struct Entry {
        Entry() = default;
        Entry(const Key& k, const Stamp& s = {}) : key(k), stamp(s) {}
        Key key{};
        Stamp stamp;
    };

    // capacity: at least 1.
    explicit RecentKeys(std::size_t capacity);

    bool contains(const Key& key) const;
    // A key held already stays where it is. The entry let go to make room, if any.
    std::optional<Entry> insert(const Entry& entry);

    std::size_t size() const { return size_; }
    // Calls `f(entry)` for each entry held, the oldest first.
    template <class F>
    void each_oldest_first(F f) const {
        std::size_t first = size_ < ring_.size() ? 0 : next_;
        for (std::size_t i = 0; i < size_; ++i) f(ring_[(first + i) % ring_.size()]);
    }
    std::size_t capacity() const { return ring_.size(); }
    // The bytes of the ring and the index.
    std::size_t bytes() const { return ring_.size() * sizeof(Entry) + slots_.size() * sizeof(std::uint32_t); }

private:
    // The slot that holds the key, or the empty slot where a search for it ends.
    std::size_t slot_of(const Key& key) const;
    // Multiplied through, so that keys whose low bits follow one another (a test's, or a weak
    // hash's) still spread over the slots rather than forming one long run.
    std::size_t home(const Key& key) const {
        return static_cast<std::size_t>((key.low * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    void erase_slot(std::size_t slot);

    std::vector<Entry> ring_;
    // Each slot: the key's place in the ring plus 1, or 0 when empty; half of them at most in
    // use, so that a search ends soon.
    std::vector<std::uint32_t> slots_;
    std::size_t mask_;
    unsigned shift_;  // 64 less the bits of a slot's index
    std::size_t next_ = 0;  // where the next key goes: the oldest once the ring is full
    std::size_t size_ = 0;
};

}  // namespace zorva
