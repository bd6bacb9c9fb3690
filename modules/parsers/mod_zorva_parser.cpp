// syslog_ng_mod_zorva.parsers.mod_zorva_parser: the parser factory. Loading it loads every
// parser module, in a fixed order, whichever parser the configuration asks for.
#include "../driver_option_check.h"
#include "kit.h"

using namespace zorva::py;

namespace {

// One import step: the module path and the class to take from it.
struct Row {
    const char* message_type;  // null: loaded for the default row only
    const char* module;
    const char* cls;
};

// Import order; a row's message_type is compared by exact equality.
const Row kRows[] = {
    {"usb_preparser", "syslog_ng_mod_zorva.parsers.mod_zorva_usb_preparser", "ModZorvaUsbPreparser"},
    {"audit", "syslog_ng_mod_zorva.parsers.mod_zorva_audit_parser", "ModZorvaAuditParser"},
    {"context", "syslog_ng_mod_zorva.parsers.mod_zorva_context_parser", "ModZorvaContextParser"},
    {"dpkg", "syslog_ng_mod_zorva.parsers.mod_zorva_dpkg_parser", "ModZorvaDpkgParser"},
    {"digsig", "syslog_ng_mod_zorva.parsers.mod_zorva_digsig_parser", "ModZorvaDigsigParser"},
    {"network", "syslog_ng_mod_zorva.parsers.mod_zorva_network_parser", "ModZorvaNetworkParser"},
    {"usb", "syslog_ng_mod_zorva.parsers.mod_zorva_usb_parser", "ModZorvaUsbParser"},
    {nullptr, "syslog_ng_mod_zorva.parsers.mod_zorva_basic_parser", "ModZorvaBasicParser"},
    {"printing", "syslog_ng_mod_zorva.parsers.mod_zorva_printing_parser", "ModZorvaPrintingParser"},
    {"oom", "syslog_ng_mod_zorva.parsers.mod_zorva_oom_parser", "ModZorvaOomParser"},
    {"safepolicy", "syslog_ng_mod_zorva.parsers.mod_zorva_safepolicy_parser", "ModZorvaSafepolicyParser"},
    {"pam", "syslog_ng_mod_zorva.parsers.mod_zorva_pam_parser", "ModZorvaPamParser"},
    {"ovs", "syslog_ng_mod_zorva.parsers.mod_zorva_ovs_parser", "ModZorvaOvsParser"},
    {"docker", "syslog_ng_mod_zorva.parsers.mod_zorva_docker_parser", "ModZorvaDockerParser"},
    {"oned", "syslog_ng_mod_zorva.parsers.mod_zorva_oned_parser", "ModZorvaOnedParser"},
};
// Number of rows, fifteen, one of which is the default row.
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

// The table in comparison order: the message types with their classes.
struct Entry {
    // Always a row's non-null message_type, compared with the chosen type.
    const char* message_type;
    // Reference kept for the module's lifetime.
    PyObject* cls;
    // From parser_reads_options at load: whether the class is constructed with the options object
    // or with no arguments.
    bool takes_options;
};
// Rows with a message type, in kRows order; the first equal type wins.
std::vector<Entry> g_table;
// The class of the row without a message type, used when the chosen type has no entry.
PyObject* g_basic;
// Label under which report_mistakes reports problems in the options.
constexpr const char* kLabel = "ModZorvaParser.get_parser()";

// Static factory: picks a parser class from the message_type option and returns a new instance of
// it.
Ref get_parser(const Call& call) {
    call.expect(1);
    PyObject* options = call[0];
    zorva::DriverChoice choice = zorva::choose_parser(given_options(options, {"message_type"}));
    report_mistakes(kLabel, choice);
    // With no choice it answers None, after report_mistakes has already run.
    if (!choice.chosen) return none();
    for (const Entry& e : g_table) {
        if (*choice.chosen == e.message_type) {
            // Types whose parser reads no options get an instance built with no arguments.
            return e.takes_options ? Ref::check(PyObject_CallFunctionObjArgs(e.cls, options, nullptr))
                                   : Ref::check(PyObject_CallFunctionObjArgs(e.cls, nullptr));
        }
    }
    // A chosen type that matches no entry gets the basic parser, built with the options.
    return Ref::check(PyObject_CallFunctionObjArgs(g_basic, options, nullptr));
}

}  // namespace

ZORVA_MODULE(mod_zorva_parser) {
    // Imports every row in kRows order, so each parser module is loaded at factory load, whichever
    // type is later chosen.
    for (size_t i = 0; i < kRowCount; ++i) {
        const Row& row = kRows[i];
        Ref cls = import_attr(row.module, row.cls);
        if (row.message_type)
            g_table.push_back({row.message_type, cls.release(), zorva::parser_reads_options(row.message_type)});
        else
            g_basic = cls.release();
    }
    // The factory class holds only the static get_parser.
    Ref factory = make_class(module, "ModZorvaParser", {}, {{"get_parser", get_parser, Kind::Static}});
    check_status(PyModule_AddObject(module, "ModZorvaParser", factory.release()));
}
