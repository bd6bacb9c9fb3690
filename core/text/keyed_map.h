// An insertion-ordered map keyed by JSON scalars as the interpreter's dictionaries key them;
// the catalogue's maps of message types and group values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text_hash.h"
#include "text/json.h"

namespace zorva {

// Keys compare as the interpreter's dictionary keys do: texts by text, numbers and true/false
// by value, null with null.
bool same_key(const Json& a, const Json& b);

// An insertion-ordered map keyed by JSON scalars, with a fast path for text keys.
template <class V>
class KeyedMap {
public:
    const V* find(std::string_view text) const {
        if (slots_.empty()) return nullptr;
        // Open addressing on a table at most half full, keyed by a hash of the text and
        // compared in full: a look-up runs once per record, and a chained map's division and
        // node cost more than the few lines this touches.
        std::uint64_t h = ValueNameHash{}(text) | 1;
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (!slot.hash) return nullptr;
            if (slot.hash == h && keys_[slot.index] == text) return &entries_[slot.index].second;
        }
    }
    const V* find_key(const Json& key) const {
        if (key.is_string()) return find(std::string_view(key.get_ref<const std::string&>()));
        for (const auto& [k, v] : entries_)
            if (same_key(k, key)) return &v;
        return nullptr;
    }
    V& get_or_add(const Json& key) {
        if (V* found = const_cast<V*>(find_key(key))) return *found;
        keys_.push_back(key.is_string() ? key.get<std::string>() : std::string());
        entries_.emplace_back(key, V{});
        if (key.is_string()) index(entries_.size() - 1);
        return entries_.back().second;
    }
    const std::vector<std::pair<Json, V>>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    struct Slot {
        std::uint64_t hash = 0;  // 0: empty
        std::uint32_t index = 0;
    };
    void index(size_t at) {
        if ((indexed_ + 1) * 2 > slots_.size()) {
            // Twice the size, every text key placed again.
            std::vector<Slot> old = std::move(slots_);
            slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
            indexed_ = 0;
            for (const Slot& slot : old)
                if (slot.hash) place(slot.hash, slot.index);
        }
        place(ValueNameHash{}(keys_[at]) | 1, static_cast<std::uint32_t>(at));
    }
    void place(std::uint64_t h, std::uint32_t at) {
        size_t mask = slots_.size() - 1;
        size_t i = h & mask;
        while (slots_[i].hash) i = (i + 1) & mask;
        slots_[i] = Slot{h, at};
        ++indexed_;
    }

    std::vector<std::pair<Json, V>> entries_;
    std::vector<std::string> keys_;  // the text of each entry's key, empty for other keys
    std::vector<Slot> slots_;        // a power of two in size
    size_t indexed_ = 0;
};

}  // namespace zorva
