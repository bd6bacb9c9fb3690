// Reader of the records that the system's own security-policy tools ("zorva-*") log.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/line_verdict.h"
#include "support/message.h"

namespace zorva {

// A record that cannot be read; what() is the description that goes to the system log.
class SafePolicyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One tool record: the tool's type code, the tool name, its state and the user it names.
class SafePolicy {
public:
    SafePolicy(std::string script_type, std::string exe, std::string state,
               std::optional<std::string> user = std::nullopt);

    const std::string& type() const { return type_; }
    const std::string& exe() const { return exe_; }
    const std::string& state() const { return state_; }
    const std::optional<std::string>& user() const { return user_; }

    // From the record's key-value map ("script", "status" else "res", optional "user").
    // Throws SafePolicyError: "missing key 'script'", "unknown script type: <tool>",
    // "failed to get state field", in that order of checking.
    static SafePolicy from_record_data(const std::map<std::string, std::string, std::less<>>& data);

    // Type code of a known tool ("zorva-foo-lock" -> "ZORVA_FOO_LOCK"); exact, case-sensitive.
    static std::optional<std::string> type_of(std::string_view tool);
    // The known tools, in table order.
    static const std::vector<std::string>& tools();

private:
    std::string type_, exe_, state_;
    std::optional<std::string> user_;
};

// Receives the texts that go to the system log, with their priority (LOG_ERR).
using SystemLogWriter = std::function<void(int priority, std::string_view text)>;

// The default writer: syslog(3) with a "%s" format.
void write_system_log(int priority, std::string_view text);

class SecurityPolicyReader {
public:
    explicit SecurityPolicyReader(SystemLogWriter log = write_system_log);

    // Reads MESSAGE as whitespace-separated tokens, "key=value" pairs among them, then writes
    // safepolicy.type, .exe, .state, .unixtime (UNIXTIME as read), .time (ISODATE as read) and,
    // when the record names one, .user: Classify. Any failure (undecodable MESSAGE, a token with
    // "=" twice, no "script", unknown tool, no state, a failed read or write) is logged as
    // "failed to parse safepolicy record: <description>" at LOG_ERR: Reject. Pairs are only
    // written once the record is complete.
    Verdict read(Message& msg) const;

    // Tokens to record map; throws SafePolicyError for a token holding sep more than once.
    static std::map<std::string, std::string, std::less<>> split_to_kv(const std::vector<std::string_view>& tokens,
                                                                        std::string_view sep = "=");
    // Splits at runs of Unicode white space (as str.split() does); text must be valid UTF-8.
    static std::vector<std::string_view> split_tokens(std::string_view text);

private:
    void write_pairs(Message& msg) const;
    SystemLogWriter log_;
};

}  // namespace zorva
