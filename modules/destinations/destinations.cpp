// syslog_ng_mod_zorva.destinations: the package module; offers the destination interface
// and the debug wrapper under the package's own name. CPython 3 only.
#include "kit.h"

using namespace zorva::py;

namespace {

// Runs once the package is in sys.modules with its __path__, so its submodule can load.
int exec_destinations(PyObject* module) {
    PyObject* done = guard([&] {
        for (const char* name : {"Destination", "DebugDestination"}) {
            Ref cls = import_attr("syslog_ng_mod_zorva.destinations.destination", name);
            check_status(PyModule_AddObject(module, name, cls.release()));
        }
        return Py_None;
    });
    return done ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_destinations)},
    {0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "destinations", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_destinations() {
    setup_runtime();
    return PyModuleDef_Init(&definition);
}
