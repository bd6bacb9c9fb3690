// The core's only view of a log message: values by name as bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zorva {

class Message {
public:
    virtual ~Message() = default;
    // A name the message does not hold reads as empty.
    virtual std::string get(std::string_view name) const = 0;
    // A value that the reader goes on to decode: one that is not a byte string (a text handed
    // over by a host that has both) fails as decoding it would fail there.
    virtual std::string get_bytes(std::string_view name) const { return get(name); }
    virtual void set(std::string_view name, std::string_view value) = 0;
    // facility * 8 + severity, 0..191
    virtual void set_pri(int pri) = 0;
};

// In-memory message for tests and benchmarks.
class MemoryMessage final : public Message {
public:
    MemoryMessage() = default;
    MemoryMessage(std::initializer_list<std::pair<const std::string, std::string>> values)
        : values_(values) {}

    std::string get(std::string_view name) const override {
        auto it = values_.find(name);
        return it == values_.end() ? std::string() : it->second;
    }
    void set(std::string_view name, std::string_view value) override {
        values_.insert_or_assign(std::string(name), std::string(value));
    }
    void set_pri(int pri) override { pri_ = pri; }

    int pri() const { return pri_; }
    bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
    const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

private:
    std::map<std::string, std::string, std::less<>> values_;
    int pri_ = -1;
};

}  // namespace zorva
