// Event preparation: the event pairs, the process title, the priority and the unique
// identifier of a message whose catalogue event is known, then the identity steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/json.h"
#include "support/message.h"
#include "preparation/message_params.h"
#include "support/runtime.h"

namespace zorva {

// Facility name to code (24 entries) and severity name to code (12 entries), in the order
// the service class defines them.
const std::vector<std::pair<std::string, int>>& syslog_facilities();
const std::vector<std::pair<std::string, int>>& syslog_priorities();

// "MSG.zorva-<type>." or "MSG.zorva-syslog." for a type that is false by truth. Under 2.7
// a type with a character outside ASCII throws Error(UnicodeEncodeError).
std::string event_prefix(const Json& type, Generation g = generation());
// The same into a buffer the caller keeps.
void event_prefix(std::string& out, const Json& type, Generation g = generation());

// Writes a constant as a message value: texts as they are; any other kind throws
// Error(ValueError), as the log message refuses it.
void write_constant(Message& msg, Field name, const Json& value);

// A catalogue event's preparation read from its parameters once, so that preparing a message
// walks no settings and builds no names: the pairs' fields already joined with the prefix,
// the constants (their texts in one block), the copied pairs that are on, the priority codes
// and the identity steps' fields. It makes the same writes, in the same order, as the
// parameters themselves. Parameters whose reading raises at some step (a map that is not one,
// a constant that is not a text) get no plan and keep the general path.
class PreparationPlan {
public:
    explicit PreparationPlan(const MessageParams& params);
    PreparationPlan(const PreparationPlan&) = delete;
    PreparationPlan& operator=(const PreparationPlan&) = delete;

    // false when the parameters hold something the plan does not model.
    bool usable() const { return usable_; }
    // usable, and reading under g raises nothing (2.7 refuses a type or a sudo key outside ASCII).
    bool serves(Generation g) const { return usable_ && (g == Generation::Py3 || serves_py2_); }
    // The truth of the event's message-params: whether the event is prepared at all.
    bool has_pairs() const { return has_pairs_; }

    // Runs the whole preparation; only for a plan that serves the current generation.
    void run(Message& msg) const;

private:
    // A text of the block.
    struct Span {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
    };
    enum class PairKind : std::uint8_t { Constant, Copy, CopyDecoded, CopyNoName };
    struct Pair {
        Field name;
        Field key;   // the copied value's field
        Span value;  // a constant's value
        PairKind kind;
    };
    // A field the step reads, when the step (or part) is on.
    struct Key {
        bool on = false;
        Field name;
    };

    std::string_view text(Span s) const {
        return std::string_view(reinterpret_cast<const char*>(block_.get()) + texts_at_ + s.at, s.size);
    }
    const Pair* pairs() const { return reinterpret_cast<const Pair*>(block_.get()); }
    void build(const MessageParams& params, std::string& texts, std::vector<Pair>& pairs);

    // The pairs, then the constants' values back to back: one block.
    std::unique_ptr<std::byte[]> block_;
    std::size_t texts_at_ = 0;
    std::size_t pair_count_ = 0;
    std::size_t constants_ = 0;
    // -1: taken from the message
    std::int8_t facility_ = -1;
    std::int8_t severity_ = -1;
    // false when the event's names are not hashable: the priority step then does nothing.
    bool priority_ = true;
    bool usable_ = false;
    bool serves_py2_ = true;
    bool has_pairs_ = false;
    bool account_type_ = false;
    Field unique_id_pair_;
    Key sudo_key_, user_key_, group_key_, account_id_key_, account_name_key_;
    Field sudo_pair_, user_pair_, group_pair_, account_type_pair_;
};

// Whole steps, in this order: prefix, constant pairs, process title, copied pairs,
// priority, unique identifier, sudo flag, user, group, account type. Errors that a step
// does not catch leave as Error, with the pairs of the earlier steps written. Parameters
// that carry a plan serving the current generation run the plan.
void prepare_event(Message& msg, const MessageParams& params);

// ".auditd.proctitle" with its tabs turned into blanks; nothing for an empty value.
void prepare_proctitle(Message& msg);
// facility * 8 + severity from the event's names, else the message's own FACILITY and
// PRIORITY, else 1 and 5. Never throws; on any failure the priority stays as it was.
void prepare_priority(Message& msg, const MessageParams& params) noexcept;
// Writes "<prefix>unique_id" = "<epoch seconds, 3 decimals>:<counter>" and advances the
// counter; one atomic step, so concurrent events never share a counter value.
void prepare_unique_id(Message& msg, std::string_view prefix);

// Even-length hexadecimal text to bytes, NUL bytes as blanks, then strict UTF-8;
// nullopt when any of that fails.
std::optional<std::string> hex_decode(std::string_view text, Generation g = generation());
// The same into out, which keeps its storage between calls; false when any of that fails.
bool hex_decode(std::string& out, std::string_view text, Generation g = generation());

// The next counter value a unique identifier will carry (0 for the first event).
std::uint64_t message_counter();

}  // namespace zorva
