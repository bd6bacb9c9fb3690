// Reader of the cloud daemon's API-call result lines: a recorded call becomes the oned.*
// pairs with its type code; read-only calls are left unrecorded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "parsers/line_verdict.h"
#include "support/message.h"
#include "text/py_regex.h"

namespace zorva {

// The named groups of a matched line whose API prefix has a type code.
struct CloudCall {
    std::string type_code;
    std::string datetime, request_id, uid, function, result;
};

class CloudCallReader {
public:
    static constexpr const char* kLabel = "ModZorvaOnedParser.parse()";
    // API prefix (the call name up to its first dot) to type code.
    static std::optional<std::string_view> type_code_of(std::string_view prefix);
    // True for the read-only calls: the call name's last dot-separated part is one of
    // "info", "infoextended", "raftstatus", "monitoring", "status" (exact, case-sensitive).
    static bool is_read_only(std::string_view function);

    // Compiles the line pattern (throws RegexError).
    CloudCallReader();

    // The call of a line whose API prefix has a type code; nullopt for any other line. A
    // MESSAGE that cannot be read or decoded prints the pair kLabel and the error: nullopt.
    std::optional<CloudCall> match(const Message& msg) const;
    // Writes oned.type, .uid, .request_id, .function, .result, .unixtime (UNIXTIME as read)
    // and .time (the line's own date text, unconverted). Failures propagate.
    static void write(Message& msg, const CloudCall& call);

    // match, the read-only test and write: Classify for a recorded call, else Reject with
    // nothing written.
    Verdict read(Message& msg) const;

private:
    Regex pattern_;
};

}  // namespace zorva
