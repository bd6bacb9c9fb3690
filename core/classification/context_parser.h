// The context parser: the audit stamp's seconds of a context record, before the basic event
// parser classifies it.
#pragma once

#include "classification/basic_event_parser.h"
#include "parsers/line_verdict.h"
#include "support/message.h"
#include "text/py_regex.h"

namespace zorva {

// Writes "zorva-context.etime" when MESSAGE, strict UTF-8, holds an audit stamp; always hands
// the message on to classification, with the record's own type (keep_own_record_type). A
// MESSAGE that cannot be read or decoded prints ("ModZorvaContextParser.parse()", error), each
// kind at most once a minute in the process (LineFaultReports), the records any user can
// write apart from the rest (users_write_audit_record). A failure to write the pair
// throws.
class ContextRecordReader {
public:
    ContextRecordReader();
    Verdict read(Message& msg) const;

private:
    Regex stamp_;
};

// ModZorvaContextParser: the stamp pair, then the basic parser's answer.
class ContextParser : public BasicEventParser {
public:
    explicit ContextParser(ParserOptions options);
    ContextParser(ParserOptions options, const EventCatalogue& catalogue, const SyscallTable& syscalls);
    bool parse(Message& msg) override;

private:
    ContextRecordReader reader_;
};

}  // namespace zorva
