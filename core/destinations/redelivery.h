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
//
// However many events are read again, memory and the file stay bounded: the exact keys of the
// last kRemembered events, and below them each node's floor (stamp_floors.h), raised by the
// record ids of the keys let go. The record id orders a node's events (its serial within a run
// of the node, its time across runs); an event counts as written when its key is among the last
// ones, or its id is at or below its node's floor. That is sound while no event is delivered
// kRemembered keys or more after a later event of its node: the kernel interleaves the records
// of concurrent events by up to about 8,000 records, and a program run comes out when its last
// record is read, with the stamp of its first; a record makes a key or two (its audit and its
// context event).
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
#include "support/stamp_floors.h"

namespace zorva {

// The pair that carries the record's opening where MESSAGE no longer does (the bus branch
// rewrites MESSAGE into the events log line).
inline constexpr std::string_view kRecordPair = ".zorva.record";

// The message's key: the opening of the audit record in MESSAGE, else in the pair
// kRecordPair, with its event (the audit or the context family's message_id), and the record
// id's stamp (unknown when its numbers are out of range); nullopt for a message that holds no
// record id, or that cannot be read.
std::optional<RecentKeys::Entry> redelivery_key(const Message& msg);

// The stamp of a record's opening as audit_record_head() gives it: its node's name hashed
// (none is a node of its own), seconds and milliseconds as one time, and the serial.
Stamp record_stamp(std::string_view head);

// What a destination wrote: the keys of the last kRemembered events, and the floors their
// stamps raised as they were let go. A key is remembered only once its message was written,
// so a held or failed message offered again is no repeat. With a file, each key remembered is
// appended to it too.
class RecentDeliveries {
public:
    // Eight times the disorder measured under load, and far above syslog-ng's own bound on
    // what waits for a destination (log-fifo-size, 10000 by default), within which the lines
    // of a reload come again.
    static constexpr std::size_t kRemembered = 65536;

    explicit RecentDeliveries(std::size_t capacity = kRemembered) : keys_(capacity) {}
    // Loads the keys of the destination `name` kept in `folder` and keeps each new one there;
    // in memory only when that file cannot be used (said on the daemon's output).
    RecentDeliveries(const std::string& folder, std::string_view name, std::size_t capacity = kRemembered);

    // Done without calling `send` when the key was written; otherwise what `send` answers,
    // and the key is remembered when that is Done. Without a key, `send` alone.
    Delivery once(const std::optional<RecentKeys::Entry>& key, const std::function<Delivery()>& send);

    bool written(const RecentKeys::Entry& key) const;
    void remember(const RecentKeys::Entry& key);
    // The exact keys' bytes; the floors take at most StampFloors::kNodes nodes besides.
    std::size_t bytes() const { return keys_.bytes(); }
    // Whether the keys are kept in a file.
    bool kept() const;

private:
    mutable std::mutex mutex_;
    RecentKeys keys_;
    StampFloors floors_;
    std::unique_ptr<DeliveredFile> file_;  // none: memory only
};

// The one of a persist-name, the same for the whole process, kept in state_folder().
RecentDeliveries& recent_deliveries(std::string_view persist_name);

}  // namespace zorva
