// syslog_ng_mod_zorva.sources.mod_zorva_ram_source: ModZorvaRamSource, the memory watcher.
#include "resource_source.h"

using namespace zorva::py;
using namespace zorva::py::sources;

namespace {

constexpr const char* kPostLabel = "ModZorvaRamSource.__post_message()";

// Takes only self. The alert gets no pairs of its own, only what PyAlertHost's preparation adds.
Ref ram_post_message(const Call& call) {
    call.expect(1);
    PyAlertHost(call[0], kPostLabel, false).post({});
    return none();
}

// The limits are read from the event parameters once for each run. A change in them only counts
// from the next run.
Ref ram_run(const Call& call) {
    call.expect(1);
    PyObject* self = call[0];
    if (!enabled(self)) return none();
    // The default is 209715200 bytes, which is 200 × 1024 × 1024. to_int also accepts a text such
    // as "1024".
    Ref default_bytes = integer(209715200);
    Ref default_percent = Ref::check(PyFloat_FromDouble(90.0));
    zorva::MemoryLimits limits;
    limits.limit_bytes = to_int(event_param(self, "limit_bytes", default_bytes.get()).get());
    limits.limit_percent = to_float(event_param(self, "limit_percent", default_percent.get()).get());
    zorva::PollingPlan plan;
    plan.period = survey_period(self);
    plan.trigger_process = trigger_process(self);
    auto exit = exit_signal(self);
    PyAlertHost host(self, kPostLabel, false);
    // The alert state is kept per persist-name, so a reload neither raises an alert again nor
    // forgets one.
    SourceRun<zorva::AlertState> run(self);
    zorva::run_memory_monitor(limits, plan, *exit, host, run.get());
    return none();
}

}  // namespace

ZORVA_MODULE(mod_zorva_ram_source) {
    define_resource_source(module, "ModZorvaRamSource",
                           {{"_ModZorvaRamSource__post_message", ram_post_message}, {"run", ram_run}});
}
