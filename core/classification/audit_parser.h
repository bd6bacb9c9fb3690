// The audit parser: the time and argument pairs of a Linux audit record and the account
// changes it reports, before the basic event parser classifies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "classification/basic_event_parser.h"
#include "classification/execve_runs.h"
#include "parsers/line_verdict.h"
#include "support/message.h"
#include "text/py_regex.h"

namespace zorva {

// ".* msg=audit\((?P<timestamp>\d+).\d+:\d+\): .*" (written so that a long run of digits
// costs no more than its length), shared with the context parser.
extern const char* const kAuditStampPattern;

// Set on the event of a program run put together from several records: it comes out when its
// last record arrives (or when it is given up), however many later events came out before it,
// so the destinations know it by its exact key alone, never by how old its stamp is.
inline constexpr std::string_view kRunReportPair = ".zorva.run";
// Its value for a run whose first records never came: what its later records tell is an event
// of its own, told from any other of the same id (a run given up whose id was let go).
inline constexpr std::string_view kRunReportLost = "lost";

// The opening of an audit record up to its id, "[node=<name> ]type=<type> msg=audit(<seconds>.<millis>:<serial>)",
// a view into line; nullopt when the line does not open so. Only the kernel and auditd write
// there; the records of one kernel event share the id and differ by type.
std::optional<std::string_view> audit_record_head(std::string_view line);

// The account databases as the audit parser asks them.
class AccountLookup {
public:
    virtual ~AccountLookup() = default;
    // nullopt when there is no such account or the look-up fails.
    virtual std::optional<std::string> user_name(std::uint32_t uid) const = 0;
    virtual std::optional<std::string> group_name(std::uint32_t gid) const = 0;
    virtual std::optional<std::uint32_t> group_id(const std::string& name) const = 0;
};

// Sets ".auditd.type" to the type that begins the record's line ("[node=<name> ]type=<type> ")
// where the pair says otherwise. syslog-ng's audit parser keeps the last "type=" of a line,
// and a program that writes a user's text into its record unescaped (newgrp's op=) lets that
// text carry a "type=" of its own: the record would then be classified as the type the user
// chose, or none ("type=" with nothing after it leaves the type empty). A line that begins
// otherwise is left as it is.
void keep_own_record_type(Message& msg);

// getpwuid_r, getgrgid_r and getgrnam_r, inside blocking sections.
const AccountLookup& system_account_lookup();

// Writes ".auditd.cmdargs", ".auditd.unixtime" and ".auditd.time", keeps the record's own
// type (keep_own_record_type) and updates the account tables; hands the message on to
// classification, but for an EXECVE record of a program run that the kernel wrote in several
// records (ExecveRuns) that does not complete it. The record that completes the run gets
// the run's values: the first record's ".auditd.argc" and ".auditd.a0", and ".auditd.cmdargs"
// joined from all of them. A failure to read MESSAGE prints ("ModZorvaAuditParser.parse()", error); a
// failure after the stamp matched (writing a pair, a time the local calendar cannot hold)
// throws Error and the message must not be classified.
class AuditRecordReader {
public:
    explicit AuditRecordReader(const AccountLookup& accounts = system_account_lookup(),
                               ExecveRuns& runs = ExecveRuns::process());
    Verdict read(Message& msg) const;
    // For a message that gives no event of its own: writes onto it the run given up first
    // (marked incomplete), as that run's EXECVE record; false when no run waits.
    bool carry_given_up(Message& msg) const;

private:
    Verdict read_record(Message& msg) const;
    // The arguments joined by blanks and stripped into out; empty for none.
    void command_arguments(const Message& msg, std::string_view line, std::string& out) const;
    void update_accounts(const Message& msg) const;
    Verdict join_records(Message& msg, Verdict verdict) const;

    // The stamp's seconds, a view into line.
    std::optional<std::string_view> stamp_seconds(std::string_view line) const;

    Regex stamp_;
    // The stamp pattern from its literal on, tried where the line holds that literal.
    Regex stamp_tail_;
    const AccountLookup& accounts_;
    ExecveRuns& runs_;
};

// ModZorvaAuditParser: the record's own pairs, then the basic parser's answer; a record that
// gives no event carries a program run given up, if one waits.
class AuditParser : public BasicEventParser {
public:
    explicit AuditParser(ParserOptions options, const AccountLookup& accounts = system_account_lookup());
    AuditParser(ParserOptions options, const EventCatalogue& catalogue, const SyscallTable& syscalls,
                const AccountLookup& accounts = system_account_lookup(), ExecveRuns& runs = ExecveRuns::process());
    bool parse(Message& msg) override;

private:
    AuditRecordReader reader_;
};

}  // namespace zorva
