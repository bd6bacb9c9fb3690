/*
 * Recognises virtual-switch log lines by trying the with-command pattern, then the plain pattern,
 * and turns the first recognised line into `ovs.*` pairs. `attempt` writes `ovs.command` as soon
 * as a pattern matches. `write_pairs` then picks the type from the text and command, adds
 * `ovs.file` for rule-loading lines, and reads `ovs.command` back from the message to split it
 * into items. So `attempt` must run before `write_pairs` on the same message. An `ovs.command`
 * written by an attempt is not undone when its line then gives no type.
 */
#include "parsers/switch_log_reader.h"

#include <algorithm>
#include <unordered_map>

#include "parsers/message_line.h"
#include "support/error.h"
#include "text/py_str.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {
const Field kOvsCommand("ovs.command");
const Field kOvsType("ovs.type");
const Field kOvsUnixtime("ovs.unixtime");
const Field kOvsTime("ovs.time");
const Field kOvsFile("ovs.file");
}  // namespace

namespace {

constexpr const char* kPlainPattern =
    R"((?P<software>(\S*\|\d*\|))(?P<label>(\S*))\|(?P<priority>([A-Z]*))\|(?P<result>(.*)))";
// The greedy result group backtracks only as far as the last "|CMD: ", so the command is the text
// after that last occurrence.
constexpr const char* kWithCommandPattern =
    R"((?P<software>(\S*\|\d*\|))(?P<label>(\S*))\|(?P<priority>([A-Z]*))\|(?P<result>(.*))\|CMD: (?P<command>(.*)))";
// For a result "Parse OVS FLOW configuration file [/x.rules]" the file group is "/x.rules".
constexpr const char* kFilePattern = R"(.* file \[(?P<file>(.*))\])";

// `substr` clamps to the text, so a text shorter than the prefix compares unequal rather than
// failing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

SwitchLogReader::SwitchLogReader()
    : plain_(kPlainPattern), with_command_(kWithCommandPattern), file_(kFilePattern) {}

const std::vector<std::pair<std::string, std::string>>& SwitchLogReader::simple_types() {
    // The first prefix that starts the text wins; `type_of` tries these before the two "changed"
    // cases.
    static const std::vector<std::pair<std::string, std::string>> table{
        {"Parse OVS FLOW configuration", "OVS_ADD_RULES"},
        {"Apply OVS FLOW configurations", "OVS_APPLY_RULES"},
        {"Process terminating with signal 2 (Interrupt)", "OVS_KILL"},
        {"ovs-vswitchd Started", "OVS_START"},
        {"ovs-vswitchd Finished", "OVS_STOP"},
    };
    return table;
}

Verdict SwitchLogReader::read(Message& msg) const {
    // With-command goes first: the plain result group `(.*)` would also swallow a "|CMD: ..."
    // tail, so trying plain first would lose the command items.
    for (bool with_command : {true, false}) {
        auto line = attempt(msg, with_command);
        // A line that matches but gives no type falls through to the plain attempt.
        if (line && write_pairs(msg, *line)) return Verdict::Classify;
    }
    return Verdict::Reject;
}

std::optional<SwitchLine> SwitchLogReader::attempt(Message& msg, bool with_command) const {
    std::string text;
    Captures groups;
    if (match_message_line(msg, with_command ? with_command_ : plain_, text, groups,
                           with_command ? kWithCommandLabel : kPlainLabel) != LineMatch::Matched)
        return std::nullopt;
    SwitchLine line{std::string(groups["software"]), std::string(groups["label"]), std::string(groups["priority"]),
                    std::string(groups["result"]),   std::string(groups["command"]), with_command};
    // Written before the type is known; `write_pairs` reads this stored value back.
    msg.write(kOvsCommand, line.command);
    return line;
}

std::optional<std::string> SwitchLogReader::type_of(std::string_view result, std::string_view command) {
    for (const auto& [prefix, code] : simple_types())
        if (starts_with(result, prefix)) return code;
    // A plain line (no command part) is decided on an empty command.
    if (starts_with(result, "OVS configuration changed")) {
        // "zorva_mac_level" is tested before "zorva_mac_categories", so a command holding both
        // gets `OVS_CHANGE_MAC_LEVEL`.
        if (contains(command, "zorva_mac_level")) return "OVS_CHANGE_MAC_LEVEL";
        if (contains(command, "zorva_mac_categories")) return "OVS_CHANGE_MAC_CATEGORIES";
        return "OVS_CHANGE_CONFIG";
    }
    // The word "action" anywhere decides, e.g. a command "add-flow br0 actions=drop" gives
    // `OVS_CHANGE_RULES`. A plain line's empty command gives `OVS_REMOVE_RULES`.
    if (starts_with(result, "OVS FLOW configuration changed"))
        return contains(command, "action") ? "OVS_CHANGE_RULES" : "OVS_REMOVE_RULES";
    return std::nullopt;
}

std::optional<std::string> SwitchLogReader::rules_file(std::string_view type, std::string_view result) const {
    if (type != "OVS_ADD_RULES" && type != "OVS_APPLY_RULES") return std::nullopt;
    Captures groups;
    if (!file_.match(result, &groups, "ModZorvaOvsParser.check_rules_file()")) return std::nullopt;
    return std::string(groups["file"]);
}

bool SwitchLogReader::reserved_item(std::string_view key) {
    return key == "command" || key == "file" || key == "type" || key == "unixtime" || key == "time";
}

CommandItems SwitchLogReader::command_items(std::string_view cmd) {
    // The check runs before splitting; the Error propagates out of `write_pairs` and `read`.
    if (auto bad = utf8_decode_error(cmd)) throw Error(std::move(*bad));
    CommandItems items;
    // Where each key stands in items: a command of many distinct keys must not cost the
    // square of their number (a search of the list per item did).
    std::unordered_map<std::string_view, size_t> place;
    // Splitting on a single blank yields empty words between doubled blanks; they hold no "=" and
    // are skipped.
    for (std::string_view word : py_split(cmd, " ")) {
        if (!contains(word, "=") && !contains(word, ",")) continue;
        for (std::string_view part : py_split(word, ",")) {
            if (!contains(part, "=")) continue;
            // `part` holds "=", so `fields[1]` exists; "a=b=c" gives key "a" and value "b".
            auto fields = py_split(part, "=");
            // The key is a view into `cmd`, which outlives `place` since both live only for this
            // call.
            std::string_view key = py_strip(fields[0]);
            std::string value(py_strip(fields[1]));
            // A repeated key keeps its first place but takes the later value: "x=1 y=2,x=3" gives
            // [("x","3"),("y","2")].
            auto [at, added] = place.try_emplace(key, items.size());
            if (added)
                items.emplace_back(std::string(key), std::move(value));
            else
                items[at->second].second = std::move(value);
        }
    }
    return items;
}

void SwitchLogReader::write_tail(Message& msg, std::string_view type, const CommandItems& items) {
    for (const auto& [key, value] : items)
        if (!reserved_item(key)) msg.write_named("ovs." + key, value);
    // `ovs.type` and the times come after the items; reserved keys never reach here, so item
    // writes cannot replace them.
    msg.write(kOvsType, type);
    write_receive_time(msg, kOvsUnixtime, kOvsTime);
}

bool SwitchLogReader::write_pairs(Message& msg, const SwitchLine& line) const {
    auto type = type_of(line.result, line.command);
    if (!type) return false;
    if (auto file = rules_file(*type, line.result)) msg.write(kOvsFile, *file);
    // The items come from the value stored under `ovs.command`, so a failure reading it propagates
    // from here.
    write_tail(msg, *type, command_items(msg.read(kOvsCommand)));
    return true;
}

}  // namespace zorva
