// A message value's name, made a field once where what uses it is built (a filter, a plan, a
// reader): an id into one process-wide table, so that the per-record path never hashes or
// compares a name. Ids run from 0 (the empty name) upwards and are never reused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorva {

class Field {
public:
    // The empty name.
    Field();
    // Interns the name: the first call for a name takes the table's lock, and a name stays in
    // the table for the process's life. Names come from settings and the readers' own tables;
    // a name chosen by outside input is written by name instead (Message::write_named).
    explicit Field(std::string_view name);

    std::uint32_t id() const { return entry_->id; }
    std::string_view name() const { return entry_->name; }
    bool operator==(const Field& other) const { return entry_ == other.entry_; }

    struct Entry {
        std::uint32_t id;
        std::string name;
    };

private:
    const Entry* entry_;
};

}  // namespace zorva
