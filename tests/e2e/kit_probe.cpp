// Test-only drivers built with the binding kit, to prove it inside the real daemon:
// a source posting a few messages, a parser tagging them, a destination writing them out.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "daemon_message.h"
#include "kit.h"

using namespace zorva::py;

namespace {

PyObject* k_tag;
PyObject* k_path;
PyObject* k_count;
PyObject* k_exit;

std::string option(PyObject* options, const char* key) {
    Ref v = options_get(options, key);
    return v.get() == Py_None ? std::string() : str_of(v.get());
}

Ref parser_init(const Call& call) {
    call.expect(2);
    check_status(PyObject_SetAttr(call[0], k_tag, native_str(option(call[1], "tag")).get()));
    return boolean(true);
}

// Reads and writes by name, made a field per call: a probe, not a per-record path.
std::string get(const PyMessage& msg, const std::string& name, zorva::As as = zorva::As::Text) {
    return std::string(msg.read(zorva::Field(name), as));
}
void set(PyMessage& msg, const std::string& name, std::string_view value) { msg.write(zorva::Field(name), value); }

Ref parser_parse(const Call& call) {
    call.expect(2);
    Ref tag = Ref::check(PyObject_GetAttr(call[0], k_tag));
    PyMessage msg(call[1]);
    set(msg, "kit.tag", str_of(tag.get()));
    msg.write(zorva::Field("kit.seen"), msg.read(zorva::Field("MESSAGE")));
    // Cases each path must answer alike: a name never set, a value with a NUL, a macro.
    set(msg, "kit.absent", "[" + get(msg, "kit.never.set") + "]");
    set(msg, "kit.nul", std::string("a\0b", 3));
    set(msg, "kit.facility", get(msg, "FACILITY"));
    msg.set_pri(4 * 8 + 5);
    // Values written from the message's own bytes, large enough that the writes move them.
    const std::string big(20000, 'b');
    set(msg, "kit.big", big);
    bool kept = true;
    for (int i = 0; i < 4; ++i) {
        std::string name = "kit.big" + std::to_string(i);
        msg.write(zorva::Field(name), msg.read(zorva::Field("kit.big")));
        kept = kept && get(msg, name) == big;
    }
    set(msg, "kit.copied", kept ? "kept" : "lost");
    // A name the daemon refuses, an input-chosen name, and an object that is not the daemon's
    // message: the first and the last through the mapping, which a dictionary answers as itself.
    set(msg, "kit.empty", "[" + get(msg, "") + "]");
    msg.write_named("kit.named", msg.read_named("kit.tag"));
    Ref other = Ref::check(PyDict_New());
    PyMessage foreign(other.get());
    set(foreign, "kit.x", "y");
    set(msg, "kit.foreign", get(foreign, "kit.x") == "y" && PyDict_Size(other.get()) == 1 ? "mapped" : "wrong");
    return boolean(true);
}

Ref destination_init(const Call& call) {
    call.expect(2);
    check_status(PyObject_SetAttr(call[0], k_path, native_str(option(call[1], "path")).get()));
    return boolean(true);
}

Ref destination_send(const Call& call) {
    call.expect(2);
    Ref path = Ref::check(PyObject_GetAttr(call[0], k_path));
    PyMessage msg(call[1]);
    // The message is read-only here: a write gets the daemon's own refusal.
    std::string write = "written";
    try {
        set(msg, "kit.late", "x");
    } catch (const PythonError&) {
        write = current_error().type;
    }
    std::string line = get(msg, "kit.seen") + " " + get(msg, "kit.tag") + " " + get(msg, "kit.absent") + " " +
                       std::to_string(get(msg, "kit.nul", zorva::As::Bytes).size()) + " " + get(msg, "kit.facility") +
                       " " + write + " " + get(msg, "PRI") + " " + get(msg, "kit.copied") + " " +
                       get(msg, "kit.empty") + " " + get(msg, "kit.named") + " " + get(msg, "kit.foreign") + "\n";
    FILE* f = std::fopen(str_of(path.get()).c_str(), "a");
    if (!f) return boolean(false);
    std::fputs(line.c_str(), f);
    std::fclose(f);
    // Which path served the process so far, for the test to compare.
    if (FILE* u = std::fopen((str_of(path.get()) + ".uses").c_str(), "w")) {
        std::fprintf(u, "%lu\n", daemon::used() ? 1UL : 0UL);
        std::fclose(u);
    }
    return boolean(true);
}

Ref source_init(const Call& call) {
    call.expect(2);
    std::string count = option(call[1], "count");
    check_status(PyObject_SetAttr(call[0], k_count, integer(count.empty() ? 1 : std::stoi(count)).get()));
    check_status(PyObject_SetAttr(call[0], k_exit, Py_False));
    return boolean(true);
}

Ref source_run(const Call& call) {
    call.expect(1);
    PyObject* self = call[0];
    Ref count = Ref::check(PyObject_GetAttr(self, k_count));
    Ref log_message = import_attr("syslogng", "LogMessage");
    for (long i = 0; i < PyLong_AsLong(count.get()); ++i) {
        Ref text = native_str("kit message " + std::to_string(i));
        Ref msg = Ref::check(PyObject_CallFunctionObjArgs(log_message.get(), text.get(), nullptr));
        call_method(self, "post_message", {msg.get()});
    }
    while (!truth(Ref::check(PyObject_GetAttr(self, k_exit)).get())) {
        Py_BEGIN_ALLOW_THREADS usleep(20000);
        Py_END_ALLOW_THREADS
    }
    return none();
}

Ref source_request_exit(const Call& call) {
    call.expect(1);
    check_status(PyObject_SetAttr(call[0], k_exit, Py_True));
    return none();
}

Ref answer_none(const Call&) { return none(); }

}  // namespace

ZORVA_MODULE(zorva_kit_probe) {
    k_tag = intern("_KitParser__tag");
    k_path = intern("_KitDestination__path");
    k_count = intern("_KitSource__count");
    k_exit = intern("_KitSource__exit");
    Ref parser = make_class(module, "KitParser", {}, {{"init", parser_init}, {"parse", parser_parse}});
    Ref destination_base = import_attr("syslog_ng_mod_zorva.destinations", "Destination");
    Ref abc_meta = import_attr("abc", "ABCMeta");
    Ref destination = make_class(module, "KitDestination", {destination_base.get()},
                                 {{"init", destination_init}, {"send", destination_send}}, abc_meta.get());
    Ref log_source = import_attr("syslogng", "LogSource");
    Ref source = make_class(module, "KitSource", {log_source.get()},
                            {{"init", source_init},
                             {"run", source_run},
                             {"request_exit", source_request_exit},
                             {"deinit", answer_none}});
    check_status(PyModule_AddObject(module, "KitParser", parser.release()));
    check_status(PyModule_AddObject(module, "KitDestination", destination.release()));
    check_status(PyModule_AddObject(module, "KitSource", source.release()));
}
