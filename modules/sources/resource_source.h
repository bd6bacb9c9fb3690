// What the resource source modules share over the base class ModZorvaResourcesSource: the
// members they read, the conversions of event parameters by the interpreter's own int()
// and float(), and the alert host that builds, prepares and posts one alert.
#pragma once

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "kit.h"
#include "sources/exit_signal.h"
#include "sources/resource_monitor.h"

namespace zorva::py::sources {

// Attribute names, interned once per module; called with the interpreter lock held.
inline PyObject* key(const char* name) {
    static std::unordered_map<std::string, PyObject*> keys;
    PyObject*& k = keys[name];
    if (!k) k = intern(name);
    return k;
}

// The exit request kept beside the instance's _exit member; a copy of the owner, so a
// running loop keeps it alive whatever happens to the attribute.
inline std::shared_ptr<ExitSignal> exit_signal(PyObject* self) {
    Ref capsule = Ref::check(PyObject_GetAttr(self, key("_ModZorvaResourcesSource__exit_signal")));
    void* p = PyCapsule_GetPointer(capsule.get(), typeid(ExitSignal).name());
    if (!p) throw PythonError{};
    return *static_cast<std::shared_ptr<ExitSignal>*>(p);
}

// The source's persist-name, which the daemon sets on the entry before its init; none for
// an entry without one (outside the daemon).
inline std::optional<std::string> persist_name(PyObject* self) {
    Ref log_source = Ref::check(PyObject_GetAttr(self, key("_log_source")));
    Ref name = Ref::steal(PyObject_GetAttr(log_source.get(), key("persist_name")));
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        return std::nullopt;
    }
    return is_text(name.get()) ? string_value(name.get()) : std::nullopt;
}

// The run a source goes on from: the one kept for its persist-name in this process, or a
// run of its own when it has no name.
template <class State>
class SourceRun {
public:
    explicit SourceRun(PyObject* self) {
        if (auto name = persist_name(self)) kept_ = &zorva::kept_run<State>(*name);
    }
    zorva::KeptRun<State>& get() { return kept_ ? *kept_ : own_; }

private:
    zorva::KeptRun<State> own_;
    zorva::KeptRun<State>* kept_ = nullptr;
};

// self._event_params.get(name, fallback)
inline Ref event_param(PyObject* self, const char* name, PyObject* fallback) {
    Ref params = Ref::check(PyObject_GetAttr(self, key("_event_params")));
    return options_get(params.get(), name, fallback);
}

// Only the text "1" switches a source on.
inline bool enabled(PyObject* self) {
    Ref one = native_str("1");
    Ref value = event_param(self, "enabled", one.get());
    if (!is_text(value.get())) return false;
    int equal = PyObject_RichCompareBool(value.get(), one.get(), Py_EQ);
    check_status(equal);
    return equal != 0;
}

inline Ref builtin(const char* name) { return import_attr(is_python2() ? "__builtin__" : "builtins", name); }

// float(value)
inline double to_float(PyObject* value) {
    Ref f = Ref::check(PyNumber_Float(value));
    return PyFloat_AsDouble(f.get());
}

// int(value): a number cut toward zero, a text that spells a whole decimal number. Values
// beyond 64 bits compare as the nearest bound.
inline std::int64_t to_int(PyObject* value) {
    static PyObject* int_type = builtin("int").release();
    Ref n = Ref::check(PyObject_CallFunctionObjArgs(int_type, value, nullptr));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

// A trigger name the process check can match: a non-empty text; anything else arms nothing.
inline std::string trigger_name(PyObject* value) {
    if (!is_text(value) || !truth(value)) return {};
    return *string_value(value);
}

// self._get_trigger_process(), through the object.
inline std::string trigger_process(PyObject* self) {
    return trigger_name(call_method(self, "_get_trigger_process").get());
}

// float(self._event_params.get('survey_frequency_sec', 5))
inline double survey_period(PyObject* self) {
    Ref fallback = integer(5);
    return to_float(event_param(self, "survey_frequency_sec", fallback.get()).get());
}

// ModZorvaResourcesSource.<name>, for a subclass that runs the base's step first.
inline PyObject* base_method(const char* name) {
    Ref base = import_attr("syslog_ng_mod_zorva.sources.mod_zorva_resources_source", "ModZorvaResourcesSource");
    return Ref::check(PyObject_GetAttrString(base.get(), name)).release();
}

// Defines class_name(ModZorvaResourcesSource) in module; the module also loads the common
// services and takes LogMessage from the binding module, as every source module does.
inline void define_resource_source(PyObject* module, const char* class_name, const std::vector<MethodDef>& methods) {
    Ref base = import_attr("syslog_ng_mod_zorva.sources.mod_zorva_resources_source", "ModZorvaResourcesSource");
    import_attr("syslog_ng_mod_zorva.common.mod_zorva_common", "ModZorvaCommon");
    Ref log_message = import_attr("syslogng", "LogMessage");
    Ref cls = make_class(module, class_name, {base.get()}, methods);
    check_status(PyModule_AddObject(module, "LogMessage", log_message.release()));
    check_status(PyModule_AddObject(module, class_name, cls.release()));
}

// Builds each alert as a new LogMessage, writes the pairs, prepares it with
// ModZorvaCommon.prepare_event and the source's _message_params, and posts it through the
// log source; only the posting is guarded, printed with `post_label`.
class PyAlertHost final : public AlertHost {
public:
    // errors_to_core: errors of the interpreter (not requests to stop it) reach the
    // monitor as zorva::Error, for a monitor that prints a failed poll and goes on.
    PyAlertHost(PyObject* self, const char* post_label, bool errors_to_core)
        : self_(self), label_(post_label), errors_to_core_(errors_to_core) {}

    void post(const AlertPairs& pairs) override {
        try {
            build_and_post(pairs);
        } catch (const PythonError&) {
            if (errors_to_core_ && PyErr_ExceptionMatches(PyExc_Exception)) throw zorva::Error(current_error());
            throw;
        }
    }

private:
    void build_and_post(const AlertPairs& pairs) {
        static PyObject* log_message = import_attr("syslogng", "LogMessage").release();
        static PyObject* common = import_attr("syslog_ng_mod_zorva.common.mod_zorva_common", "ModZorvaCommon").release();
        Ref msg = Ref::check(PyObject_CallFunctionObjArgs(log_message, nullptr));
        PyMessage view(msg.get());
        write_alert_pairs(view, pairs);
        Ref params = Ref::check(PyObject_GetAttr(self_, key("_message_params")));
        call_method(common, "prepare_event", {msg.get(), params.get()});
        Ref log_source = Ref::check(PyObject_GetAttr(self_, key("_log_source")));
        Ref posted = Ref::steal(PyObject_CallMethod(log_source.get(), const_cast<char*>("post_message"),
                                                    const_cast<char*>("O"), msg.get()));
        if (!posted) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
            print_current_exception(label_);
        }
    }

    PyObject* self_;
    const char* label_;
    bool errors_to_core_;
};

}  // namespace zorva::py::sources
