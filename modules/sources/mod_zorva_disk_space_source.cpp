// syslog_ng_mod_zorva.sources.mod_zorva_disk_space_source: ModZorvaDiskSpaceSource, the
// watcher of the free space of configured directories. Its flags live in the directory
// entries of the catalogue's own event parameters, shared by every disk source, and last for
// the process: an init sets them only before the first run of its persist-name.
#include <mutex>

#include "resource_source.h"
#include "system/blocking.h"

using namespace zorva::py;
using namespace zorva::py::sources;

namespace {

constexpr const char* kPostLabel = "ModZorvaDiskSpaceSource.__post_message()";

PyObject* directories_key() { return key("_ModZorvaDiskSpaceSource__directories"); }

// The entries as the source holds them: each read goes to the entry's map.
class PyDirectoryEntries final : public zorva::DirectoryEntries {
public:
    explicit PyDirectoryEntries(Ref list) : list_(std::move(list)) {}

    std::size_t size() override {
        Py_ssize_t n = PyObject_Length(list_.get());
        if (n < 0) throw PythonError{};
        return static_cast<std::size_t>(n);
    }

    std::string path(std::size_t i) override {
        Ref root = native_str("/");
        Ref path = options_get(entry(i).get(), "path", root.get());
        auto text = is_text(path.get()) ? string_value(path.get()) : std::nullopt;
        if (!text)
            throw_python(PyExc_TypeError,
                         std::string("directory path must be a text, not ") + Py_TYPE(path.get())->tp_name);
        return *text;
    }

    zorva::DiskLimits limits(std::size_t i) override {
        Ref e = entry(i);
        Ref zero = integer(0);
        Ref percent = Ref::check(PyFloat_FromDouble(97.0));
        zorva::DiskLimits limits;
        limits.limit_bytes = to_int(options_get(e.get(), "limit_bytes", zero.get()).get());
        limits.limit_percent = to_float(options_get(e.get(), "limit_percent", percent.get()).get());
        return limits;
    }

    zorva::AlertState state(std::size_t i) override {
        Ref e = entry(i);
        zorva::AlertState s;
        s.threshold_reached = truth(options_get(e.get(), "threshold_reached", Py_False).get());
        s.trigger_process = trigger_name(options_get(e.get(), "trigger_process", Py_False).get());
        return s;
    }

    void set_state(std::size_t i, const zorva::AlertState& s) override {
        Ref e = entry(i);
        Ref before = options_get(e.get(), "trigger_process", Py_False);
        check_status(PyObject_SetItem(e.get(), native_str("threshold_reached").get(), s.threshold_reached ? Py_True : Py_False));
        // A trigger that has fired is false for the rest of the process, until an init.
        if (s.trigger_process.empty() && !trigger_name(before.get()).empty())
            check_status(PyObject_SetItem(e.get(), native_str("trigger_process").get(), Py_False));
    }

private:
    Ref entry(std::size_t i) { return Ref::check(PySequence_GetItem(list_.get(), static_cast<Py_ssize_t>(i))); }
    Ref list_;
};

Ref disk_new_init(const Call& call) {
    static PyObject* base_init = base_method("__init__");
    auto args = bind_arguments(call, {"options", "log_source"}, 1);
    Ref done = Ref::check(PyObject_CallFunctionObjArgs(base_init, call[0], args[0], args[1], nullptr));
    check_status(PyObject_SetAttr(call[0], directories_key(), Ref::check(PyList_New(0)).get()));
    return none();
}

Ref disk_init(const Call& call) {
    static PyObject* base_init = base_method("init");
    call.expect(1);
    PyObject* self = call[0];
    Ref answer = Ref::check(PyObject_CallFunctionObjArgs(base_init, self, nullptr));
    if (!truth(answer.get())) return boolean(false);
    Ref empty = Ref::check(PyList_New(0));
    Ref directories = event_param(self, "directories", empty.get());
    check_status(PyObject_SetAttr(self, directories_key(), directories.get()));
    // Made anew by a reload, the source goes on with the flags its last run left.
    if (SourceRun<zorva::UnmeasuredPaths>(self).get().begun) return boolean(true);
    // The reset of the shared entries never lands in the middle of another source's decision.
    auto lock = zorva::lock_blocking(zorva::directory_entries_mutex());
    Ref iter = Ref::check(PyObject_GetIter(directories.get()));
    while (Ref entry = Ref::steal(PyIter_Next(iter.get()))) {
        Ref update = Ref::check(PyDict_New());
        check_status(PyDict_SetItemString(update.get(), "threshold_reached", Py_False));
        check_status(PyDict_SetItemString(update.get(), "trigger_process", call_method(self, "_get_trigger_process").get()));
        call_method(entry.get(), "update", {update.get()});
    }
    if (PyErr_Occurred()) throw PythonError{};
    return boolean(true);
}

Ref disk_post_message(const Call& call) {
    auto args = bind_arguments(call, {"path"}, 1);
    auto path = string_value(args[0]);
    if (!path) throw_python(PyExc_TypeError, "path must be a text");
    PyAlertHost(call[0], kPostLabel, false).post({{"directory", *path}});
    return none();
}

Ref disk_run(const Call& call) {
    call.expect(1);
    PyObject* self = call[0];
    if (!enabled(self)) return none();
    double period = survey_period(self);
    PyDirectoryEntries entries(Ref::check(PyObject_GetAttr(self, directories_key())));
    auto exit = exit_signal(self);
    PyAlertHost host(self, kPostLabel, false);
    SourceRun<zorva::UnmeasuredPaths> run(self);
    zorva::run_disk_monitor(period, entries, *exit, host, run.get());
    return none();
}

}  // namespace

ZORVA_MODULE(mod_zorva_disk_space_source) {
    define_resource_source(module, "ModZorvaDiskSpaceSource",
                           {{"__init__", disk_new_init},
                            {"init", disk_init},
                            {"run", disk_run},
                            {"_ModZorvaDiskSpaceSource__post_message", disk_post_message}});
}
