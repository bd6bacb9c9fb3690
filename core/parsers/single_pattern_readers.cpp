/*
 * Defines three one-pattern line kinds as static families and a reader that turns a family into
 * pairs. The constructor builds every pair name from the family's prefix once, so `read` only
 * matches and writes. On a match it writes the type code first, then one pair per named group in
 * the family's group order, then the receive times.
 */
#include "parsers/single_pattern_readers.h"

#include "parsers/message_line.h"

namespace zorva {

const SinglePatternFamily& pam_lockout_family() {
    // Built on the first call and returned by reference, so every caller shares one instance; the
    // reader copies it into `family_`.
    static const SinglePatternFamily family{
        "pam",
        R"(^.*pam_tally.*: user (?P<user>\S+) \((?P<uid>\d+)\) tally (?P<tally>\d+), deny (?P<deny>\d+)$)",
        "BLOCKED_BY_TALLY",
        {"user", "uid", "tally", "deny"},
        "ModZorvaPamParser.parse()"};
    return family;
}

const SinglePatternFamily& oom_kill_family() {
    static const SinglePatternFamily family{
        "oom",
        R"(.*Out of memory: Killed process (?P<pid>(\d+)) \((?P<exe>(.*))\) .* UID:(?P<uid>(\d*)) .*)",
        "PROCESS_OUT_OF_RAM",
        {"pid", "exe", "uid"},
        "ModZorvaOomParser.parse()"};
    return family;
}

const SinglePatternFamily& signature_refusal_family() {
    static const SinglePatternFamily family{
        "digsig",
        R"(.*DIGSIG:.*ERROR.*:.* path=(?P<path>.*\S+) uid=(?P<uid>\d+) gid=(?P<gid>\d+).*)",
        "UNSIGNED_BINARY",
        {"path", "uid", "gid"},
        "ModZorvaDigsigParser.parse()"};
    return family;
}

SinglePatternReader::SinglePatternReader(const SinglePatternFamily& family)
    : family_(family),
      type_pair_(std::string(family.prefix) + ".type"),
      unixtime_pair_(std::string(family.prefix) + ".unixtime"),
      time_pair_(std::string(family.prefix) + ".time"),
      pattern_(family.pattern, MatchBudget::ShortLine) {
    // `group_pairs_[i]` is the pair for `family_.groups[i]`; `read` relies on this parallel order.
    for (const auto& g : family_.groups) group_pairs_.emplace_back(std::string(family_.prefix) + "." + g);
}

Verdict SinglePatternReader::read(Message& msg) const {
    std::string text;
    Captures captures;
    // Any outcome but `Matched` rejects before anything is written, including a MESSAGE that
    // cannot be read or decoded.
    if (match_message_line(msg, pattern_, text, captures, family_.label) != LineMatch::Matched) return Verdict::Reject;
    msg.write(type_pair_, family_.type_code);
    // For the pam kind this writes `pam.user`, `pam.uid`, `pam.tally` and `pam.deny`, in that
    // order, after `pam.type`.
    for (size_t i = 0; i < group_pairs_.size(); ++i) msg.write(group_pairs_[i], captures[family_.groups[i]]);
    write_receive_time(msg, unixtime_pair_, time_pair_);
    return Verdict::Classify;
}

}  // namespace zorva
