// syslog_ng_mod_zorva.sources.mod_zorva_source: the source factory. Loading it loads the
// three resource source modules, whichever source the configuration asks for.
#include "../driver_option_check.h"
#include "kit.h"

using namespace zorva::py;

namespace {

struct Row {
    const char* subgroup;
    const char* module;
    const char* cls;
};

// Import and comparison order.
const Row kRows[] = {
    {"diskspace", "syslog_ng_mod_zorva.sources.mod_zorva_disk_space_source", "ModZorvaDiskSpaceSource"},
    {"ram", "syslog_ng_mod_zorva.sources.mod_zorva_ram_source", "ModZorvaRamSource"},
    {"quota", "syslog_ng_mod_zorva.sources.mod_zorva_quota_source", "ModZorvaQuotaSource"},
};

struct Entry {
    PyObject* subgroup;
    PyObject* cls;
};
std::vector<Entry> g_table;
PyObject* g_resources;
constexpr const char* kLabel = "ModZorvaSource.get_source()";

bool equal(PyObject* a, PyObject* b) {
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    check_status(eq);
    return eq != 0;
}

Ref get_source(const Call& call) {
    auto args = bind_arguments(call, {"options", "log_source"});
    PyObject* options = args[0];
    if (!truth(options)) {
        report_configuration_mistake(kLabel, zorva::unknown_choice("source_type", std::nullopt, zorva::source_types()));
        return none();
    }
    bool unknown_names = check_option_names(kLabel, options, zorva::source_option_names(), "a source");
    Ref source_type = options_get(options, "source_type");
    Ref empty = native_str("");
    Ref source_subgroup = options_get(options, "source_subgroup", empty.get());
    if (!truth(source_type.get()) || !equal(source_type.get(), g_resources)) {
        // A missing type next to an unknown name is most likely that name misspelt: said already.
        std::optional<std::string> type = chosen_text(source_type.get());
        if (type || !unknown_names)
            report_configuration_mistake(kLabel, zorva::unknown_choice("source_type", type, zorva::source_types()));
        return none();
    }
    for (const Entry& e : g_table)
        if (equal(source_subgroup.get(), e.subgroup))
            return Ref::check(PyObject_CallFunctionObjArgs(e.cls, options, args[1], nullptr));
    std::optional<std::string> subgroup = chosen_text(source_subgroup.get());
    if (subgroup || !unknown_names)
        report_configuration_mistake(kLabel,
                                     zorva::unknown_choice("source_subgroup", subgroup, zorva::source_subgroups()));
    return none();
}

}  // namespace

ZORVA_MODULE(mod_zorva_source) {
    for (const Row& row : kRows)
        g_table.push_back({native_str(row.subgroup).release(), import_attr(row.module, row.cls).release()});
    g_resources = native_str("resources").release();
    Ref factory = make_class(module, "ModZorvaSource", {}, {{"get_source", get_source, Kind::Static}});
    check_status(PyModule_AddObject(module, "ModZorvaSource", factory.release()));
}
