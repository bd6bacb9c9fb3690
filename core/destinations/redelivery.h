// What a destination wrote of the audit records, so that an event syslog-ng delivers again
// is written once. syslog-ng's file source reads again, at each reload, the lines still in
// flight under flow control, and a reload makes every driver anew: so what was written is
// remembered for the process, by the destination's persist-name, not by the driver.
//
// An audit record names itself (its id and type, where auditd writes them), and a message
// carries one event of it: the key is the two. A message without a record id (any other
// family's) has no key and is passed as it comes.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "destinations/delivery.h"
#include "support/message.h"
#include "support/recent_keys.h"

namespace zorva {

// The pair that carries the record's opening where MESSAGE no longer does (the bus branch
// rewrites MESSAGE into the events log line).
inline constexpr std::string_view kRecordPair = ".zorva.record";

// The message's key: the opening of the audit record in MESSAGE, else in the pair
// kRecordPair, with its event (the audit or the context family's message_id); nullopt for a
// message that holds no record id, or that cannot be read.
std::optional<RecentKeys::Key> redelivery_key(const Message& msg);

// The keys of the last kRemembered events a destination wrote. A key is remembered only
// once its message was written, so a held or failed message offered again is no repeat.
class RecentDeliveries {
public:
    // syslog-ng's own bound on what waits for a destination (log-fifo-size, 10000 by
    // default): a repeat comes within it.
    static constexpr std::size_t kRemembered = 10000;

    explicit RecentDeliveries(std::size_t capacity = kRemembered) : keys_(capacity) {}

    // Done without calling `send` when the key was written; otherwise what `send` answers,
    // and the key is remembered when that is Done. Without a key, `send` alone.
    Delivery once(const std::optional<RecentKeys::Key>& key, const std::function<Delivery()>& send);

    bool written(const RecentKeys::Key& key) const;
    void remember(const RecentKeys::Key& key);
    std::size_t bytes() const { return keys_.bytes(); }

private:
    mutable std::mutex mutex_;
    RecentKeys keys_;
};

// The one of a persist-name, the same for the whole process.
RecentDeliveries& recent_deliveries(std::string_view persist_name);

}  // namespace zorva
