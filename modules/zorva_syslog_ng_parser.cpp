// syslog_ng_mod_zorva.zorva_syslog_ng_parser: the parser entry class that syslog-ng
// instantiates; it forwards every call to the parser the factory built.
#include "kit.h"

using namespace zorva::py;

namespace {

PyObject* k_parser;
PyObject* k_parse;
PyObject* k_deinit;
PyObject* g_get_parser;

Ref entry_init(const Call& call) {
    call.expect(2);
    Ref parser = Ref::check(PyObject_CallFunctionObjArgs(g_get_parser, call[1], nullptr));
    check_status(PyObject_SetAttr(call[0], k_parser, parser.get()));
    Ref held = Ref::check(PyObject_GetAttr(call[0], k_parser));
    return boolean(truth(held.get()));
}

PyObject* g_entry_class;

Ref forward(PyObject* self, PyObject* op, PyObject* arg) {
    // An object of the class itself holds the parser in its own dictionary (the class has no
    // attribute of that name); any other object is asked the generic way.
    PyObject* held = nullptr;
    if (Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(g_entry_class)) {
        thread_local internals::VersionMemo memo;
        held = static_cast<PyObject*>(
            internals::own_item(memo, self, k_parser, [](PyObject* item) -> void* { return item; }));  // borrowed
    }
    Ref parser = held ? Ref::borrow(held) : Ref::check(PyObject_GetAttr(self, k_parser));
    Ref answer = call_method_with(parser.get(), op, arg);
    return boolean(truth(answer.get()));
}

Ref entry_parse(const Call& call) {
    call.expect(2);
    return forward(call[0], k_parse, call[1]);
}

Ref entry_deinit(const Call& call) {
    call.expect(1);
    ReleasedAtDeinit release{call[0], k_parser};
    return forward(call[0], k_deinit, nullptr);
}

}  // namespace

ZORVA_MODULE(zorva_syslog_ng_parser) {
    k_parser = intern("parser");
    k_parse = intern("parse");
    k_deinit = intern("deinit");
    Ref factory = import_attr("syslog_ng_mod_zorva.parsers.mod_zorva_parser", "ModZorvaParser");
    g_get_parser = Ref::check(PyObject_GetAttrString(factory.get(), "get_parser")).release();
    Ref entry = make_class(module, "ZorvaSyslogNgParser", {},
                           {{"init", entry_init}, {"parse", entry_parse}, {"deinit", entry_deinit}});
    g_entry_class = entry.get();  // the module keeps it
    check_status(PyModule_AddObject(module, "ZorvaSyslogNgParser", entry.release()));
}
