// syslog_ng_mod_zorva.sources.mod_zorva_source: the source factory. Loading it loads the
// three resource source modules, whichever source the configuration asks for.
#include "../driver_option_check.h"
#include "kit.h"

using namespace zorva::py;

namespace {

// Static description of a source kind: the subgroup value, the module that defines it and its
// class name.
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
    const char* subgroup;
    PyObject* cls;
};
// Filled once at module load in kRows order. The class references are held for the process.
std::vector<Entry> g_table;
constexpr const char* kLabel = "ModZorvaSource.get_source()";

// choose_source checks the two options and report_mistakes prints any problem under kLabel. When
// nothing is chosen, or the chosen subgroup matches no row, the answer is None. Otherwise the
// first matching class is built with the options and log source.
Ref get_source(const Call& call) {
    auto args = bind_arguments(call, {"options", "log_source"});
    PyObject* options = args[0];
    zorva::DriverChoice choice = zorva::choose_source(given_options(options, {"source_type", "source_subgroup"}));
    report_mistakes(kLabel, choice);
    if (!choice.chosen) return none();
    for (const Entry& e : g_table)
        if (*choice.chosen == e.subgroup) return Ref::check(PyObject_CallFunctionObjArgs(e.cls, options, args[1], nullptr));
    return none();
}

}  // namespace

ZORVA_MODULE(mod_zorva_source) {
    // All three modules are imported here, so loading the factory also defines every resource
    // source class.
    for (const Row& row : kRows)
        g_table.push_back({row.subgroup, import_attr(row.module, row.cls).release()});
    Ref factory = make_class(module, "ModZorvaSource", {}, {{"get_source", get_source, Kind::Static}});
    check_status(PyModule_AddObject(module, "ModZorvaSource", factory.release()));
}
