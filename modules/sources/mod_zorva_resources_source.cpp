// syslog_ng_mod_zorva.sources.mod_zorva_resources_source: ModZorvaResourcesSource, the base
// of the resource sources: options, log source, the catalogue event's parameters, the exit
// request.
#include "resource_source.h"

using namespace zorva::py;
using namespace zorva::py::sources;

namespace {

// The catalogue class is called anew in each load_params call. The references live for the
// process.
PyObject* g_catalogue;  // ModZorvaEvents
PyObject* g_common;     // ModZorvaCommon

void set(PyObject* self, const char* name, PyObject* value) { check_status(PyObject_SetAttr(self, key(name), value)); }

// _event_params starts as an empty dict until init loads it. The exit signal is held in a
// shared_ptr so that a running loop can keep its own copy.
Ref base_new_init(const Call& call) {
    auto args = bind_arguments(call, {"options", "log_source"}, 1);
    PyObject* self = call[0];
    set(self, "_event_params", Ref::check(PyDict_New()).get());
    set(self, "_message_params", call_method(g_common, "MessageParams").get());
    set(self, "_options", args[0]);
    set(self, "_log_source", args[1]);
    set(self, "_exit", Py_False);
    set_native(self, key("_ModZorvaResourcesSource__exit_signal"), std::make_shared<zorva::ExitSignal>());
    return none();
}

// The last event registered under source_type and source_subgroup decides both members.
Ref load_params(const Call& call) {
    call.expect(1);
    PyObject* self = call[0];
    Ref catalogue = Ref::check(PyObject_CallFunctionObjArgs(g_catalogue, nullptr));
    Ref options = Ref::check(PyObject_GetAttr(self, key("_options")));
    Ref source_type = options_get(options.get(), "source_type");
    Ref source_subgroup = options_get(options.get(), "source_subgroup");
    // An empty or missing source_type leaves the empty params, which base_init then turns into a
    // switched-off source.
    if (!truth(source_type.get())) return none();
    Ref groups = call_method(catalogue.get(), "get_event_groups", {source_type.get()});
    if (!truth(groups.get())) return none();
    Ref events = call_method(groups.get(), "get", {source_subgroup.get()});
    if (!truth(events.get())) return none();
    Ref iter = Ref::check(PyObject_GetIter(events.get()));
    while (Ref event = Ref::steal(PyIter_Next(iter.get()))) {
        set(self, "_event_params", options_get(event.get(), "event-params").get());
        set(self, "_message_params", call_method(g_common, "get_message_params", {event.get()}).get());
    }
    // PyIter_Next returns null both at the end and on error, so the pending error is checked here.
    if (PyErr_Occurred()) throw PythonError{};
    return none();
}

// Returns "" unless notify_after_start is non-empty and its enabled value is the text "1". A
// missing enabled counts as "1". The trigger_process value is returned as stored, and trigger_name
// drops anything that is not a non-empty text.
Ref get_trigger_process(const Call& call) {
    call.expect(1);
    Ref empty_map = Ref::check(PyDict_New());
    Ref notify = event_param(call[0], "notify_after_start", empty_map.get());
    if (!truth(notify.get())) return native_str("");
    Ref one = native_str("1");
    Ref on = options_get(notify.get(), "enabled", one.get());
    int equal = PyObject_RichCompareBool(on.get(), one.get(), Py_EQ);
    check_status(equal);
    if (!equal || !is_text(on.get())) return native_str("");
    Ref empty = native_str("");
    return options_get(notify.get(), "trigger_process", empty.get());
}

// Always answers true. Subclasses that test the answer, as the disk source does, go on in every
// case.
Ref base_init(const Call& call) {
    call.expect(1);
    PyObject* self = call[0];
    call_method(self, "_ModZorvaResourcesSource__load_params");
    Ref params = Ref::check(PyObject_GetAttr(self, key("_event_params")));
    // An empty or false value here means no event matched the options.
    if (!truth(params.get())) {
        // No event for this source: switched off, run returns at once.
        Ref off = Ref::check(PyDict_New());
        check_status(PyDict_SetItemString(off.get(), "enabled", native_str("0").get()));
        set(self, "_event_params", off.get());
    }
    return boolean(true);
}

// Sets both the _exit member seen from Python and the native signal that the running monitor waits
// on.
Ref request_exit(const Call& call) {
    call.expect(1);
    set(call[0], "_exit", Py_True);
    exit_signal(call[0])->request();
    return none();
}

// Nothing to release. The members are kept until the object goes.
Ref deinit(const Call& call) {
    call.expect(1);
    return none();
}

}  // namespace

ZORVA_MODULE(mod_zorva_resources_source) {
    // Both imports happen once, at module load. Their references are released into the globals and
    // kept for the process.
    g_catalogue = import_attr("syslog_ng_mod_zorva.config.mod_zorva_events", "ModZorvaEvents").release();
    g_common = import_attr("syslog_ng_mod_zorva.common.mod_zorva_common", "ModZorvaCommon").release();
    Ref cls = make_class(module, "ModZorvaResourcesSource", {},
                         {{"__init__", base_new_init},
                          {"_ModZorvaResourcesSource__load_params", load_params},
                          {"_get_trigger_process", get_trigger_process},
                          {"init", base_init},
                          {"request_exit", request_exit},
                          {"deinit", deinit}});
    check_status(PyModule_AddObject(module, "ModZorvaResourcesSource", cls.release()));
}
