// The core's only view of a log message: values by name as bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <forward_list>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/text_hash.h"

namespace zorva {

class Message {
public:
    virtual ~Message() = default;
    // A name the message does not hold reads as empty.
    virtual std::string get(std::string_view name) const = 0;
    // A value that the reader goes on to decode: one that is not a byte string (a text handed
    // over by a host that has both) fails as decoding it would fail there.
    virtual std::string get_bytes(std::string_view name) const { return get(name); }
    // The same values without a copy per read: the message keeps the bytes, and the view stays
    // valid until the message's next set of that name or its end. A message that holds its
    // values (or remembers what it read during the call) hands out its own bytes; the default
    // keeps a copy of each read for the message's life.
    virtual std::string_view view(std::string_view name) const { return keep(get(name)); }
    virtual std::string_view view_bytes(std::string_view name) const { return keep(get_bytes(name)); }
    // view_bytes for a caller that is done with the value before it next writes to the message
    // (any name): a message may then hand out its own storage without a copy.
    virtual std::string_view peek_bytes(std::string_view name) const { return view_bytes(name); }
    // view on the same terms as peek_bytes.
    virtual std::string_view peek(std::string_view name) const { return view(name); }
    virtual void set(std::string_view name, std::string_view value) = 0;
    // facility * 8 + severity, 0..191
    virtual void set_pri(int pri) = 0;

private:
    std::string_view keep(std::string value) const { return kept_.emplace_front(std::move(value)); }
    // Nodes never move, so earlier views stay valid.
    mutable std::forward_list<std::string> kept_;
};

// In-memory message for tests and benchmarks: values by name in a hash table, as the
// daemon keeps them.
class MemoryMessage final : public Message {
    using Values = std::unordered_map<std::string, std::string, ValueNameHash, std::equal_to<>>;

public:
    MemoryMessage() = default;
    MemoryMessage(std::initializer_list<std::pair<const std::string, std::string>> values)
        : values_(values) {}

    std::string get(std::string_view name) const override { return std::string(view(name)); }
    std::string_view view(std::string_view name) const override {
        auto it = values_.find(name);
        return it == values_.end() ? std::string_view() : std::string_view(it->second);
    }
    std::string_view view_bytes(std::string_view name) const override { return view(name); }
    void set(std::string_view name, std::string_view value) override {
        // A name written before keeps its node: rewriting it allocates nothing.
        auto it = values_.find(name);
        if (it != values_.end())
            it->second.assign(value);
        else
            values_.emplace(std::string(name), std::string(value));
    }
    void set_pri(int pri) override { pri_ = pri; }

    int pri() const { return pri_; }
    bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
    const Values& values() const { return values_; }

private:
    Values values_;
    int pri_ = -1;
};

}  // namespace zorva
