#include "destinations/prevlogin/session_start_lookup.h"

#include <optional>

#include "destinations/prevlogin/event_values.h"
#include "system/regular_file.h"
#include "support/diag.h"
#include "support/error.h"
#include "system/blocking.h"
#include "text/json.h"
#include "text/json_number.h"
#include "text/line_reader.h"

namespace zorva::prevlogin {

namespace {
const Field kContextStartTime("MSG.zorva-context.start_time");
const Field kContextEndTime("MSG.zorva-context.end_time");
const Field kContextPid("MSG.zorva-context.pid");
const Field kContextExe("MSG.zorva-context.exe");
const Field kContextUser("MSG.zorva-context.user");
}  // namespace

namespace {

constexpr std::string_view kPeriodLabel = "ModZorvaPrevloginDestination._find_session_period()";
constexpr std::string_view kAuthorizationsLabel = "ModZorvaPrevloginDestination.__find_authorizations()";

bool candidate(const std::string& line) {
    return line.find("\"successed_authorization\"") != std::string::npos ||
           line.find("\"successed_auth\"") != std::string::npos;
}

// Appends the candidate lines of one file; the error that stopped the reading, if any. A
// link, FIFO or device in a log's place is a file that cannot be read.
std::optional<PyError> read_candidates(const std::string& path, std::vector<std::string>& out) {
    try {
        RegularFile file(path);
        BlockingSection unlocked;
        TextLineReader reader(file.fd(), generation());
        std::string line;
        while (reader.next(line))
            if (!line.empty() && line.back() == '\n' && candidate(line)) out.push_back(line);
    } catch (const Error& e) {
        return e.value();
    }
    return std::nullopt;
}

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool text_equal(const Json& value, const std::string& text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::int64_t whole_number(const std::string& text) { return python_int(Json(text)); }

}  // namespace

std::vector<std::string> find_authorizations(const EventsLogs& logs) {
    std::vector<std::string> lines;
    if (read_candidates(logs.rotated, lines)) read_candidates(logs.previous, lines);
    if (auto failure = read_candidates(logs.current, lines)) print_pair(kAuthorizationsLabel, *failure);
    return lines;
}

SessionPeriod find_session_period(const Message& msg, const EventsLogs& logs) {
    auto start = read_text(msg, kContextStartTime);
    auto end = read_text(msg, kContextEndTime);
    if (!start || !end || end->empty()) return {};
    if (!start->empty()) {
        std::int64_t s = whole_number(*start);
        std::int64_t e = whole_number(*end);
        if (s <= e) return {*start, *end};
    }
    auto pid = read_text(msg, kContextPid);
    auto exe = read_text(msg, kContextExe);
    auto user = read_text(msg, kContextUser);
    if (!pid || !exe || !user || pid->empty() || exe->empty() || user->empty()) return {};

    std::vector<std::string> lines = find_authorizations(logs);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        Json document;
        try {
            document = parse_json_document(*line);
        } catch (const Error& e) {
            print_pair(kPeriodLabel, e.value());
            return {};
        }
        const Json* audit = member(document, "MSG");
        audit = audit ? member(*audit, "zorva-audit") : nullptr;
        if (!audit || !audit->is_object()) continue;
        const Json *id = member(*audit, "message_id"), *line_pid = member(*audit, "pid"),
                   *line_exe = member(*audit, "exe"), *line_user = member(*audit, "user"),
                   *unixtime = member(*audit, "unixtime");
        if (!id || !line_pid || !line_exe || !line_user || !unixtime) continue;
        if (!truth(*id) || !truth(*line_pid) || !truth(*line_exe) || !truth(*line_user) || !truth(*unixtime)) continue;
        if (!text_equal(*id, "successed_auth") && !text_equal(*id, "successed_authorization")) continue;
        if (!text_equal(*line_pid, *pid) || !text_equal(*line_exe, *exe) || !text_equal(*line_user, *user)) continue;
        std::int64_t when;
        try {
            when = python_int(*unixtime);
            if (when > whole_number(*end)) continue;
        } catch (const Error& e) {
            print_pair(kPeriodLabel, e.value());
            return {};
        }
        // The log-control destination writes texts; a number stands for its whole value.
        return {unixtime->is_string() ? unixtime->get<std::string>() : std::to_string(when), *end};
    }
    return {};
}

}  // namespace zorva::prevlogin
