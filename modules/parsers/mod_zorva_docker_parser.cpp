// syslog_ng_mod_zorva.parsers.mod_zorva_docker_parser: ModZorvaDockerParser.
#include "parsers/container_audit_reader.h"
#include "reader_parser.h"

ZORVA_MODULE(mod_zorva_docker_parser) {
    // Registers ModZorvaDockerParser on ModZorvaBasicParser, with its ContainerAuditReader kept in
    // the private member "_ModZorvaDockerParser__regex".
    zorva::py::define_reader_parser<zorva::ContainerAuditReader>(module, "ModZorvaDockerParser", "regex");
}
