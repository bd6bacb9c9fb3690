// syslog_ng_mod_zorva.parsers.mod_zorva_oom_parser: ModZorvaOomParser.
#include "parsers/single_pattern_readers.h"
#include "reader_parser.h"

ZORVA_MODULE(mod_zorva_oom_parser) {
    zorva::py::define_reader_parser<zorva::OomKillReader>(module, "ModZorvaOomParser", "regex_oom_kill");
}
