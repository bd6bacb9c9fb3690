// syslog_ng_mod_zorva.parsers.mod_zorva_safepolicy_parser: SafePolicy and ModZorvaSafepolicyParser.
#include "reader_parser.h"
#include "security_policy_reader.h"

using namespace zorva::py;

namespace {

PyObject* k_policy;

const zorva::SafePolicy& policy_of(PyObject* self) { return get_native<zorva::SafePolicy>(self, k_policy); }

Ref optional_str(const std::optional<std::string>& v) { return v ? native_str(*v) : none(); }

Ref policy_init(const Call& call) {
    call.expect_range(4, 5);
    std::optional<std::string> user;
    if (call.size() == 5 && call[4] != Py_None) user = str_of(call[4]);
    set_native(call[0], k_policy,
               std::make_shared<zorva::SafePolicy>(str_of(call[1]), str_of(call[2]), str_of(call[3]), user));
    return none();
}

Ref policy_type(const Call& call) { return native_str(policy_of(call[0]).type()); }
Ref policy_exe(const Call& call) { return native_str(policy_of(call[0]).exe()); }
Ref policy_state(const Call& call) { return native_str(policy_of(call[0]).state()); }
Ref policy_user(const Call& call) { return optional_str(policy_of(call[0]).user()); }

Ref policy_from_record_data(const Call& call) {
    call.expect(2);
    std::map<std::string, std::string, std::less<>> data;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    if (!PyDict_Check(call[1])) throw_python(PyExc_TypeError, "record data must be a dict");
    while (PyDict_Next(call[1], &pos, &key, &value)) data[str_of(key)] = str_of(value);
    zorva::SafePolicy policy = [&] {
        try {
            return zorva::SafePolicy::from_record_data(data);
        } catch (const zorva::SafePolicyError& e) {
            throw_python(PyExc_ValueError, e.what());
        }
    }();
    Ref obj = Ref::check(PyObject_CallFunctionObjArgs(call[0], native_str(policy.type()).get(),
                                                      native_str(policy.exe()).get(),
                                                      native_str(policy.state()).get(),
                                                      optional_str(policy.user()).get(), nullptr));
    return obj;
}

void add_property(PyObject* cls, const char* name, Body getter) {
    Ref fn = make_function(name, getter);
    Ref prop = Ref::check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type), fn.get(), nullptr));
    check_status(PyObject_SetAttrString(cls, name, prop.get()));
}

Ref parse_safepolicy(const Call& call) {
    call.expect(2);
    auto& s = reader_parser_state<zorva::SecurityPolicyReader>();
    CoreMessage msg(call[1]);
    return boolean(get_native<zorva::SecurityPolicyReader>(call[0], s.reader_key).read(msg) == zorva::Verdict::Classify);
}

}  // namespace

ZORVA_MODULE(mod_zorva_safepolicy_parser) {
    k_policy = intern("_SafePolicy__policy");
    // SafePolicy.from_record_data builds through the class, so subclasses get their own kind.
    Ref policy = make_class(module, "SafePolicy", {},
                            {{"__init__", policy_init}, {"from_record_data", policy_from_record_data, Kind::Class}});
    add_property(policy.get(), "type", policy_type);
    add_property(policy.get(), "exe", policy_exe);
    add_property(policy.get(), "state", policy_state);
    add_property(policy.get(), "user", policy_user);
    check_status(PyModule_AddObject(module, "SafePolicy", policy.release()));
    define_reader_parser<zorva::SecurityPolicyReader>(module, "ModZorvaSafepolicyParser", "reader",
                                                      {{"parse_safepolicy", parse_safepolicy}});
}
