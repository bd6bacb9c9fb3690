#include "destinations/redelivery.h"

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

}  // namespace

std::optional<RecentKeys::Key> redelivery_key(const Message& msg) {
    thread_local std::string text;
    try {
        std::optional<std::string_view> head = audit_record_head(msg.read(kMessage, As::Bytes));
        if (!head) head = audit_record_head(msg.read(kRecord, As::Bytes));
        if (!head) return std::nullopt;
        // Copied before the next read, which may end the view.
        text.assign(*head).push_back('\0');
        text.append(msg.read(kAuditEvent, As::Bytes)).push_back('\0');
        text.append(msg.read(kContextEvent, As::Bytes));
    } catch (const Error& e) {
        if (!e.ordinary()) throw;
        return std::nullopt;
    }
    // Two unrelated hashes of texts written by the kernel, auditd and the settings.
    return RecentKeys::Key{ValueNameHash{}(text), TextHash{}(text)};
}

Delivery RecentDeliveries::once(const std::optional<RecentKeys::Key>& key, const std::function<Delivery()>& send) {
    if (key && written(*key)) return Delivery::Done;
    Delivery outcome = send();
    if (key && outcome == Delivery::Done) remember(*key);
    return outcome;
}

RecentDeliveries::RecentDeliveries(const std::string& folder, std::string_view name, std::size_t capacity)
    : keys_(capacity) {
    file_ = DeliveredFile::open(folder, name, keys_);
}

bool RecentDeliveries::kept() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return file_ != nullptr;
}

bool RecentDeliveries::written(const RecentKeys::Key& key) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return keys_.contains(key);
}

void RecentDeliveries::remember(const RecentKeys::Key& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (keys_.contains(key)) return;
    keys_.insert(key);
    // A file that failed once is left: the keys go on in memory.
    if (file_ && !file_->add(key, keys_)) file_.reset();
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
