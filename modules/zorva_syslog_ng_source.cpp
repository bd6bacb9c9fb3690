// syslog_ng_mod_zorva.zorva_syslog_ng_source: the source entry class that syslog-ng
// instantiates. It derives from syslog-ng's LogSource, found when the module loads, and
// forwards every call to the resource source the factory built with the entry as its
// log source.
#include "kit.h"

using namespace zorva::py;

namespace {

PyObject* k_source;
PyObject* g_get_source;

Ref entry_init(const Call& call) {
    auto args = bind_arguments(call, {"options"}, 1);
    PyObject* self = call[0];
    Ref source = Ref::check(PyObject_CallFunctionObjArgs(g_get_source, args[0], self, nullptr));
    check_status(PyObject_SetAttr(self, k_source, source.get()));
    Ref held = Ref::check(PyObject_GetAttr(self, k_source));
    if (!truth(held.get())) return boolean(false);
    held = Ref::check(PyObject_GetAttr(self, k_source));
    return boolean(truth(call_method(held.get(), "init").get()));
}

Ref forward(const Call& call, const char* op) {
    call.expect(1);
    Ref source = Ref::check(PyObject_GetAttr(call[0], k_source));
    call_method(source.get(), op);
    return none();
}

Ref entry_run(const Call& call) { return forward(call, "run"); }
Ref entry_request_exit(const Call& call) { return forward(call, "request_exit"); }
Ref entry_deinit(const Call& call) {
    ReleasedAtDeinit release{call[0], k_source};
    return forward(call, "deinit");
}

// from syslogng import LogSource: outside syslog-ng the binding module has no types.
Ref log_source_class() {
    Ref binding = Ref::check(PyImport_ImportModule("syslogng"));
    Ref cls = Ref::steal(PyObject_GetAttrString(binding.get(), "LogSource"));
    if (!cls) {
        PyErr_Clear();
        throw_python(PyExc_ImportError, "cannot import name LogSource");
    }
    return cls;
}

}  // namespace

ZORVA_MODULE(zorva_syslog_ng_source) {
    k_source = intern("source");
    Ref base = log_source_class();
    Ref factory = import_attr("syslog_ng_mod_zorva.sources.mod_zorva_source", "ModZorvaSource");
    g_get_source = Ref::check(PyObject_GetAttrString(factory.get(), "get_source")).release();
    Ref entry = make_class(module, "ZorvaSyslogNgSource", {base.get()},
                           {{"init", entry_init},
                            {"run", entry_run},
                            {"request_exit", entry_request_exit},
                            {"deinit", entry_deinit}});
    check_status(PyModule_AddObject(module, "ZorvaSyslogNgSource", entry.release()));
}
