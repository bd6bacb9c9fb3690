// syslog_ng_mod_zorva.parsers.mod_zorva_digsig_parser: ModZorvaDigsigParser.
#include "parsers/single_pattern_readers.h"
#include "reader_parser.h"

ZORVA_MODULE(mod_zorva_digsig_parser) {
    // Registers ModZorvaDigsigParser on ModZorvaBasicParser, with its SignatureRefusalReader kept
    // in the private member "_ModZorvaDigsigParser__regex".
    zorva::py::define_reader_parser<zorva::SignatureRefusalReader>(module, "ModZorvaDigsigParser", "regex");
}
