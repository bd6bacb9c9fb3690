// syslog_ng_mod_zorva.parsers.mod_zorva_basic_parser: ModZorvaBasicParser, the base of every
// event parser and the default parser: finds, filters and prepares the catalogue event.
#include "basic_event_parser.h"
#include "event_filters.h"
#include "json_convert.h"
#include "kit.h"

using namespace zorva::py;

namespace {

PyObject* k_parser;   // _ModZorvaBasicParser__parser: the core parser
PyObject* k_options;  // _ModZorvaBasicParser__options
PyObject* k_events;   // _ModZorvaBasicParser__events
PyObject* g_catalogue_class;

std::string option_text(PyObject* options, const char* key) {
    Ref v = options_get(options, key);
    if (!truth(v.get())) return {};
    return str_of(v.get());
}

zorva::BasicEventParser& core_parser(PyObject* self) { return get_native<zorva::BasicEventParser>(self, k_parser); }

Ref basic_init(const Call& call) {
    call.expect(2);
    PyObject* self = call[0];
    PyObject* options = call[1];
    // The process-wide catalogue, built at its first use with the default paths.
    Ref events = Ref::check(PyObject_CallFunctionObjArgs(g_catalogue_class, nullptr));
    check_status(PyObject_SetAttr(self, k_events, events.get()));
    check_status(PyObject_SetAttr(self, k_options, options));
    zorva::ParserOptions parsed{option_text(options, "message_type"), option_text(options, "message_group_key")};
    set_native(self, k_parser, std::make_shared<zorva::BasicEventParser>(std::move(parsed)));
    return none();
}

Ref basic_parse(const Call& call) {
    call.expect(2);
    CoreMessage msg(call[1]);
    return boolean(core_parser(call[0]).parse(msg));
}

Ref basic_deinit(const Call& call) {
    call.expect(1);
    return boolean(true);
}

// An event description handed in from Python (the catalogue's view, or a plain dict): its
// compiled expressions become their pattern texts again.
zorva::Json description_json(PyObject* event) {
    if (!PyDict_Check(event)) return json_from_python(event);
    Ref copy = Ref::check(PyDict_Copy(event));
    for (const char* key : {"filter-regular-expressions", "exclude-regular-expressions"}) {
        PyObject* patterns = PyDict_GetItemString(copy.get(), key);  // borrowed
        if (!patterns || !PyDict_Check(patterns)) continue;
        Ref texts = Ref::check(PyDict_New());
        PyObject *field, *pattern;
        Py_ssize_t pos = 0;
        while (PyDict_Next(patterns, &pos, &field, &pattern)) {
            Ref text = Ref::steal(PyObject_GetAttrString(pattern, "pattern"));
            if (!text) {
                PyErr_Clear();
                text = Ref::borrow(pattern);
            }
            check_status(PyDict_SetItem(texts.get(), field, text.get()));
        }
        check_status(PyDict_SetItemString(copy.get(), key, texts.get()));
    }
    return json_from_python(copy.get());
}

// Patterns compiled from the description's own texts; a text that does not compile has none.
class DescriptionPatterns final : public zorva::FilterPatterns {
public:
    explicit DescriptionPatterns(const zorva::Json& event, std::string_view key) {
        auto it = event.find(std::string(key));
        if (it == event.end() || !it->is_object()) return;
        for (const auto& [field, text] : it->items()) {
            if (!text.is_string()) continue;
            try {
                patterns_.emplace(field, zorva::Regex(text.get<std::string>()));
            } catch (const zorva::RegexError&) {
            }
        }
    }
    const zorva::Regex* pattern(std::string_view field) const override {
        auto it = patterns_.find(std::string(field));
        return it == patterns_.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, zorva::Regex> patterns_;
};

Ref match_values(const Call& call) {
    call.expect(3);
    CoreMessage msg(call[2]);
    return boolean(zorva::match_values(description_json(call[1]), msg, zorva::process_syscall_table()));
}

Ref not_match_excluded_values(const Call& call) {
    call.expect(3);
    CoreMessage msg(call[2]);
    return boolean(zorva::not_match_excluded_values(description_json(call[1]), msg));
}

Ref match_regular_expressions(const Call& call) {
    call.expect(3);
    CoreMessage msg(call[2]);
    zorva::Json event = description_json(call[1]);
    DescriptionPatterns patterns(event, zorva::kFilterRegularExpressions);
    return boolean(zorva::match_regular_expressions(event, patterns, msg));
}

Ref not_match_excluded_regular_expressions(const Call& call) {
    call.expect(3);
    CoreMessage msg(call[2]);
    return boolean(zorva::not_match_excluded_regular_expressions(description_json(call[1]), nullptr, msg));
}

}  // namespace

ZORVA_MODULE(mod_zorva_basic_parser) {
    k_parser = intern("_ModZorvaBasicParser__parser");
    k_options = intern("_ModZorvaBasicParser__options");
    k_events = intern("_ModZorvaBasicParser__events");
    g_catalogue_class = import_attr("syslog_ng_mod_zorva.config.mod_zorva_events", "ModZorvaEvents").release();
    Ref common = Ref::check(PyImport_ImportModule("syslog_ng_mod_zorva.common.mod_zorva_common"));
    // The system-call table is read once, while the class is defined; a failure fails the load.
    zorva::process_syscall_table();
    Ref cls = make_class(module, "ModZorvaBasicParser", {},
                         {
                             {"__init__", basic_init},
                             {"parse", basic_parse},
                             {"deinit", basic_deinit},
                             {"_match_values", match_values},
                             {"_not_match_excluded_values", not_match_excluded_values},
                             {"_match_regular_expressions", match_regular_expressions},
                             {"_not_match_excluded_regular_expressions", not_match_excluded_regular_expressions},
                         });
    check_status(PyModule_AddObject(module, "ModZorvaBasicParser", cls.release()));
}
