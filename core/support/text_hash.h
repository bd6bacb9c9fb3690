// Hashes of texts for hash maps looked up by a string_view without building a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace zorva {

// The standard library's hash of the bytes.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// For the names of message values, which are short: hashed a word at a time, one
// multiplication per word; all 64 bits are mixed.
struct ValueNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
        std::uint64_t h = s.size() * 0x9e3779b97f4a7c15ull;
        auto mix = [&h](std::uint64_t word) {
            h = (h ^ word) * 0xbf58476d1ce4e5b9ull;
            h ^= h >> 31;
        };
        size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) mix(load(s.data() + i));
        if (i < s.size()) {
            if (s.size() >= 8) {
                // The last word overlaps the one before.
                mix(load(s.data() + s.size() - 8));
            } else {
                mix(short_word(s.data(), s.size()));
            }
        }
        return static_cast<size_t>(h ^ (h >> 29));
    }
    static std::uint64_t load(const char* p) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    static std::uint32_t load4(const char* p) {
        std::uint32_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    // The bytes of a text shorter than eight as one word without a call: two overlapping
    // half-words from four bytes on. Texts of one length map to distinct words.
    static std::uint64_t short_word(const char* p, size_t n) {
        if (n >= 4) return load4(p) | static_cast<std::uint64_t>(load4(p + n - 4)) << 32;
        std::uint64_t word = 0;
        for (size_t i = 0; i < n; ++i) word = word << 8 | static_cast<unsigned char>(p[i]);
        return word;
    }
};

}  // namespace zorva
