/*
 * Keeps the login history in memory, one JSON entry per user key mapping labels to records, and
 * updates it from two kinds of events: authorization events raise a success or failure counter,
 * and session events record the last entry time and session length. send runs the counting step
 * first, then the session step, and each step changes data_ only under the mutex. Each update
 * reads the user's file first when the start did not load the folder, rotates an expired record,
 * changes the record, trims the entry to the file bound and writes the file, taking the change
 * back when the write is held. Counts made before a held session step are remembered so that the
 * retried event is not counted twice.
 */
#include "destinations/prevlogin/login_history.h"

#include <algorithm>
#include <limits>

#include "preparation/message_params.h"
#include "destinations/prevlogin/history_files.h"
#include "support/diag.h"
#include "support/error.h"
#include "system/account_ids.h"
#include "system/blocking.h"
#include "system/folder_paths.h"
#include "text/json_number.h"
#include "text/json_writer.h"

namespace zorva::prevlogin {

namespace {
// The zorva-audit fields feed process_authorization and the zorva-context fields feed
// process_session.
const Field kAuditMessageId("MSG.zorva-audit.message_id");
const Field kAuditUser("MSG.zorva-audit.user");
const Field kAuditUnixtime("MSG.zorva-audit.unixtime");
const Field kAuditSubj("MSG.zorva-audit.subj");
const Field kAuditPid("MSG.zorva-audit.pid");
const Field kAuditExe("MSG.zorva-audit.exe");
const Field kContextMessageId("MSG.zorva-context.message_id");
const Field kContextUser("MSG.zorva-context.user");
const Field kContextSubj("MSG.zorva-context.subj");
}  // namespace

namespace {

constexpr std::string_view kSendLabel = "ModZorvaPrevloginDestination.send()";
constexpr std::string_view kWriteLabel = "ModZorvaPrevloginDestination.__write_data()";
constexpr std::string_view kLoadLabel = "ModZorvaPrevloginDestination.__load_data()";

// Authentication and authorization ids share one counter per outcome; any other id gives nullptr,
// and the event is not counted.
const char* counter_key(const std::string& id) {
    if (id == "successed_auth" || id == "successed_authorization") return "successed-entries";
    if (id == "failed_auth" || id == "failed_authorization") return "failed-entries";
    return nullptr;
}

// Reads the text as python_int reads a JSON string; a text it cannot read as a whole number throws
// Error.
std::int64_t whole_number(const std::string& text) { return python_int(Json(text)); }

// end - start without overflow, as the interpreter's unbounded integers give it.
std::string difference_text(std::int64_t end, std::int64_t start) {
    // The 128-bit difference holds any two 64-bit values: end INT64_MAX and start INT64_MIN give
    // 2^64-1, which no int64 holds.
    __int128 d = static_cast<__int128>(end) - start;
    bool negative = d < 0;
    // Negating in unsigned 128-bit keeps the most negative difference from overflowing; digits are
    // then inserted at the front, least significant first, so 305 builds "5", "05", "305".
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(d) : static_cast<unsigned __int128>(d);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude);
    return negative ? "-" + digits : digits;
}

// Zero texts are what a session without a known period leaves; they count as unset.
struct ZeroTimes {
    // by_default is epoch zero in kDefaultDateFormat and by_user is epoch zero in the configured
    // format; a stored since-time equal to either counts as unset.
    std::string by_default, by_user;
    bool holds(const Json& value) const { return value == by_default || value == by_user; }
};

void repair_since(Json& record, const std::string& time_text, const std::string& timestamp, const ZeroTimes& zero) {
    Json& since_time = record["since-time"];
    // A since-time that is falsy or equals a zero text is replaced by this event's time;
    // since-timestamp is likewise replaced when falsy or not positive, so "0" or "-5" become the
    // event's timestamp.
    if (!truth(since_time) || zero.holds(since_time)) since_time = time_text;
    Json& since_timestamp = record["since-timestamp"];
    if (!truth(since_timestamp) || python_int(since_timestamp) <= 0) since_timestamp = timestamp;
}

// The user's entry as it stands, to take a held change back.
std::optional<Json> entry_copy(const Json& history, const std::string& user) {
    // A copy, not a reference, because the entry is about to change; nullopt means the user had no
    // entry, and a held write then erases the entry again.
    auto entry = history.find(user);
    if (entry == history.end()) return std::nullopt;
    return *entry;
}

// Returns the member only when it is present and truthy, so an empty text, 0, null or an empty map
// count as unset; a map that is not an object gives nullptr.
const Json* set_member(const Json& map, const std::string& key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it != map.end() && truth(*it) ? &*it : nullptr;
}

}  // namespace

// Reads the settings of the last event in the "" group of "prevlogin"; nullptr when the groups,
// that group or its event-params member are missing or empty.
const Json* prevlogin_event_params(const EventCatalogue& catalogue) {
    const EventGroups* groups = catalogue.get_event_groups("prevlogin");
    if (!groups || groups->empty()) return nullptr;
    const EventList* group = groups->find("");
    if (!group || group->empty()) return nullptr;
    const Json& last = group->back()->settings();
    auto it = last.find("event-params");
    return it == last.end() ? nullptr : &*it;
}

void apply_event_params(LoginHistorySettings& settings, const Json* params) {
    // Recording is on only for truthy params. A truthy value that is not an object is refused with
    // the AttributeError text of a missing 'get'.
    settings.recording = params && truth(*params);
    if (!settings.recording) return;
    if (!params->is_object())
        throw Error(PyError{"AttributeError",
                            {PyArg::native("'" + python_type_of(*params) + "' object has no attribute 'get'")},
                            {}});
    // Only truthy members replace the values already in settings, so a rotation_period of 0 or an
    // empty format changes nothing.
    if (const Json* period = set_member(*params, "rotation_period")) settings.rotation_period = python_int(*period);
    if (const Json* format = set_member(*params, "date_format_python")) settings.date_format = *format;
}

LoginHistory::LoginHistory(LoginHistorySettings settings) : settings_(std::move(settings)) {
    // Loads the folder and then prunes it with check_history. read_at_start_ is true only when the
    // load succeeded and file_path-<user> names exactly the files loaded from files_dir; otherwise
    // each user's file is read before that user's first update.
    bool loaded = load_history_files(settings_.files_dir, data_);
    check_history(data_);
    std::string folder = folder_of(settings_.file_path);
    std::string why;
    if (!loaded)
        why = "no history loaded from prevlogin_files_dir " + repr_native(settings_.files_dir);
    else if (!same_folder(settings_.files_dir, folder))
        why = "prevlogin_files_dir " + repr_native(settings_.files_dir) + " is not the folder of prevlogin_file_path " +
              repr_native(settings_.file_path);
    else if (!names_loaded_files(settings_.file_path))
        why = "prevlogin_file_path " + repr_native(settings_.file_path) + " does not name the files a start reads (" +
              settings_.files_dir + "/" + std::string(kFilePrefix) + "<user>)";
    read_at_start_ = why.empty();
    if (read_at_start_) return;
    print_pair(kLoadLabel, PyError{"ValueError",
                                   {PyArg::native(why + ": each user's file " + settings_.file_path +
                                                  "-<user> is read before its first update, and never replaced "
                                                  "unread")},
                                   {}});
}

// Called under the lock. Done when the start loaded every file or this user's file was read
// already. Absent, Merged and Skipped all mark the user as read; only Fault leaves the user
// unread, so a later event tries the file again.
Delivery LoginHistory::read_before_first_update(const std::string& user) {
    if (read_at_start_ || read_users_.count(user)) return Delivery::Done;
    PyError fault;
    std::string path = settings_.file_path + "-" + user;
    if (read_history_file(path, user, data_, fault) == FileRead::Fault) {
        // Never written over unread: the update waits while time may fix the fault, and is
        // dropped, the file kept as it is, for any other.
        bool waits = time_can_fix(error_number(fault));
        // Only a two-argument error, an errno and its text, gets the note appended to the text.
        if (fault.args.size() == 2)
            fault.args[1].text += waits ? " (the history file cannot be read: its update waits)"
                                        : " (the history file cannot be read: its update is dropped, the file kept)";
        return read_faults_.report(kWriteLabel, fault, Delivery::Dropped);
    }
    read_faults_.clear();
    read_users_.insert(user);
    return Delivery::Done;
}

Json LoginHistory::history() const {
    // Returns a copy taken under the lock, so a caller sees no half-applied update.
    auto held = lock();
    return data_;
}

std::unique_lock<std::mutex> LoginHistory::lock() const { return lock_blocking(mutex_); }

Delivery LoginHistory::send(const Message& msg) {
    if (!settings_.recording) return Delivery::Done;
    // What fails here comes from the message or a stored record, and fails again however
    // often the event is offered: reported and dropped, so that it holds up no other event.
    try {
        std::string counted_event;
        // When the counting step is held, the session step does not run, and the whole event comes
        // back later.
        Delivery counted = process_authorization(msg, counted_event);
        if (counted == Delivery::Held) return Delivery::Held;
        Delivery recorded = process_session(msg);
        // The count was written but the session step is held: its key is remembered so that the
        // retried event, counting again, finds it and is not counted twice.
        if (recorded == Delivery::Held) {
            if (!counted_event.empty()) {
                auto held = lock();
                counted_before_held_.insert(std::move(counted_event));
            }
            return Delivery::Held;
        }
        // Dropped from either step drops the event, but only after both ran, so a dropped count
        // still lets a session be recorded.
        if (counted == Delivery::Dropped || recorded == Delivery::Dropped) return Delivery::Dropped;
    } catch (const Error& e) {
        // Only ordinary errors are reported and dropped; any other Error leaves send.
        if (!e.ordinary()) throw;
        print_pair(kSendLabel, e.value());
        return Delivery::Dropped;
    }
    return Delivery::Done;
}

namespace {

// The record's since-timestamp; unset or unreadable ones count as the oldest.
std::int64_t since_of(const Json& record) {
    // INT64_MIN for an unset or unreadable since-timestamp makes such a record the first one
    // bounded_text drops.
    const Json* since = set_member(record, "since-timestamp");
    if (!since) return std::numeric_limits<std::int64_t>::min();
    try {
        return python_int(*since);
    } catch (const Error&) {
        return std::numeric_limits<std::int64_t>::min();
    }
}

// A record as a report shows it: real ones whole, a bloated one cut.
std::string shown_record(const Json& record) {
    // A record whose text is longer than 400 characters is cut there and ends with "..." in the
    // report.
    constexpr std::size_t kShown = 400;
    std::string text;
    try {
        text = dump_json(record);
    } catch (const Error&) {
        return "(a record that cannot be shown)";
    }
    if (text.size() > kShown) text = text.substr(0, kShown) + "...";
    return text;
}

}  // namespace

std::optional<std::string> LoginHistory::bounded_text(const std::string& user, const std::string& subj,
                                                      std::optional<PyError>& dropped) {
    // Dumps the entry, then erases the label with the smallest since-timestamp, other than subj,
    // until the estimated size fits. It dumps again and repeats until a pass drops nothing.
    // Example: a 33000-byte text whose oldest member takes 300 bytes comes to an estimate of
    // 32700, within 32768, so it is dumped again and checked.
    Json& entry = data_[user];
    std::string first;
    std::size_t count = 0;
    std::string text;
    for (;;) {
        std::size_t size;
        try {
            text = history_file_text(user, entry);
            // Labels go oldest first until the rest fits; the label just changed stays (alone
            // over the bound, it came from an edited file, which the next start refuses).
            size = text.size();
            // The std::min keeps the unsigned size from wrapping below zero when an estimate
            // passes it.
            while (size > kMaxHistoryFileSize && entry.is_object()) {
                auto oldest = entry.end();
                for (auto it = entry.begin(); it != entry.end(); ++it)
                    if (it.key() != subj && (oldest == entry.end() || since_of(*it) < since_of(*oldest))) oldest = it;
                // Only subj is left, so it stays even over the bound.
                if (oldest == entry.end()) break;
                // The member as the file holds it, with its separator.
                size -= std::min(size, dump_json(Json(oldest.key())).size() + dump_json(*oldest).size() + 4);
                // Only the first dropped label is described; later ones are only counted.
                if (count++ == 0) first = "the oldest label " + repr_text(oldest.key()) + " " + shown_record(*oldest);
                entry.erase(oldest);
            }
        } catch (const Error& e) {
            print_pair(kWriteLabel, e.value());
            return std::nullopt;
        }
        if (size == text.size()) break;
    }
    // The drop notice is built here but printed by write_or_take_back only when the write is not
    // held, since a held write restores the entry.
    if (count)
        dropped = PyError{"ValueError",
                          {PyArg::native("history file " + settings_.file_path + "-" + user + " would pass " +
                                         std::to_string(kMaxHistoryFileSize) + " bytes: dropped " + first +
                                         (count > 1 ? " and " + std::to_string(count - 1) + " more labels"
                                                    : std::string()))},
                          {}};
    return text;
}

Delivery LoginHistory::write_or_take_back(const std::string& user, const std::string& subj, Owner owner,
                                          std::optional<Json> before) {
    std::optional<PyError> dropped;
    std::optional<std::string> text = bounded_text(user, subj, dropped);
    if (!text) return Delivery::Dropped;
    Delivery written = write_history_file(settings_.file_path, user, owner.uid, *text, write_faults_);
    // Held puts back the entry as it was before the event, or removes it when there was none, so
    // the retry starts from the same data; Done and Dropped keep the change in memory.
    if (written == Delivery::Held) {
        if (before)
            data_[user] = std::move(*before);
        else
            data_.erase(user);
    } else if (dropped) {
        print_pair(kWriteLabel, *dropped);
    }
    return written;
}

// No account can carry such a name: like a name without an account, it is not this
// destination's, and any user can make one at will (a failed login), so it is told at most once
// a minute and never dropped, which would pause the destination a second each time.
bool LoginHistory::refused(const std::string& user) {
    // A name holding "/" or NUL gives true, and callers return Done, so the event passes without a
    // count or a file.
    if (usable_user_key(user)) return false;
    // admit() gives a value only when a report is due; that value is the number of events not
    // reported since the last report.
    if (auto held_back = unusable_names_.admit()) {
        std::string text = "user name names no file: " + repr_text(user);
        if (*held_back)
            text += " (and " + std::to_string(*held_back) + " more events of such names since the last report)";
        print_pair(kSendLabel, PyError{"ValueError", {PyArg::native(text)}, {}});
    }
    return true;
}

std::optional<LoginHistory::Owner> LoginHistory::owner_of(const std::string& user, const std::string& domain,
                                                          Unknown unknown) {
    // Looks up user@domain, or the bare user without a domain. The Owner's uid is the account the
    // file is handed to; a nullopt uid lets the written file keep the owner and mode of the file
    // it replaces.
    std::string name = owner_name(user, domain);
    int failure = 0;
    std::optional<std::uint32_t> uid = find_user_id(name, failure);
    if (uid && !domain.empty()) {
        // Another account of the bare name owns the file by its name: any user's failed login
        // as user@domain must not hand it the history of user.
        std::optional<std::uint32_t> own = find_user_id(user);
        // The bare name's account has a different uid, so that account, not user@domain, keeps the
        // file.
        if (own && *own != *uid) {
            if (auto held_back = clashing_accounts_.admit()) {
                std::string text = "history file " + settings_.file_path + "-" + user + " stays with the account " +
                                   repr_text(user) + " (uid " + std::to_string(*own) + "), not given to " +
                                   repr_text(name) + " (uid " + std::to_string(*uid) + ")";
                if (*held_back)
                    text += " (and " + std::to_string(*held_back) + " more such events since the last report)";
                print_pair(kWriteLabel, PyError{"ValueError", {PyArg::native(text)}, {}});
            }
            return Owner{own};
        }
    }
    if (uid) return Owner{uid};
    // A nonzero failure means the look-up itself failed, not that no account exists.
    if (failure) {
        // The account database did not answer: a fault of the host, whoever logged in.
        if (auto held_back = failed_lookups_.admit()) {
            PyError failed = PyError::os(failure, "OSError");
            failed.args[1].text += ": getpwnam(" + repr_text(name) + ") failed, the event is not counted";
            if (*held_back)
                failed.args[1].text += " (and " + std::to_string(*held_back) +
                                       " more events whose account look-up failed since the last report)";
            print_pair(kWriteLabel, failed);
        }
    } else if (unknown == Unknown::HostFault) {
        if (auto held_back = missing_accounts_.admit()) {
            PyError missing = unknown_name("getpwnam", name);
            missing.args[0].text += " (a successful login or a session of a name without an account, not counted";
            if (*held_back)
                missing.args[0].text += "; and " + std::to_string(*held_back) + " more such events since the last report";
            missing.args[0].text += ")";
            print_pair(kWriteLabel, missing);
        }
    } else if (auto held_back = unknown_names_.admit()) {
        PyError unknown_user = unknown_name("getpwnam", name);
        if (*held_back)
            unknown_user.args[0].text += " (and " + std::to_string(*held_back) +
                                         " more failed logins of names without an account since the last report)";
        print_pair(kWriteLabel, unknown_user);
    }
    // Every failed login with a made-up name would otherwise add an entry and a file for
    // good. A name that has an entry already (its file was loaded) keeps being counted.
    auto held = lock();
    if (data_.contains(user)) return Owner{std::nullopt};
    return std::nullopt;
}

Delivery LoginHistory::process_authorization(const Message& msg, std::string& counted_event) {
    auto id = read_text(msg, kAuditMessageId);
    auto user_text = read_text(msg, kAuditUser);
    auto timestamp = read_text(msg, kAuditUnixtime);
    auto subj = read_text(msg, kAuditSubj);
    // Any missing or non-UTF-8 field means this is no authorization for this history: Done, and
    // nothing is counted.
    if (!id || !user_text || !timestamp || !subj) return Delivery::Done;
    EventUser who = split_user(*user_text);
    const char* key = counter_key(*id);
    // An empty user, as "@dom" gives, or an id other than the four counted ones is passed over.
    if (who.user.empty() || !key) return Delivery::Done;
    if (refused(who.user)) return Delivery::Done;
    // A failed login under any name is any user's to make; a successful one is not.
    auto owner = owner_of(who.user, who.domain,
                          std::string_view(key) == "failed-entries" ? Unknown::UsersCause : Unknown::HostFault);
    if (!owner) return Delivery::Done;
    // The data step sets counted_event only when this event's count stands, either made now or
    // already made before a held session step.
    Delivery done = process_authorization_data(key, who.user, *timestamp, label_of(*subj), *owner, counted_event);
    // Its session's end finds it here, however much is logged before that end.
    if (done != Delivery::Held && !counted_event.empty() && std::string_view(key) == "successed-entries") {
        auto pid = read_text(msg, kAuditPid);
        auto exe = read_text(msg, kAuditExe);
        // Only successful logins whose count stands are remembered in seen_logins_, by pid, exe,
        // user text and timestamp.
        if (pid && exe) seen_logins_.add(*pid, *exe, *user_text, *timestamp);
    }
    return done;
}

namespace {

// One more than a stored count, as Python's unbounded int gives it: a file edited to hold the
// largest 64-bit count must not make the addition overflow.
std::string counted_once_more(std::int64_t count) {
    // For a count of 0 or more the unsigned sum cannot overflow: INT64_MAX gives
    // "9223372036854775808". A negative count plus one always fits.
    if (count >= 0) return std::to_string(static_cast<std::uint64_t>(count) + 1);
    return std::to_string(count + 1);
}

}  // namespace

Delivery LoginHistory::process_authorization_data(const std::string& key, const std::string& user,
                                                  const std::string& timestamp, const std::string& subj, Owner owner,
                                                  std::string& counted_event) {
    // Rendering and parsing run before the lock is taken, so a bad timestamp throws Error before
    // any state changes.
    std::string formatted_time = render_time(timestamp, settings_.date_format);
    // A fraction would be stored as since-timestamp and fail every later rotation of the
    // record: it fails this event instead, before anything changes.
    whole_number(timestamp);
    ZeroTimes zero{render_epoch(kDefaultDateFormat), render_epoch(settings_.date_format)};

    auto held = lock();
    // The event's identity in counted_before_held_ is its key, user, label and timestamp joined by
    // newlines.
    std::string event = std::string(key) + '\n' + user + '\n' + subj + '\n' + timestamp;
    // An event counted before its session step was held is not counted again. Its key is handed
    // back as counted_event, so another hold stores it once more.
    if (auto counted = counted_before_held_.find(event); counted != counted_before_held_.end()) {
        counted_before_held_.erase(counted);
        counted_event = std::move(event);  // still counted, should the session step be held again
        return Delivery::Done;
    }
    if (Delivery read = read_before_first_update(user); read != Delivery::Done) return read;
    std::optional<Json> before = entry_copy(data_, user);
    // Rotation may erase an expired record first; the event then starts a new record with a count
    // of "1".
    rotate(user, timestamp, subj);
    if (Json* record = existing_record(user, subj)) {
        Json& counter = (*record)[key];
        // Counters are stored as texts: "41" becomes "42", and a falsy counter starts at "1".
        std::string counted = truth(counter) ? counted_once_more(python_int(counter)) : "1";
        counter = counted;
        repair_since(*record, formatted_time, timestamp, zero);
    } else {
        add_record(user, subj, Json{{key, "1"}, {"since-time", formatted_time}, {"since-timestamp", timestamp}});
    }
    Delivery written = write_or_take_back(user, subj, owner, std::move(before));
    // counted_event is left empty when the write is held, because the held write took the count
    // back.
    if (written != Delivery::Held) counted_event = std::move(event);
    return written;
}

// nullptr when the user has no truthy entry, or the label's record is missing or falsy, so an
// empty record is replaced whole.
Json* LoginHistory::existing_record(const std::string& user, const std::string& subj) {
    auto entry = data_.find(user);
    if (entry == data_.end() || !truth(*entry)) return nullptr;
    auto record = entry->find(subj);
    return record != entry->end() && truth(*record) ? &*record : nullptr;
}

// A missing or falsy entry, such as null or {}, is replaced by a new object holding only this
// label.
void LoginHistory::add_record(const std::string& user, const std::string& subj, Json record) {
    auto entry = data_.find(user);
    if (entry != data_.end() && truth(*entry))
        (*entry)[subj] = std::move(record);
    else
        data_[user] = Json{{subj, std::move(record)}};
}

// Erases the label's record when the event is more than rotation_period seconds past its
// since-timestamp. With since 1000 and a period of 86400, timestamp 90000 gives 89000 and erases
// it. An entry left empty is erased too, and 128-bit arithmetic keeps extreme stored values from
// overflowing.
void LoginHistory::rotate(const std::string& user, const std::string& timestamp, const std::string& subj) {
    auto entry = data_.find(user);
    if (entry == data_.end() || !truth(*entry) || !entry->is_object()) return;
    auto record = entry->find(subj);
    if (record == entry->end() || !truth(*record)) return;
    const Json* since = set_member(*record, "since-timestamp");
    if (!since) return;
    __int128 elapsed = static_cast<__int128>(whole_number(timestamp)) - python_int(*since);
    if (elapsed > settings_.rotation_period) entry->erase(subj);
    if (entry->empty()) data_.erase(user);
}

Delivery LoginHistory::process_session(const Message& msg) {
    auto id = read_text(msg, kContextMessageId);
    auto user_text = read_text(msg, kContextUser);
    auto subj = read_text(msg, kContextSubj);
    if (!id || !user_text || !subj) return Delivery::Done;
    EventUser who = split_user(*user_text);
    // Only "user_session" context events with a non-empty user are recorded.
    if (who.user.empty() || *id != "user_session") return Delivery::Done;
    if (refused(who.user)) return Delivery::Done;
    auto owner = owner_of(who.user, who.domain, Unknown::HostFault);
    if (!owner) return Delivery::Done;
    // The period's start and end come from find_session_period, which is given the configured
    // event logs and the logins that process_authorization remembered.
    SessionPeriod period = find_session_period(msg, settings_.events_logs, &seen_logins_, &unreadable_logins_);
    return process_session_data(who.user, period.start, period.end, label_of(*subj), *owner);
}

Delivery LoginHistory::process_session_data(const std::string& user, const std::string& start,
                                            const std::string& end, const std::string& subj, Owner owner) {
    // All conversions run before the lock, so a bad start or end throws before any change. An end
    // of 1700 with a start of 1000 gives the duration "700".
    std::string last_entry = render_time(start, settings_.date_format);
    std::int64_t end_value = whole_number(end);
    std::string duration = difference_text(end_value, whole_number(start));
    ZeroTimes zero{render_epoch(kDefaultDateFormat), render_epoch(settings_.date_format)};

    auto held = lock();
    if (Delivery read = read_before_first_update(user); read != Delivery::Done) return read;
    std::optional<Json> before = entry_copy(data_, user);
    rotate(user, start, subj);
    if (Json* record = existing_record(user, subj)) {
        repair_since(*record, last_entry, start, zero);
        // The last-entry fields only move forward: with 2000 recorded, a start of 1500 leaves them
        // as they are, though the since fields are still repaired.
        const Json* recorded = set_member(*record, "last-entry-timestamp");
        if (!recorded || python_int(*recorded) < whole_number(start)) {
            (*record)["last-entry"] = last_entry;
            (*record)["last-entry-timestamp"] = start;
            (*record)["last-session-duration"] = duration;
        }
    } else {
        // A new record takes both its since and last-entry fields from this session's start.
        add_record(user, subj,
                   Json{{"since-time", last_entry},
                        {"since-timestamp", start},
                        {"last-entry", last_entry},
                        {"last-entry-timestamp", start},
                        {"last-session-duration", duration}});
    }
    // The same write path as a count: trimmed to the bound, written, and taken back when held.
    return write_or_take_back(user, subj, owner, std::move(before));
}

}  // namespace zorva::prevlogin
