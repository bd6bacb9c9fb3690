// What a destination wrote of the audit records, so that an event syslog-ng delivers again
// is written once. syslog-ng's file source reads again, at each reload, the lines still in
// flight under flow control, and a reload makes every driver anew: so what was written is
// remembered for the process, by the destination's persist-name, not by the driver. A start
// may read a file source again from its beginning (delivered_file.h): what was written is
// kept in a file too, and read back at the process's first use of the persist-name.
//
// An audit record names itself (its id and type, where auditd writes them), and a message
// carries one event of it: the key is the two. A message without a record id (any other
// family's) has no key and is passed as it comes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "destinations/delivered_file.h"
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
// With a file, each key remembered is appended to it too.
class RecentDeliveries {
public:
    // syslog-ng's own bound on what waits for a destination (log-fifo-size, 10000 by
    // default): a repeat comes within it.
    static constexpr std::size_t kRemembered = 10000;

    explicit RecentDeliveries(std::size_t capacity = kRemembered) : keys_(capacity) {}
    // Loads the keys of the destination `name` kept in `folder` and keeps each new one there;
    // in memory only when that file cannot be used (said on the daemon's output).
    RecentDeliveries(const std::string& folder, std::string_view name, std::size_t capacity = kRemembered);

    // Done without calling `send` when the key was written; otherwise what `send` answers,
    // and the key is remembered when that is Done. Without a key, `send` alone.
    Delivery once(const std::optional<RecentKeys::Key>& key, const std::function<Delivery()>& send);

    bool written(const RecentKeys::Key& key) const;
    void remember(const RecentKeys::Key& key);
    std::size_t bytes() const { return keys_.bytes(); }
    // Whether the keys are kept in a file.
    bool kept() const;

private:
    mutable std::mutex mutex_;
    RecentKeys keys_;
    std::unique_ptr<DeliveredFile> file_;  // none: memory only
};

// The one of a persist-name, the same for the whole process, kept in state_folder().
RecentDeliveries& recent_deliveries(std::string_view persist_name);

}  // namespace zorva
