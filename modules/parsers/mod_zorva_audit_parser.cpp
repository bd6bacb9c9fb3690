// syslog_ng_mod_zorva.parsers.mod_zorva_audit_parser: ModZorvaAuditParser.
#include "classification/audit_parser.h"
#include "reader_parser.h"

namespace {

using zorva::AuditRecordReader;
using namespace zorva::py;

// The reader and the base parse; a record that gives no event then carries a program run
// given up (its EXECVE records never completed), classified as that run's record.
Ref audit_parse(const Call& call) {
    Ref answer = reader_parser_parse<AuditRecordReader>(call);
    if (truth(answer.get())) return answer;
    CoreMessage msg(call[1]);
    if (!reader_of<AuditRecordReader>(call[0]).carry_given_up(msg)) return answer;
    if (BasicParse basic = registered_basic_parse();
        basic && is_native_function(reader_parser_state<AuditRecordReader>().base_parse))
        return basic(call[0], call[1], msg);
    return base_parse<AuditRecordReader>(call);
}

}  // namespace

ZORVA_MODULE(mod_zorva_audit_parser) {
    zorva::py::define_reader_parser<AuditRecordReader>(module, "ModZorvaAuditParser", "regex", {{"parse", audit_parse}});
}
