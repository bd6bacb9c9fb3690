// syslog_ng_mod_zorva.config.mod_zorva_events: the process-wide event catalogue, seen from
// Python as the group maps of one message type.
#include <memory>
#include <string>
#include <unordered_map>

#include "catalogue/event_catalogue.h"
#include "json_convert.h"
#include "kit.h"

using namespace zorva::py;
using zorva::EventCatalogue;
using zorva::EventDescription;

namespace {

PyObject* g_catalogue_key;  // the instance's reference to the core's catalogue
PyObject* g_views_key;      // message type -> the group map already handed out
PyObject* g_switched_off_key;  // paths of the event files the user settings switched off
PyObject* g_re_compile;
// The constructor's defaults, bound when the module is loaded.
PyObject* g_default_settings_dir;
PyObject* g_default_user_settings_file;

std::string path_argument(PyObject* o, const char* name) {
    auto path = string_value(o);
    if (!path)
        throw_python(PyExc_TypeError, std::string("ModZorvaEvents() argument '") + name +
                                          "' must be a text or a byte string, not " + Py_TYPE(o)->tp_name);
    return *path;
}

Ref events_init(const Call& call) {
    static const char* const kNames[] = {"default_settings_dir", "user_settings_file"};
    PyObject* const defaults[] = {g_default_settings_dir, g_default_user_settings_file};
    // Missing arguments take the defaults as keywords; bind_arguments then reports the rest.
    Ref kwargs = call.keywords_copy();
    for (size_t i = call.size() > 0 ? call.size() - 1 : 0; i < 2; ++i)
        if (!PyDict_GetItemString(kwargs.get(), kNames[i]))
            check_status(PyDict_SetItemString(kwargs.get(), kNames[i], defaults[i]));
    auto args = bind_arguments(call.with_kwargs(kwargs.get()), {kNames[0], kNames[1]}, 1);
    std::string settings_dir = path_argument(args[0], kNames[0]);
    std::string user_settings_file = path_argument(args[1], kNames[1]);

    PyObject* self = call[0];
    // The core's catalogue lives for the process; the instance only refers to it.
    const EventCatalogue& catalogue = EventCatalogue::instance(settings_dir, user_settings_file);
    set_native(self, g_catalogue_key, std::shared_ptr<const EventCatalogue>(&catalogue, [](const EventCatalogue*) {}));
    Ref views = Ref::check(PyDict_New());
    check_status(PyObject_SetAttr(self, g_views_key, views.get()));
    // For explanations of a missing event (the demo): built once, with the instance.
    Ref switched_off = Ref::check(PyList_New(0));
    for (const std::string& path : catalogue.switched_off())
        check_status(PyList_Append(switched_off.get(), native_str(path).get()));
    check_status(PyObject_SetAttr(self, g_switched_off_key, switched_off.get()));
    return none();
}

bool ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The group map that a dictionary keyed by the catalogue's message types would give for
// this key: texts by text (ASCII byte strings too under 2.7), numbers, true/false and None
// by value; keys of any other kind match nothing.
const zorva::EventGroups* find_groups(const EventCatalogue& catalogue, PyObject* type) {
    if (is_text(type)) {
        std::string s = *string_value(type);
        if (is_bytes(type) && !ascii(s)) return nullptr;
        return catalogue.get_event_groups(s);
    }
    if (type == Py_None || PyBool_Check(type) || is_int(type) || PyFloat_Check(type)) {
        try {
            return catalogue.get_event_groups_for_key(json_from_python(type));
        } catch (const PythonError&) {
            // an int beyond 64 bits: no settings file can hold such a key
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

// The expression texts of the description give way to the interpreter's own compiled
// expressions, so callers can use them as patterns.
void compiled_expressions(PyObject* view, const char* key, const EventDescription::Expressions& expressions) {
    if (expressions.empty()) return;
    Ref compiled = Ref::check(PyDict_New());
    for (const auto& [field, regex] : expressions) {
        Ref pattern = Ref::check(PyObject_CallFunctionObjArgs(g_re_compile, text(regex->pattern()).get(), nullptr));
        check_status(PyDict_SetItem(compiled.get(), text(field).get(), pattern.get()));
    }
    check_status(PyDict_SetItem(view, text(key).get(), compiled.get()));
}

Ref description_view(const EventDescription& event) {
    Ref view = python_from_json(event.settings());
    compiled_expressions(view.get(), "filter-regular-expressions", event.filter_expressions());
    compiled_expressions(view.get(), "exclude-regular-expressions", event.exclude_expressions());
    return view;
}

Ref group_map_view(const zorva::EventGroups& groups) {
    // A description the catalogue registered under several group values is one object here too.
    std::unordered_map<const EventDescription*, Ref> views;
    Ref map = Ref::check(PyDict_New());
    for (const auto& [value, events] : groups.entries()) {
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(events.size())));
        Py_ssize_t i = 0;
        for (const auto& event : events) {
            Ref& view = views[event.get()];
            if (!view) view = description_view(*event);
            PyList_SET_ITEM(list.get(), i++, view.new_ref());
        }
        check_status(PyDict_SetItem(map.get(), python_from_json(value).get(), list.get()));
    }
    return map;
}

Ref get_event_groups(const Call& call) {
    auto args = bind_arguments(call, {"message_type"}, 1);
    PyObject* self = call[0];
    PyObject* type = args[0];
    const EventCatalogue& catalogue = get_native<const EventCatalogue>(self, g_catalogue_key);
    Ref views = Ref::check(PyObject_GetAttr(self, g_views_key));
    if (PyObject_Hash(type) == -1) throw PythonError{};
    if (PyObject* cached = PyDict_GetItem(views.get(), type)) return Ref::borrow(cached);

    const zorva::EventGroups* groups = find_groups(catalogue, type);
    if (!groups) return none();
    // Two threads may build the same map; the first one stored is the one every caller gets.
    Ref view = group_map_view(*groups);
    return call_method(views.get(), "setdefault", {type, view.get()});
}

}  // namespace

ZORVA_MODULE(mod_zorva_events) {
    g_catalogue_key = intern("_ModZorvaEvents__catalogue");
    g_views_key = intern("_ModZorvaEvents__group_views");
    g_switched_off_key = intern("_ModZorvaEvents__switched_off");
    g_re_compile = import_attr("re", "compile").release();

    Ref settings_dir = native_str(EventCatalogue::kDefaultSettingsDir);
    Ref user_settings_file = native_str(EventCatalogue::kDefaultUserSettingsFile);
    g_default_settings_dir = settings_dir.new_ref();
    g_default_user_settings_file = user_settings_file.new_ref();
    check_status(PyModule_AddObject(module, "default_settings_dir", settings_dir.release()));
    check_status(PyModule_AddObject(module, "user_settings_file", user_settings_file.release()));

    Ref events = make_class(module, "ModZorvaEvents", {},
                            {{"__init__", events_init}, {"get_event_groups", get_event_groups}});
    Ref singleton = import_attr("syslog_ng_mod_zorva.common.mod_zorva_decorators", "singleton");
    Ref wrapper = Ref::check(PyObject_CallFunctionObjArgs(singleton.get(), events.get(), nullptr));
    check_status(PyModule_AddObject(module, "ModZorvaEvents", wrapper.release()));
}
