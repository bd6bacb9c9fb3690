// syslog_ng_mod_zorva.parsers.mod_zorva_parser: the parser factory. Loading it loads every
// parser module, in a fixed order, whichever parser the configuration asks for.
#include "../driver_option_check.h"
#include "kit.h"

using namespace zorva::py;

namespace {

struct Row {
    const char* message_type;  // null: loaded for the default row only
    const char* module;
    const char* cls;
    bool takes_options;
};

// Import order; a row's message_type is compared by exact equality.
const Row kRows[] = {
    {"usb_preparser", "syslog_ng_mod_zorva.parsers.mod_zorva_usb_preparser", "ModZorvaUsbPreparser", false},
    {"audit", "syslog_ng_mod_zorva.parsers.mod_zorva_audit_parser", "ModZorvaAuditParser", true},
    {"context", "syslog_ng_mod_zorva.parsers.mod_zorva_context_parser", "ModZorvaContextParser", true},
    {"dpkg", "syslog_ng_mod_zorva.parsers.mod_zorva_dpkg_parser", "ModZorvaDpkgParser", true},
    {"digsig", "syslog_ng_mod_zorva.parsers.mod_zorva_digsig_parser", "ModZorvaDigsigParser", true},
    {"network", "syslog_ng_mod_zorva.parsers.mod_zorva_network_parser", "ModZorvaNetworkParser", true},
    {"usb", "syslog_ng_mod_zorva.parsers.mod_zorva_usb_parser", "ModZorvaUsbParser", true},
    {nullptr, "syslog_ng_mod_zorva.parsers.mod_zorva_basic_parser", "ModZorvaBasicParser", true},
    {"printing", "syslog_ng_mod_zorva.parsers.mod_zorva_printing_parser", "ModZorvaPrintingParser", true},
    {"oom", "syslog_ng_mod_zorva.parsers.mod_zorva_oom_parser", "ModZorvaOomParser", true},
    {"safepolicy", "syslog_ng_mod_zorva.parsers.mod_zorva_safepolicy_parser", "ModZorvaSafepolicyParser", true},
    {"pam", "syslog_ng_mod_zorva.parsers.mod_zorva_pam_parser", "ModZorvaPamParser", true},
    {"ovs", "syslog_ng_mod_zorva.parsers.mod_zorva_ovs_parser", "ModZorvaOvsParser", true},
    {"docker", "syslog_ng_mod_zorva.parsers.mod_zorva_docker_parser", "ModZorvaDockerParser", true},
    {"oned", "syslog_ng_mod_zorva.parsers.mod_zorva_oned_parser", "ModZorvaOnedParser", true},
};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

// The table in comparison order: the message types with their classes.
struct Entry {
    PyObject* message_type;
    PyObject* cls;
    bool takes_options;
};
std::vector<Entry> g_table;
PyObject* g_basic;
constexpr const char* kLabel = "ModZorvaParser.get_parser()";

Ref get_parser(const Call& call) {
    call.expect(1);
    PyObject* options = call[0];
    bool given = truth(options);
    bool unknown_names = given && check_option_names(kLabel, options, zorva::parser_option_names(), "a parser");
    Ref message_type = given ? options_get(options, "message_type") : none();
    if (!truth(message_type.get())) {
        // An unknown name is most likely the missing one misspelt: that diagnostic says enough.
        if (!unknown_names)
            report_configuration_mistake(kLabel, zorva::unknown_choice("message_type", std::nullopt,
                                                                       zorva::parser_message_types(),
                                                                       "or a message type of the catalogue"));
        return none();
    }
    for (const Entry& e : g_table) {
        int equal = PyObject_RichCompareBool(message_type.get(), e.message_type, Py_EQ);
        check_status(equal);
        if (equal) {
            return e.takes_options ? Ref::check(PyObject_CallFunctionObjArgs(e.cls, options, nullptr))
                                   : Ref::check(PyObject_CallFunctionObjArgs(e.cls, nullptr));
        }
    }
    return Ref::check(PyObject_CallFunctionObjArgs(g_basic, options, nullptr));
}

}  // namespace

ZORVA_MODULE(mod_zorva_parser) {
    for (size_t i = 0; i < kRowCount; ++i) {
        const Row& row = kRows[i];
        Ref cls = import_attr(row.module, row.cls);
        if (row.message_type)
            g_table.push_back({native_str(row.message_type).release(), cls.release(), row.takes_options});
        else
            g_basic = cls.release();
    }
    Ref factory = make_class(module, "ModZorvaParser", {}, {{"get_parser", get_parser, Kind::Static}});
    check_status(PyModule_AddObject(module, "ModZorvaParser", factory.release()));
}
