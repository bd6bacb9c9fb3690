// syslog_ng_mod_zorva.sources.mod_zorva_quota_source: ModZorvaQuotaSource, the watcher of
// user and group quotas through the XML report of repquota.
#include "resource_source.h"
#include "sources/quota_report.h"

using namespace zorva::py;
using namespace zorva::py::sources;

namespace {

// Label that PyAlertHost prints with an exception raised while posting an alert through the log
// source.
constexpr const char* kPostLabel = "ModZorvaQuotaSource.__post_message()";

// Name of the private member that quota_init fills and that limit_percent reads back.
PyObject* limit_key() { return key("_ModZorvaQuotaSource__limit_percent"); }

// Reads the member again at each call and passes it through float(). Before quota_init has stored
// it, the attribute lookup fails.
double limit_percent(PyObject* self) { return to_float(Ref::check(PyObject_GetAttr(self, limit_key())).get()); }

// Turns a QuotaRecord into a dict with four text keys. check_limits and check_quota both return
// records in this form.
Ref record_dict(const zorva::QuotaRecord& r) {
    Ref d = Ref::check(PyDict_New());
    check_status(PyDict_SetItemString(d.get(), "quota_type", native_str(r.quota_type).get()));
    check_status(PyDict_SetItemString(d.get(), "quota_device", native_str(r.quota_device).get()));
    check_status(PyDict_SetItemString(d.get(), "quota_user", native_str(r.quota_user).get()));
    check_status(PyDict_SetItemString(d.get(), "quota_group", native_str(r.quota_group).get()));
    return d;
}

// A record entry as text; "" when missing.
std::string entry_text(PyObject* record, const char* name) {
    // A missing key falls back to the empty text. A text value is used as it is, and any other
    // value is converted with str_of, so a number 5 becomes "5".
    Ref empty = native_str("");
    Ref v = options_get(record, name, empty.get());
    auto s = string_value(v.get());
    return s ? *s : str_of(v.get());
}

// Only runs the base constructor. The limit member is set later, by init.
Ref quota_new_init(const Call& call) {
    static PyObject* base_init = base_method("__init__");
    auto args = bind_arguments(call, {"options", "log_source"}, 1);
    Ref done = Ref::check(PyObject_CallFunctionObjArgs(base_init, call[0], args[0], args[1], nullptr));
    return none();
}

// params is read for the same four keys that record_dict writes, and any missing key becomes "".
// The alert pairs themselves come from quota_alert_pairs.
Ref quota_post_message(const Call& call) {
    auto args = bind_arguments(call, {"params"}, 1);
    zorva::QuotaRecord r{entry_text(args[0], "quota_type"), entry_text(args[0], "quota_device"),
                         entry_text(args[0], "quota_user"), entry_text(args[0], "quota_group")};
    PyAlertHost(call[0], kPostLabel, false).post(zorva::quota_alert_pairs(r));
    return none();
}

// limits: the blockLimits or FileLimits element, or any object with get(name, default).
Ref check_limits(const Call& call) {
    // Arguments are bound in order, so args[4] is limits.
    auto args = bind_arguments(call, {"quota_type", "device", "name_type", "name", "limits"}, 1);
    Ref zero = native_str("0");
    double figures[3];
    const char* names[3] = {"used", "soft", "hard"};
    // A missing used, soft or hard figure falls back to "0", which float() turns into 0.0.
    for (int i = 0; i < 3; ++i) figures[i] = to_float(options_get(args[4], names[i], zero.get()).get());
    // Non-text arguments such as numbers are converted with str_of before the check.
    auto text = [](PyObject* o) { return is_text(o) ? *string_value(o) : str_of(o); };
    auto record = zorva::check_limit_figures(text(args[0]), text(args[1]), text(args[2]), text(args[3]), figures[0],
                                             figures[1], figures[2], limit_percent(call[0]));
    return record ? record_dict(*record) : none();
}

// The report must convert through string_value. The records come back in the order
// zorva::check_quota returns them, judged against the limit stored on the object.
Ref check_quota(const Call& call) {
    auto args = bind_arguments(call, {"report"}, 1);
    auto report = string_value(args[0]);
    if (!report) throw_python(PyExc_TypeError, std::string("report must be a byte string, not ") + Py_TYPE(args[0])->tp_name);
    auto records = zorva::check_quota(*report, limit_percent(call[0]));
    Ref list = Ref::check(PyList_New(0));
    for (const auto& r : records) check_status(PyList_Append(list.get(), record_dict(r).get()));
    return list;
}

// The base init's answer is ignored, and this always answers true. When the base init has switched
// the source off, run still returns at once through enabled().
Ref quota_init(const Call& call) {
    static PyObject* base_init = base_method("init");
    call.expect(1);
    PyObject* self = call[0];
    Ref answer = Ref::check(PyObject_CallFunctionObjArgs(base_init, self, nullptr));
    Ref fallback = Ref::check(PyFloat_FromDouble(100.0));
    // limit_percent falls back to 100.0. PyNumber_Float also accepts a numeric text, so "90" is
    // stored as 90.0.
    Ref limit = Ref::check(PyNumber_Float(event_param(self, "limit_percent", fallback.get()).get()));
    check_status(PyObject_SetAttr(self, limit_key(), limit.get()));
    return boolean(true);
}

Ref quota_run(const Call& call) {
    call.expect(1);
    PyObject* self = call[0];
    // A source that is switched off returns before any plan or run state is made.
    if (!enabled(self)) return none();
    zorva::PollingPlan plan;
    plan.trigger_process = trigger_process(self);
    plan.period = survey_period(self);
    auto exit = exit_signal(self);
    // Passing true here makes a failed post reach the monitor as zorva::Error for that poll,
    // rather than ending the run.
    PyAlertHost host(self, kPostLabel, true);
    // Read at each poll; a member that no longer converts fails that poll only.
    auto limit = [self] {
        try {
            return limit_percent(self);
        } catch (const PythonError&) {
            // Errors outside Exception, such as KeyboardInterrupt or SystemExit, are rethrown
            // unchanged so that they still end the run.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            throw zorva::Error(current_error());
        }
    };
    // With a persist-name, the poll state is the one kept for that name in this process, so a
    // reloaded source goes on from it.
    SourceRun<zorva::QuotaPollState> run(self);
    zorva::run_quota_monitor(limit, plan, *exit, host, run.get());
    return none();
}

}  // namespace

// The name-mangled method names let the class's own code reach them as __post_message,
// __check_limits and __check_quota.
ZORVA_MODULE(mod_zorva_quota_source) {
    define_resource_source(module, "ModZorvaQuotaSource",
                           {{"__init__", quota_new_init},
                            {"_ModZorvaQuotaSource__post_message", quota_post_message},
                            {"_ModZorvaQuotaSource__check_limits", check_limits},
                            {"_ModZorvaQuotaSource__check_quota", check_quota},
                            {"init", quota_init},
                            {"run", quota_run}});
}
