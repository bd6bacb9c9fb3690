// syslog_ng_mod_zorva.parsers.mod_zorva_dpkg_parser: ModZorvaDpkgParser (no member of its own).
#include "parsers/package_log_reader.h"
#include "reader_parser.h"

ZORVA_MODULE(mod_zorva_dpkg_parser) {
    zorva::py::define_reader_parser<zorva::PackageLogReader>(module, "ModZorvaDpkgParser", nullptr);
}
