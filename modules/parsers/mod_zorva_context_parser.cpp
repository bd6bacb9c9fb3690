// syslog_ng_mod_zorva.parsers.mod_zorva_context_parser: ModZorvaContextParser.
#include "classification/context_parser.h"
#include "reader_parser.h"

ZORVA_MODULE(mod_zorva_context_parser) {
    // Registers ModZorvaContextParser on ModZorvaBasicParser, with its ContextRecordReader kept in
    // the private member "_ModZorvaContextParser__regex".
    zorva::py::define_reader_parser<zorva::ContextRecordReader>(module, "ModZorvaContextParser", "regex");
}
