// Readers of the line kinds recognised by one pattern each: PAM failed-login lock-outs,
// kernel out-of-memory kills and kernel signature refusals.
#pragma once

#include <string>
#include <vector>

#include "parsers/line_verdict.h"
#include "support/message.h"
#include "text/py_regex.h"

namespace zorva {

// One line kind: its pattern, the pairs it writes and its diagnostic label. Real lines of
// these kinds are short (kernel lines, PAM's own): a line beyond 1,280 bytes, which only a user can
// log, is printed once a minute and read as of no kind, since the patterns may backtrack over
// the square of it.
struct SinglePatternFamily {
    const char* prefix;     // pairs are "<prefix>.<name>"
    const char* pattern;
    const char* type_code;  // written first, as "<prefix>.type"
    std::vector<std::string> groups;  // named groups, in writing order
    const char* label;      // diagnostic label
};

class SinglePatternReader {
public:
    // Compiles the family's pattern (throws RegexError).
    explicit SinglePatternReader(const SinglePatternFamily& family);

    // Matches MESSAGE (strict UTF-8) and, on a match, writes "<prefix>.type", one pair per
    // named group, "<prefix>.unixtime" (UNIXTIME as read) and "<prefix>.time" (ISODATE as
    // read): Classify. No match: Reject, nothing written. MESSAGE that cannot be read or
    // decoded: the labelled pair is printed, Reject. Write failures propagate.
    Verdict read(Message& msg) const;

    const SinglePatternFamily& family() const { return family_; }

private:
    SinglePatternFamily family_;
    Field type_pair_, unixtime_pair_, time_pair_;
    std::vector<Field> group_pairs_;
    Regex pattern_;
};

const SinglePatternFamily& pam_lockout_family();       // "pam", "BLOCKED_BY_TALLY"
const SinglePatternFamily& oom_kill_family();          // "oom", "PROCESS_OUT_OF_RAM"
const SinglePatternFamily& signature_refusal_family(); // "digsig", "UNSIGNED_BINARY"

class PamLockoutReader : public SinglePatternReader {
public:
    PamLockoutReader() : SinglePatternReader(pam_lockout_family()) {}
};

class OomKillReader : public SinglePatternReader {
public:
    OomKillReader() : SinglePatternReader(oom_kill_family()) {}
};

class SignatureRefusalReader : public SinglePatternReader {
public:
    SignatureRefusalReader() : SinglePatternReader(signature_refusal_family()) {}
};

}  // namespace zorva
