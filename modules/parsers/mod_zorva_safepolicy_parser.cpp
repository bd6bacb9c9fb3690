// syslog_ng_mod_zorva.parsers.mod_zorva_safepolicy_parser: SafePolicy and ModZorvaSafepolicyParser.
#include "reader_parser.h"
#include "parsers/security_policy_reader.h"

using namespace zorva::py;

namespace {

// The four property names, in constructor order; the indices used by policy_field and g_field_keys
// follow this order.
const char* const kFields[] = {"type", "exe", "state", "user"};
// Mangled private names, interned at load, under which each instance keeps its four values.
PyObject* g_field_keys[4];  // "_SafePolicy__type", ...

using RecordMap = std::map<std::string, std::string, std::less<>>;

// Re-raises a policy error as a Python ValueError with the same message.
[[noreturn]] void raise_policy_error(const zorva::SafePolicyError& e) { throw_python(PyExc_ValueError, e.what()); }

// Stores the four values; the first parameter is named script_type but is stored as type.
Ref policy_init(const Call& call) {
    // user defaults to absent
    Ref kwargs = call.keywords_copy();
    // Counting self, a size below five means user was not given positionally; if it is also not a
    // keyword, it is set to None.
    if (call.size() < 5 && !PyDict_GetItemString(kwargs.get(), "user"))
        check_status(PyDict_SetItemString(kwargs.get(), "user", Py_None));
    auto args = bind_arguments(call.with_kwargs(kwargs.get()), {"script_type", "exe", "state", "user"}, 1);
    // Stores the values in kFields order, so args[0] becomes _SafePolicy__type.
    for (size_t i = 0; i < 4; ++i) check_status(PyObject_SetAttr(call[0], g_field_keys[i], args[i]));
    return none();
}

// Property getter I: reads the private member of kFields[I] from the object.
template <size_t I>
Ref policy_field(const Call& call) {
    call.expect(1);
    return Ref::check(PyObject_GetAttr(call[0], g_field_keys[I]));
}

Ref policy_from_record_data(const Call& call) {
    auto args = bind_arguments(call, {"data"}, 1);
    // Anything other than a dictionary raises TypeError.
    if (!PyDict_Check(args[0])) throw_python(PyExc_TypeError, "record data must be a dict");
    // Both keys and values are turned into texts with str_of before the policy reads them.
    RecordMap data;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(args[0], &pos, &key, &value)) data[str_of(key)] = str_of(value);
    // The lambda turns SafePolicyError into ValueError; raise_policy_error never returns, so the
    // lambda either yields a policy or raises.
    zorva::SafePolicy policy = [&] {
        try {
            return zorva::SafePolicy::from_record_data(data);
        } catch (const zorva::SafePolicyError& e) {
            raise_policy_error(e);
        }
    }();
    // An absent user becomes None.
    Ref user = policy.user() ? native_str(*policy.user()) : none();
    // Built through the class it was called on, so a subclass gets its own kind.
    return Ref::check(PyObject_CallFunctionObjArgs(call[0], native_str(policy.type()).get(),
                                                   native_str(policy.exe()).get(),
                                                   native_str(policy.state()).get(), user.get(), nullptr));
}

// Wraps a getter in a function, wraps that in the builtin property type, and sets it on the class
// under the same name.
void add_property(PyObject* cls, const char* name, Body getter) {
    Ref fn = make_function(name, getter);
    Ref prop = Ref::check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type), fn.get(), nullptr));
    check_status(PyObject_SetAttrString(cls, name, prop.get()));
}

// Maps each tool in SafePolicy::tools() to its type; type_of is dereferenced, so each listed tool
// must have a type.
Ref script_types() {
    Ref table = Ref::check(PyDict_New());
    for (const std::string& tool : zorva::SafePolicy::tools())
        check_status(PyDict_SetItem(table.get(), native_str(tool).get(),
                                    native_str(*zorva::SafePolicy::type_of(tool)).get()));
    return table;
}

using Reader = zorva::SecurityPolicyReader;

// True only for a Classify verdict; every other verdict answers false.
Ref parse_safepolicy(const Call& call) {
    auto args = bind_arguments(call, {"msg"}, 1);
    CoreMessage msg(args[0]);
    return boolean(reader_of<Reader>(call[0]).read(msg) == zorva::Verdict::Classify);
}

// Goes through the object's parse_safepolicy, so a subclass's own is the one used.
Ref parse(const Call& call) {
    // Has no own-class shortcut: it always calls the object's parse_safepolicy, then the base
    // parse only on true.
    call.expect(2);
    if (!truth(call_method(call[0], "parse_safepolicy", {call[1]}).get())) return boolean(false);
    return base_parse<Reader>(call);
}

// Static, so there is no self; sep defaults to "=" when only the collection is given.
Ref split_to_kv(const Call& call) {
    Ref kwargs = call.keywords_copy();
    if (call.size() < 2 && !PyDict_GetItemString(kwargs.get(), "sep"))
        check_status(PyDict_SetItemString(kwargs.get(), "sep", native_str("=").get()));
    auto args = bind_arguments(call.with_kwargs(kwargs.get()), {"collection", "sep"});
    std::vector<std::string> tokens;
    Ref it = Ref::check(PyObject_GetIter(args[0]));
    // PyIter_Next yields null both at the end and on error; the PyErr_Occurred check after the
    // loop tells them apart.
    while (PyObject* item = PyIter_Next(it.get())) {
        // Holds the item's reference so that each item is released after it is turned into a text.
        Ref token = Ref::steal(item);
        tokens.push_back(str_of(item));
    }
    if (PyErr_Occurred()) throw PythonError{};
    // The views point into tokens, which lives until the function returns.
    std::vector<std::string_view> views(tokens.begin(), tokens.end());
    RecordMap kv = [&] {
        try {
            // Errors from the split become ValueError.
            return Reader::split_to_kv(views, str_of(args[1]));
        } catch (const zorva::SafePolicyError& e) {
            raise_policy_error(e);
        }
    }();
    Ref out = Ref::check(PyDict_New());
    // The output follows RecordMap's sorted key order.
    for (const auto& [k, v] : kv) check_status(PyDict_SetItem(out.get(), native_str(k).get(), native_str(v).get()));
    return out;
}

}  // namespace

ZORVA_MODULE(mod_zorva_safepolicy_parser) {
    // Interned before the class is built, since the constructor and getters use these keys.
    for (size_t i = 0; i < 4; ++i) g_field_keys[i] = intern((std::string("_SafePolicy__") + kFields[i]).c_str());
    // SafePolicy is a plain class with __init__ and the class method from_record_data.
    Ref policy = make_class(module, "SafePolicy", {},
                            {{"__init__", policy_init}, {"from_record_data", policy_from_record_data, Kind::Class}});
    add_property(policy.get(), "type", policy_field<0>);
    add_property(policy.get(), "exe", policy_field<1>);
    add_property(policy.get(), "state", policy_field<2>);
    add_property(policy.get(), "user", policy_field<3>);
    // Class attribute mapping each tool to its script type.
    check_status(PyObject_SetAttrString(policy.get(), "_SafePolicy__script_types", script_types().get()));
    check_status(PyModule_AddObject(module, "SafePolicy", policy.release()));
    // The parser keeps no member: one reader, writing to the system log, serves every parser.
    define_reader_parser<Reader>(module, "ModZorvaSafepolicyParser", nullptr,
                                 {{"parse_safepolicy", parse_safepolicy},
                                  {"parse", parse},
                                  {"_ModZorvaSafepolicyParser__split_to_kv", split_to_kv, Kind::Static}});
}
