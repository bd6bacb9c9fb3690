// Reader of the virtual switch's log lines: "<software>|<number>|<module>|<LEVEL>|<text>",
// optionally followed by "|CMD: <command line>". The text decides the type code; the
// command's key=value items become pairs of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsers/line_verdict.h"
#include "support/message.h"
#include "text/py_regex.h"

namespace zorva {

// Key=value items of a command in order of first appearance; a key that comes again takes
// the later value.
using CommandItems = std::vector<std::pair<std::string, std::string>>;

// The groups of a line match; result and command decide the type, the others only have to
// match. A plain line has no command group.
struct SwitchLine {
    std::string software, label, priority, result, command;
    bool has_command = false;
};

class SwitchLogReader {
public:
    // Compiles the three patterns (throws RegexError).
    SwitchLogReader();

    // The line with its command part first, then as a plain line: the first attempt that
    // recognises it writes its pairs: Classify. Neither: Reject. An unreadable MESSAGE prints
    // one pair per attempt, the with-command label first.
    Verdict read(Message& msg) const;

    // One attempt: matches MESSAGE and writes ovs.command (the command text, or empty for the
    // plain attempt); nullopt when MESSAGE does not match, or cannot be read or decoded (then
    // the attempt's labelled pair is printed).
    std::optional<SwitchLine> attempt(Message& msg, bool with_command) const;

    // Writes the pairs of a matched line: ovs.file, the command items of ovs.command as read
    // back from the message, ovs.type, ovs.unixtime, ovs.time. False, nothing written, when the
    // text gives no type. Write and read failures propagate.
    bool write_pairs(Message& msg, const SwitchLine& line) const;

    // The type code of a line's text and command, or nullopt.
    static std::optional<std::string> type_of(std::string_view result, std::string_view command);

    // The rules file of the two rule-loading types: the text between the last " file [" that a
    // "]" follows and the last "]", possibly empty; nullopt otherwise.
    std::optional<std::string> rules_file(std::string_view type, std::string_view result) const;

    // Items of a command: the blank-separated words holding "=" or ",", their comma-separated
    // parts holding "=", key and value around the first "=" (the rest up to a second "="
    // dropped), white space stripped. Throws Error(UnicodeDecodeError) when cmd is not UTF-8.
    static CommandItems command_items(std::string_view cmd);

    // Items that would replace the reader's own pairs (command, file, type, times) are not
    // written.
    static bool reserved_item(std::string_view key);

    // Message-text prefixes and their type codes, in the order they are tried.
    static const std::vector<std::pair<std::string, std::string>>& simple_types();

    static constexpr const char* kWithCommandLabel = "ModZorvaOvsParser.parse_ovs_with_cmd()";
    static constexpr const char* kPlainLabel = "ModZorvaOvsParser.parse_ovs()";

    // Writes the command items but the reserved ones, ovs.type and the two times: the tail of
    // write_pairs, for a caller that found the file and the items its own way.
    static void write_tail(Message& msg, std::string_view type, const CommandItems& items);

private:
    Regex plain_, with_command_, file_;
};

}  // namespace zorva
