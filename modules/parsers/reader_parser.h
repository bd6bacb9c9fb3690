// Parsers that tag a line with their family's reader before the basic parser classifies it.
// Each derives from ModZorvaBasicParser: the base constructor runs first, then the reader is
// built; parse answers false on a rejected line, else what the base parse answers.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "kit.h"
#include "parsers/line_verdict.h"

namespace zorva::py {

struct ReaderParserState {
    PyObject* base_class = nullptr;
    PyObject* base_init = nullptr;
    PyObject* base_parse = nullptr;
    PyObject* reader_key = nullptr;  // null: the family keeps no member, one reader serves all
    PyObject* cls = nullptr;         // the class itself
};

template <class Reader>
ReaderParserState& reader_parser_state() {
    static ReaderParserState state;
    return state;
}

// The instance's own reader, or the family's shared one when it keeps no member; a shared
// reader holds nothing that a read changes.
template <class Reader>
const Reader& reader_of(PyObject* self) {
    auto& s = reader_parser_state<Reader>();
    if (!s.reader_key) {
        static const Reader shared;
        return shared;
    }
    return get_native<Reader>(self, s.reader_key);
}

template <class Reader>
Ref reader_parser_init(const Call& call) {
    call.expect(2);
    auto& s = reader_parser_state<Reader>();
    Ref done = Ref::check(PyObject_CallFunctionObjArgs(s.base_init, call[0], call[1], nullptr));
    if (s.reader_key) set_native(call[0], s.reader_key, std::make_shared<Reader>());
    return none();
}

// The base class's parse on the same object, answered unchanged.
template <class Reader>
Ref base_parse(const Call& call) {
    return Ref::check(PyObject_CallFunctionObjArgs(reader_parser_state<Reader>().base_parse, call[0], call[1], nullptr));
}

// The reader and the base parse in one pass over one read cache; the base parse is the basic
// parser's own (it is called through the base class, never through the object).
template <class Reader>
Ref reader_parser_parse(const Call& call) {
    call.expect(2);
    CoreMessage msg(call[1]);
    if (reader_of<Reader>(call[0]).read(msg) == zorva::Verdict::Reject) return boolean(false);
    if (BasicParse basic = registered_basic_parse(); basic && is_native_function(reader_parser_state<Reader>().base_parse))
        return basic(call[0], call[1], msg);
    return base_parse<Reader>(call);
}

// For a family whose steps a subclass may replace: an object of the class itself goes
// straight to the reader; any other goes through the object, so that a replaced step is the
// one used.
template <class Reader>
bool own_class(PyObject* self) {
    return reinterpret_cast<PyObject*>(Py_TYPE(self)) == reader_parser_state<Reader>().cls;
}

// Calls the object's handlers in order until one answers true.
inline bool first_that_recognises(PyObject* self, std::initializer_list<const char*> handlers, PyObject* msg) {
    for (const char* handler : handlers)
        if (truth(call_method(self, handler, {msg}).get())) return true;
    return false;
}

// parse of such a family: the reader, or the object's handlers, then the base class's parse.
template <class Reader>
Ref stepwise_parse(const Call& call, std::initializer_list<const char*> handlers) {
    call.expect(2);
    if (own_class<Reader>(call[0])) return reader_parser_parse<Reader>(call);
    if (!first_that_recognises(call[0], handlers, call[1])) return boolean(false);
    return base_parse<Reader>(call);
}

// __init__ of a family with several pattern members: each refers to the one reader.
template <class Reader>
void init_with_members(const Call& call, const std::vector<PyObject*>& member_keys) {
    reader_parser_init<Reader>(call);
    Ref reader = Ref::check(PyObject_GetAttr(call[0], reader_parser_state<Reader>().reader_key));
    for (PyObject* key : member_keys) check_status(PyObject_SetAttr(call[0], key, reader.get()));
}

// Defines class_name(ModZorvaBasicParser) in module; reader_member is the private member
// that holds the compiled line pattern(s), null for a family without one. A method of
// `extra` named like one of the defaults replaces it.
template <class Reader>
Ref define_reader_parser(PyObject* module, const char* class_name, const char* reader_member,
                         std::vector<MethodDef> extra = {}) {
    auto& s = reader_parser_state<Reader>();
    Ref base = import_attr("syslog_ng_mod_zorva.parsers.mod_zorva_basic_parser", "ModZorvaBasicParser");
    s.base_class = base.new_ref();
    s.base_init = Ref::check(PyObject_GetAttrString(base.get(), "__init__")).release();
    s.base_parse = Ref::check(PyObject_GetAttrString(base.get(), "parse")).release();
    if (reader_member) s.reader_key = intern((std::string("_") + class_name + "__" + reader_member).c_str());
    std::vector<MethodDef> methods = {{"__init__", reader_parser_init<Reader>}, {"parse", reader_parser_parse<Reader>}};
    for (const MethodDef& m : extra) {
        auto same = std::find_if(methods.begin(), methods.end(),
                                 [&](const MethodDef& d) { return std::string_view(d.name) == m.name; });
        if (same != methods.end())
            *same = m;
        else
            methods.push_back(m);
    }
    Ref cls = make_class(module, class_name, {base.get()}, methods);
    s.cls = cls.get();  // the module keeps it
    check_status(PyModule_AddObject(module, class_name, cls.new_ref()));
    return cls;
}

}  // namespace zorva::py
