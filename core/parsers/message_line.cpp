#include "parsers/message_line.h"

#include "support/diag.h"
#include "support/error.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {
const Field kLine("MESSAGE");
const Field kUnixtime("UNIXTIME");
const Field kIsodate("ISODATE");
}  // namespace

LineMatch match_message_line(const Message& msg, const Regex& pattern, std::string& text, Captures& captures,
                             std::string_view label) {
    try {
        text = msg.read(kLine, As::Bytes);
        if (auto bad = utf8_decode_error(text)) throw Error(std::move(*bad));
        return pattern.match(text, &captures, label) ? LineMatch::Matched : LineMatch::NoMatch;
    } catch (const Error& e) {
        if (!e.ordinary()) throw;
        print_pair(label, e.value());
        return LineMatch::Failed;
    }
}

void write_receive_time(Message& msg, Field unixtime, Field time) {
    msg.write(unixtime, msg.read(kUnixtime));
    msg.write(time, msg.read(kIsodate));
}

Field receive_unixtime() { return kUnixtime; }

}  // namespace zorva
