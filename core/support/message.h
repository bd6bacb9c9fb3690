// The core's only view of a log message: values by field as bytes, and the priority.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "support/field.h"
#include "support/text_hash.h"

namespace zorva {

// How a reader takes a value: as text, or as bytes it goes on to decode itself.
enum class As { Text, Bytes };

class Message {
public:
    virtual ~Message() = default;
    // A field the message does not hold reads as empty. The view stays valid until the
    // message's next write (of any field) or its end: a caller that writes first keeps a copy.
    // As::Bytes: a value that is not a byte string (a text handed over by a host that has
    // both) fails as decoding it would fail there.
    virtual std::string_view read(Field field, As as = As::Text) const = 0;
    // The same for a name chosen by outside input, which is not made a field.
    virtual std::string_view read_named(std::string_view name, As as = As::Text) const { return read(Field(name), as); }
    // value may be a view that this message handed out.
    virtual void write(Field field, std::string_view value) = 0;
    // A value whose name comes from outside input, which is not made a field.
    virtual void write_named(std::string_view name, std::string_view value) { write(Field(name), value); }
    // facility * 8 + severity, 0..191
    virtual void set_pri(int pri) = 0;
};

// In-memory message for tests, fuzz targets and benchmarks: values by name in a hash table,
// as the daemon keeps them.
class MemoryMessage final : public Message {
    using Values = std::unordered_map<std::string, std::string, ValueNameHash, std::equal_to<>>;

public:
    MemoryMessage() = default;
    MemoryMessage(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}

    std::string_view read(Field field, As as = As::Text) const override { return read_named(field.name(), as); }
    std::string_view read_named(std::string_view name, As = As::Text) const override {
        auto it = values_.find(name);
        return it == values_.end() ? std::string_view() : std::string_view(it->second);
    }
    void write(Field field, std::string_view value) override { write_named(field.name(), value); }
    void write_named(std::string_view name, std::string_view value) override {
        // A name written before keeps its node: rewriting it allocates nothing.
        auto it = values_.find(name);
        if (it != values_.end())
            it->second.assign(value);
        else
            values_.emplace(std::string(name), std::string(value));
    }
    void set_pri(int pri) override { pri_ = pri; }

    // For tests: by name, without the read's lifetime.
    std::string get(std::string_view name) const {
        auto it = values_.find(name);
        return it == values_.end() ? std::string() : it->second;
    }
    void set(std::string_view name, std::string_view value) { write_named(name, value); }
    int pri() const { return pri_; }
    bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
    const Values& values() const { return values_; }

private:
    Values values_;
    int pri_ = -1;
};

}  // namespace zorva
