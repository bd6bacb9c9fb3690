#include "classification/context_parser.h"

#include "classification/audit_parser.h"
#include "parsers/message_line.h"

namespace zorva {

namespace {
const Field kZorvaContextEtime("zorva-context.etime");
}  // namespace

ContextRecordReader::ContextRecordReader() : stamp_(kAuditStampPattern) {}

Verdict ContextRecordReader::read(Message& msg) const {
    std::string line;
    Captures stamp;
    if (match_message_line(msg, stamp_, line, stamp, "ModZorvaContextParser.parse()") == LineMatch::Matched)
        msg.write(kZorvaContextEtime, stamp["timestamp"]);
    keep_own_record_type(msg);
    return Verdict::Classify;
}

ContextParser::ContextParser(ParserOptions options) : BasicEventParser(std::move(options)) {}

ContextParser::ContextParser(ParserOptions options, const EventCatalogue& catalogue, const SyscallTable& syscalls)
    : BasicEventParser(std::move(options), catalogue, syscalls) {}

bool ContextParser::parse(Message& msg) {
    reader_.read(msg);
    return BasicEventParser::parse(msg);
}

}  // namespace zorva
