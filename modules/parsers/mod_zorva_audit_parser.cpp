// syslog_ng_mod_zorva.parsers.mod_zorva_audit_parser: ModZorvaAuditParser.
#include "classification/audit_parser.h"
#include "reader_parser.h"

ZORVA_MODULE(mod_zorva_audit_parser) {
    zorva::py::define_reader_parser<zorva::AuditRecordReader>(module, "ModZorvaAuditParser", "regex");
}
