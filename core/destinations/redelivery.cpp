#include "destinations/redelivery.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "classification/audit_parser.h"
#include "support/error.h"
#include "support/text_hash.h"

namespace zorva {

namespace {

const Field kMessage("MESSAGE");
const Field kRecord(kRecordPair);
const Field kAuditEvent("MSG.zorva-audit.message_id");
const Field kContextEvent("MSG.zorva-context.message_id");
const Field kRunReport(kRunReportPair);

}  // namespace

namespace {

// The number of plain decimal digits, when at most `most` of them; nullopt otherwise.
std::optional<std::uint64_t> number(std::string_view digits, std::size_t most) {
    if (digits.empty() || digits.size() > most) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

Stamp record_stamp(std::string_view head) {
    Stamp stamp;
    std::string_view node;
    if (head.substr(0, 5) == "node=") node = head.substr(5, head.find(' ') - 5);
    stamp.node = TextHash{}(node);
    std::size_t open = head.rfind('(');
    if (open == std::string_view::npos || head.empty() || head.back() != ')') return stamp;
    std::string_view id = head.substr(open + 1, head.size() - open - 2);
    std::size_t dot = id.find('.'), colon = id.find(':');
    if (dot == std::string_view::npos || colon == std::string_view::npos || colon < dot) return stamp;
    // auditd writes the milliseconds in three digits; seconds of up to 15 digits keep the time
    // in milliseconds below the unknown one.
    auto seconds = number(id.substr(0, dot), 15);
    auto millis = number(id.substr(dot + 1, colon - dot - 1), 3);
    auto serial = number(id.substr(colon + 1), 19);
    if (!seconds || !millis || !serial || id.substr(dot + 1, colon - dot - 1).size() != 3) return stamp;
    stamp.time = *seconds * 1000 + *millis;
    stamp.serial = *serial;
    return stamp;
}

std::optional<RecentKeys::Entry> redelivery_key(const Message& msg) {
    thread_local std::string text;
    Stamp stamp;
    try {
        std::optional<std::string_view> head = audit_record_head(msg.read(kMessage, As::Bytes));
        if (!head) head = audit_record_head(msg.read(kRecord, As::Bytes));
        if (!head) return std::nullopt;
        stamp = record_stamp(*head);
        // Copied before the next read, which may end the view.
        text.assign(*head).push_back('\0');
        text.append(msg.read(kAuditEvent, As::Bytes)).push_back('\0');
        text.append(msg.read(kContextEvent, As::Bytes));
        // A run of several records comes out late, behind events of later stamps: its own
        // stamp may already lie below the floor that those raised.
        std::string_view run = msg.read(kRunReport, As::Bytes);
        if (!run.empty()) stamp = Stamp{stamp.node};
        if (run == kRunReportLost) text.append(1, '\0').append(run);
    } catch (const Error& e) {
        if (!e.ordinary()) throw;
        return std::nullopt;
    }
    // Two unrelated hashes of texts written by the kernel, auditd and the settings.
    return RecentKeys::Entry{RecentKeys::Key{ValueNameHash{}(text), TextHash{}(text)}, stamp};
}

Delivery RecentDeliveries::once(const std::optional<RecentKeys::Entry>& key, const std::function<Delivery()>& send) {
    if (key && written(*key)) return Delivery::Done;
    Delivery outcome = send();
    if (key && outcome == Delivery::Done) remember(*key);
    return outcome;
}

RecentDeliveries::RecentDeliveries(const std::string& folder, std::string_view name, std::size_t capacity)
    : keys_(capacity) {
    file_ = DeliveredFile::open(folder, name, keys_, floors_);
}

bool RecentDeliveries::kept() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return file_ != nullptr;
}

bool RecentDeliveries::written(const RecentKeys::Entry& key) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return keys_.contains(key.key) || floors_.below(key.stamp);
}

void RecentDeliveries::remember(const RecentKeys::Entry& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (keys_.contains(key.key)) return;
    floors_.written(key.stamp);
    if (auto gone = keys_.insert(key)) floors_.raise(gone->stamp);
    // A file that failed once is left: the keys go on in memory.
    if (file_ && !file_->add(key, keys_, floors_)) file_.reset();
}

RecentDeliveries& recent_deliveries(std::string_view persist_name) {
    // Never freed: a destination's driver may still send while the process ends. One entry per
    // persist-name of the configurations the process has run.
    static auto* mutex = new std::mutex;
    static auto* all = new std::map<std::string, std::unique_ptr<RecentDeliveries>, std::less<>>;
    std::lock_guard<std::mutex> hold(*mutex);
    auto it = all->find(persist_name);
    if (it == all->end()) it = all->emplace(std::string(persist_name), std::make_unique<RecentDeliveries>(state_folder(), persist_name)).first;
    return *it->second;
}

}  // namespace zorva
