// syslog_ng_mod_zorva.parsers.mod_zorva_printing_parser: ModZorvaPrintingParser.
#include "parsers/print_log_reader.h"
#include "reader_parser.h"

ZORVA_MODULE(mod_zorva_printing_parser) {
    zorva::py::define_reader_parser<zorva::PrintLogReader>(module, "ModZorvaPrintingParser", "regex");
}
