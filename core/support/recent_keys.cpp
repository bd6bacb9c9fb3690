#include "support/recent_keys.h"

#include <stdexcept>

namespace zorva {

RecentKeys::RecentKeys(std::size_t capacity) {
    if (capacity == 0 || capacity >= (std::size_t{1} << 30)) throw std::invalid_argument("RecentKeys capacity");
    ring_.resize(capacity);
    std::size_t slots = 2;
    shift_ = 63;
    while (slots < 2 * capacity) slots *= 2, --shift_;
    slots_.assign(slots, 0);
    mask_ = slots - 1;
}

std::size_t RecentKeys::slot_of(const Key& key) const {
    std::size_t slot = home(key);
    while (slots_[slot] != 0 && !(ring_[slots_[slot] - 1].key == key)) slot = (slot + 1) & mask_;
    return slot;
}

bool RecentKeys::contains(const Key& key) const { return slots_[slot_of(key)] != 0; }

std::optional<RecentKeys::Entry> RecentKeys::insert(const Entry& entry) {
    if (contains(entry.key)) return std::nullopt;
    std::optional<Entry> gone;
    if (size_ == ring_.size()) {
        gone = ring_[next_];
        erase_slot(slot_of(gone->key));
        --size_;
    }
    ring_[next_] = entry;
    slots_[slot_of(entry.key)] = static_cast<std::uint32_t>(next_ + 1);
    next_ = (next_ + 1) % ring_.size();
    ++size_;
    return gone;
}

// Linear probing's deletion without markers: the entries after the freed slot that could
// stand in it move back, so every search still meets its key before an empty slot.
void RecentKeys::erase_slot(std::size_t slot) {
    std::size_t next = slot;
    for (;;) {
        slots_[slot] = 0;
        for (;;) {
            next = (next + 1) & mask_;
            if (slots_[next] == 0) return;
            std::size_t wanted = home(ring_[slots_[next] - 1].key);
            // It stays when its home lies cyclically after the freed slot, up to where it is.
            bool stays = slot <= next ? (slot < wanted && wanted <= next) : (slot < wanted || wanted <= next);
            if (!stays) break;
        }
        slots_[slot] = slots_[next];
        slot = next;
    }
}

}  // namespace zorva
