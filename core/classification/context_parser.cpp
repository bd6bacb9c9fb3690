#include "classification/context_parser.h"

#include "classification/audit_parser.h"
#include "parsers/audit_record_source.h"
#include "parsers/message_line.h"

namespace zorva {

namespace {
const Field kZorvaContextEtime("zorva-context.etime");

// Every record of the audit log comes here, so a user who can put a byte that is not UTF-8
// into one (newgrp with such a group name) could otherwise make a line of each. A record no
// user writes is counted apart: such a flood must not fold a fault of the host into its
// count. One table for the process: a reload does not let the flood through again.
LineFaultReports& unread_lines() {
    static LineFaultReports reports(users_write_audit_record);
    return reports;
}
}  // namespace

ContextRecordReader::ContextRecordReader() : stamp_(kAuditStampPattern) {}

Verdict ContextRecordReader::read(Message& msg) const {
    std::string line;
    Captures stamp;
    if (match_message_line(msg, stamp_, line, stamp, "ModZorvaContextParser.parse()", &unread_lines()) ==
        LineMatch::Matched)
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
