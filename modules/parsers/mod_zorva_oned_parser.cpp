// syslog_ng_mod_zorva.parsers.mod_zorva_oned_parser: ModZorvaOnedParser.
#include "parsers/cloud_call_reader.h"
#include "reader_parser.h"

using namespace zorva::py;

namespace {

using Reader = zorva::CloudCallReader;

PyObject* k_function;  // "function"

// Runs the base constructor and builds the reader, then sets two private members: a set of five
// call names and a one-entry name dictionary.
Ref oned_init(const Call& call) {
    reader_parser_init<Reader>(call);
    Ref read_only = Ref::check(PySet_New(nullptr));
    for (const char* name : {"info", "infoextended", "raftstatus", "monitoring", "status"})
        check_status(PySet_Add(read_only.get(), native_str(name).get()));
    Ref names = Ref::check(PyDict_New());
    check_status(PyDict_SetItem(names.get(), native_str("one").get(), native_str("DRAVN_LOG_FUNCTION").get()));
    check_status(PyObject_SetAttrString(call[0], "_ModZorvaOnedParser__functions_not_saved", read_only.get()));
    check_status(PyObject_SetAttrString(call[0], "_ModZorvaOnedParser__message_names", names.get()));
    return none();
}

// Looks up data["function"], which must be a text, and answers whether the reader counts that call
// as read-only.
Ref check_function(const Call& call) {
    auto args = bind_arguments(call, {"data"}, 1);
    Ref function = Ref::check(PyObject_GetItem(args[0], k_function));
    if (!is_text(function.get())) throw_python(PyExc_TypeError, "the call name must be a text");
    // An answer of true makes oned_parse drop the line.
    return boolean(Reader::is_read_only(*string_value(function.get())));
}

// The match's named groups, as texts.
Ref groups_of(const zorva::CloudCall& c) {
    Ref data = Ref::check(PyDict_New());
    const std::pair<const char*, const std::string*> items[] = {
        {"datetime", &c.datetime}, {"request_id", &c.request_id}, {"uid", &c.uid},
        {"function", &c.function}, {"result", &c.result}};
    for (auto& [name, value] : items) check_status(PyDict_SetItemString(data.get(), name, text(*value).get()));
    return data;
}

// A subclass's own check_function is the one that decides.
Ref oned_parse(const Call& call) {
    call.expect(2);
    PyObject* self = call[0];
    CoreMessage msg(call[1]);
    const Reader& reader = reader_of<Reader>(self);
    // The class's own objects let reader.read decide; a Reject answers false without calling the
    // base parse.
    if (own_class<Reader>(self)) {
        if (reader.read(msg) == zorva::Verdict::Reject) return boolean(false);
        return base_parse<Reader>(call);
    }
    // A subclass's object is matched first, and its own check_function then sees the named groups.
    std::optional<zorva::CloudCall> found = reader.match(msg);
    if (!found) return boolean(false);
    // A line whose call check_function marks as true is dropped, and nothing is written for it.
    if (truth(call_method(self, "check_function", {groups_of(*found).get()}).get())) return boolean(false);
    // The match is written into the message before the base parse, so the base parse sees those
    // fields.
    Reader::write(msg, *found);
    return base_parse<Reader>(call);
}

}  // namespace

ZORVA_MODULE(mod_zorva_oned_parser) {
    // Interned once at load; check_function uses it as the dictionary key.
    k_function = intern("function");
    define_reader_parser<Reader>(module, "ModZorvaOnedParser", "regex_oned",
                                 {{"__init__", oned_init}, {"parse", oned_parse}, {"check_function", check_function}});
}
