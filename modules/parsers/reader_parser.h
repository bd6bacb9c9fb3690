// Parsers that tag a line with their family's reader before the basic parser classifies it.
// Each derives from ModZorvaBasicParser: the base constructor runs first, then the reader is
// built; parse answers false on a rejected line, else what the base parse answers.
#pragma once

#include <memory>
#include <string>

#include "kit.h"
#include "line_verdict.h"

namespace zorva::py {

struct ReaderParserState {
    PyObject* base_class = nullptr;
    PyObject* base_init = nullptr;
    PyObject* base_parse = nullptr;
    PyObject* reader_key = nullptr;
};

template <class Reader>
ReaderParserState& reader_parser_state() {
    static ReaderParserState state;
    return state;
}

template <class Reader>
Ref reader_parser_init(const Call& call) {
    call.expect(2);
    auto& s = reader_parser_state<Reader>();
    Ref done = Ref::check(PyObject_CallFunctionObjArgs(s.base_init, call[0], call[1], nullptr));
    set_native(call[0], s.reader_key, std::make_shared<Reader>());
    return none();
}

template <class Reader>
Ref reader_parser_parse(const Call& call) {
    call.expect(2);
    auto& s = reader_parser_state<Reader>();
    const Reader& reader = get_native<Reader>(call[0], s.reader_key);
    CoreMessage msg(call[1]);
    if (reader.read(msg) == zorva::Verdict::Reject) return boolean(false);
    return Ref::check(PyObject_CallFunctionObjArgs(s.base_parse, call[0], call[1], nullptr));
}

// Defines class_name(ModZorvaBasicParser) in module; reader_member is the private member
// that holds the compiled line pattern(s).
template <class Reader>
Ref define_reader_parser(PyObject* module, const char* class_name, const char* reader_member,
                         std::vector<MethodDef> extra = {}) {
    auto& s = reader_parser_state<Reader>();
    Ref base = import_attr("syslog_ng_mod_zorva.parsers.mod_zorva_basic_parser", "ModZorvaBasicParser");
    s.base_class = base.new_ref();
    s.base_init = Ref::check(PyObject_GetAttrString(base.get(), "__init__")).release();
    s.base_parse = Ref::check(PyObject_GetAttrString(base.get(), "parse")).release();
    s.reader_key = intern((std::string("_") + class_name + "__" + reader_member).c_str());
    std::vector<MethodDef> methods = {{"__init__", reader_parser_init<Reader>}, {"parse", reader_parser_parse<Reader>}};
    methods.insert(methods.end(), extra.begin(), extra.end());
    Ref cls = make_class(module, class_name, {base.get()}, methods);
    check_status(PyModule_AddObject(module, class_name, cls.new_ref()));
    return cls;
}

}  // namespace zorva::py
