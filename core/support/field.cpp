/*
 * Interns names in one process-wide table that maps each name to a stable Entry with a sequential
 * id. A Field holds a pointer to its entry, so equality is a pointer comparison. Entries live in a
 * deque, whose appends never move existing elements. by_name keys are views of the entries' own
 * strings.
 */
#include "support/field.h"

#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "support/text_hash.h"

namespace zorva {

namespace {

struct Table {
    std::mutex lock;
    std::deque<Field::Entry> entries;  // never move: fields point at them
    // The keys view strings owned by the entries, which stay valid because entries are never moved
    // or removed.
    std::unordered_map<std::string_view, const Field::Entry*, TextHash> by_name;

    const Field::Entry* empty;

    // The empty name is added first and so gets id 0.
    Table() : empty(add("")) {}
    const Field::Entry* add(std::string_view name) {
        // The id equals the count before the insertion, so ids run 0, 1, 2, ... in order of first
        // interning.
        Field::Entry& e = entries.emplace_back(Field::Entry{static_cast<std::uint32_t>(entries.size()), std::string(name)});
        by_name.emplace(e.name, &e);
        return &e;
    }
    const Field::Entry* intern(std::string_view name) {
        // Find and add happen under one lock, so two threads interning the same new name get a
        // single entry.
        std::lock_guard<std::mutex> held(lock);
        auto it = by_name.find(name);
        return it != by_name.end() ? it->second : add(name);
    }
};

Table& table() {
    // Never destroyed: fields of static objects may outlive any order of destruction.
    static Table* const t = new Table;
    return *t;
}

}  // namespace

// Field() and Field("") share one entry, since the constructor also registers "" in by_name.
Field::Field() : entry_(table().empty) {}

Field::Field(std::string_view name) : entry_(table().intern(name)) {}

}  // namespace zorva
