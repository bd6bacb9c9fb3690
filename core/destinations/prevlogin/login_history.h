// The login history destination: per user key and mandatory-access label, the counts of
// successful and failed authorizations since a time, and the start and length of the last
// session, kept in memory and in one file per user (destinations/prevlogin/history_files.h).
// One instance serves the process; every thread of the daemon sends through it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "catalogue/event_catalogue.h"
#include "destinations/delivery.h"
#include "destinations/prevlogin/event_values.h"
#include "destinations/prevlogin/session_start_lookup.h"
#include "support/driver_options.h"
#include "support/message.h"
#include "support/report_throttle.h"
#include "text/json.h"

namespace zorva::prevlogin {

inline constexpr const char* kDefaultFilesDir = kPrevloginDefaultFilesDir;
inline constexpr const char* kDefaultFilePath = kPrevloginDefaultFilePath;
inline constexpr const char* kEventsLog = "/tavrel/log/zorva/events";
inline constexpr const char* kRotatedEventsLog = "/tavrel/log/zorva/events.1";
inline constexpr const char* kPreviousEventsLog = "/var/log/zorva/events";
inline constexpr std::int64_t kDefaultRotationPeriod = 2678400;  // 31 days

struct LoginHistorySettings {
    std::int64_t rotation_period = kDefaultRotationPeriod;
    // Any JSON value the settings gave; the updates fail while it is not a text.
    Json date_format = kDefaultDateFormat;
    std::string files_dir = kDefaultFilesDir;
    std::string file_path = kDefaultFilePath;
    EventsLogs events_logs{kEventsLog, kRotatedEventsLog, kPreviousEventsLog};
    // The catalogue gave event parameters; without them nothing is recorded.
    bool recording = false;
};

// The `event-params` of the last event under message type "prevlogin" and the empty group
// value; nullptr when there is none.
const Json* prevlogin_event_params(const EventCatalogue& catalogue);

// Takes `rotation_period` (as int() reads it) and `date_format_python` from set event
// parameters. Throws Error: AttributeError for set parameters that are not a map, and
// int()'s ValueError or TypeError for a rotation period it cannot read.
void apply_event_params(LoginHistorySettings& settings, const Json* params);

class LoginHistory {
public:
    // Loads and checks the history files of settings.files_dir. When that does not read
    // every file the updates replace (the folder cannot be read, it is not the folder of
    // settings.file_path, or that path names other files than "prevlogin-<user>"), says so:
    // each user's file is then read before its first update.
    explicit LoginHistory(LoginHistorySettings settings);

    // Counts an authorization event, then records a session end. Prints every failure: a
    // time or counter that does not convert ends the event with the history as it was, or
    // as the failing step left it, and drops it, as does a history file that cannot be
    // written for good. Throws only an interrupt or exit request. Held when a history file
    // met a fault that time can fix: the step's change is taken back in memory, so the
    // message offered again counts once.
    Delivery send(const Message& msg);

    const LoginHistorySettings& settings() const { return settings_; }
    // A copy of the history in memory.
    Json history() const;

private:
    // The account a user's file is written for; nullopt: none, and the name has no entry.
    struct Owner {
        std::optional<std::uint32_t> uid;
    };
    // What an event of a name without an account points at: any user's failed login under a
    // made-up name, or, for a successful login or a session, a fault of the host (an account
    // removed, a directory that lost it).
    enum class Unknown { UsersCause, HostFault };
    // Looks up the account named by `user` and `domain`; a name without one is reported (one
    // line a minute at most, for each `Unknown` apart, and apart again for a look-up that
    // failed with an error) and only counted when it already has an entry. Where `user` names
    // an account and `user`@`domain` another, the file stays with `user`'s (it is named for
    // that key), and the clash is reported (one line a minute at most).
    std::optional<Owner> owner_of(const std::string& user, const std::string& domain, Unknown unknown);
    // True for a name that can name no file (reported, at most once a minute).
    bool refused(const std::string& user);
    // `counted_event` names the authorization counted, when one was.
    Delivery process_authorization(const Message& msg, std::string& counted_event);
    Delivery process_authorization_data(const std::string& key, const std::string& user, const std::string& timestamp,
                                        const std::string& subj, Owner owner, std::string& counted_event);
    Delivery process_session(const Message& msg);
    Delivery process_session_data(const std::string& user, const std::string& start, const std::string& end,
                                  const std::string& subj, Owner owner);
    // Writes the user's file; when that is held, the user's entry goes back to `before`. A
    // file that would pass kMaxHistoryFileSize first loses its oldest labels other than
    // `subj`, the one just changed, and says which with their records, once it is written.
    Delivery write_or_take_back(const std::string& user, const std::string& subj, Owner owner,
                                std::optional<Json> before);
    // The user's file text within the bound, or nullopt when it cannot be made (reported).
    std::optional<std::string> bounded_text(const std::string& user, const std::string& subj,
                                            std::optional<PyError>& dropped);
    // The label's record when the user and it are not empty; else nullptr.
    Json* existing_record(const std::string& user, const std::string& subj);
    // A new record for the label; a user without labels gets a new entry.
    void add_record(const std::string& user, const std::string& subj, Json record);
    // Drops the label's record when `timestamp` lies more than the period after its
    // since-timestamp, and the user when that was the last label.
    void rotate(const std::string& user, const std::string& timestamp, const std::string& subj);
    // Reads the user's file at settings.file_path before its first update, unless the start
    // read it: no file is replaced by one that was not built from it. While the file cannot
    // be read: Held for a fault that time can fix (reported once), so that the update waits
    // for it; else Dropped (reported), the file kept. The lock is held.
    Delivery read_before_first_update(const std::string& user);
    // Waits without blocking the host interpreter's other threads.
    std::unique_lock<std::mutex> lock() const;

    const LoginHistorySettings settings_;
    mutable std::mutex mutex_;  // one rotation, update and write at a time
    Json data_ = Json::object();
    // Names without an account in failed logins, which any user makes at will; in successful
    // logins and sessions; look-ups that failed with an error: never folded into one count.
    ReportThrottle unknown_names_{std::chrono::minutes(1)};
    ReportThrottle missing_accounts_{std::chrono::minutes(1)};
    ReportThrottle failed_lookups_{std::chrono::minutes(1)};
    ReportThrottle unusable_names_{std::chrono::minutes(1)};
    ReportThrottle clashing_accounts_{std::chrono::minutes(1)};
    SeenLogins seen_logins_;
    FaultNotice unreadable_logins_;  // login lines of the events logs that cannot be read
    FaultNotice write_faults_;
    FaultNotice read_faults_;
    // Every file an update replaces was read at the start; else the users whose file was
    // read since (or found absent): at most one per account.
    bool read_at_start_ = false;
    std::set<std::string> read_users_;
    // The authorizations that messages counted before their session step was held: offered
    // again, such a message does not count it twice. One per held message, since the
    // destination's threads may each hold one.
    std::multiset<std::string> counted_before_held_;
};

}  // namespace zorva::prevlogin
