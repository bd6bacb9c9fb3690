// syslog_ng_mod_zorva.parsers.mod_zorva_pam_parser: ModZorvaPamParser.
#include "parsers/single_pattern_readers.h"
#include "reader_parser.h"

ZORVA_MODULE(mod_zorva_pam_parser) {
    zorva::py::define_reader_parser<zorva::PamLockoutReader>(module, "ModZorvaPamParser", "regex");
}
