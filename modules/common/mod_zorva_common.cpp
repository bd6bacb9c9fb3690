// syslog_ng_mod_zorva.common.mod_zorva_common: the system tables, event parameters, event
// preparation, identity enrichment and the running-process check, over the core's services.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "system/account_tables.h"
#include "preparation/event_preparation.h"
#include "preparation/identity.h"
#include "json_convert.h"
#include "kit.h"
#include "preparation/message_params.h"
#include "system/process_check.h"
#include "system/syscall_table.h"

using namespace zorva::py;
using zorva::AccountTable;
using Field = zorva::MessageParams::Field;

namespace {

// Interned attribute name under which each AccountTable view stores its native table; table_of
// reads it back for every view method.
PyObject* g_table_key;          // private attribute holding the view's table
// Released reference to the MessageParams class, made at module init and kept for the process;
// get_message_params instantiates it.
PyObject* g_message_params;     // ModZorvaCommon.MessageParams
// Each view is made once at module init and handed out by both the class methods and the private
// class attributes, so every caller shares the same object.
PyObject* g_uid_view;           // the live views, one per table, kept for the process
PyObject* g_gid_view;

// The ten fields in the order params_init and get_message_params set them; all_params converts the
// same ten.
constexpr Field kAllFields[] = {
    Field::Type,         Field::SyslogFacility, Field::SyslogPriority,        Field::Main,
    Field::Extend,       Field::CheckSudo,      Field::NeedUsername,          Field::NeedGroupname,
    Field::NeedAccountTypeFromId, Field::NeedAccountTypeFromName,
};

// Seven fields default to an empty dict; Type, SyslogFacility and SyslogPriority default to an
// empty string (see default_value).
bool is_map_field(Field f) { return f != Field::Type && f != Field::SyslogFacility && f != Field::SyslogPriority; }

// ---- account tables ------------------------------------------------------------------

Ref table_dict(const AccountTable& table) {
    // A fresh dict copy: changing it never reaches the table it came from.
    Ref dict = Ref::check(PyDict_New());
    for (const auto& [id, name] : table.items())
        check_status(PyDict_SetItem(dict.get(), native_str(id).get(), native_str(name).get()));
    return dict;
}

// True for the empty string, so an empty 2.7 unicode key can still be looked up.
bool ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The table text of a key object, as the interpreter's dict would match it: str under 3;
// byte strings, and texts of ASCII characters, under 2.7. Unhashable keys raise as dict does.
std::optional<std::string> table_key(PyObject* key) {
    if (is_python2() ? is_text(key) : PyUnicode_Check(key)) {
        auto s = string_value(key);
        // Under 2.7 a unicode key with non-ASCII characters never equals a byte-string key in a
        // dict, so it finds nothing here either.
        if (is_python2() && !is_bytes(key) && !ascii(*s)) return std::nullopt;
        return s;
    }
    // PyObject_Hash has already set the Python error when it returns -1; PythonError only carries
    // it out.
    if (PyObject_Hash(key) == -1) throw PythonError{};
    return std::nullopt;
}

// Stricter than table_key: a store accepts text only, and anything else raises TypeError, e.g.
// "account table keys must be str, not int".
std::string table_text(PyObject* o, const char* what) {
    std::optional<std::string> s = is_python2() ? (is_text(o) ? string_value(o) : std::nullopt)
                                                : (PyUnicode_Check(o) ? string_value(o) : std::nullopt);
    if (!s) throw_python(PyExc_TypeError, std::string("account table ") + what + " must be str, not " + Py_TYPE(o)->tp_name);
    return *s;
}

[[noreturn]] void key_error(PyObject* key) {
    // KeyError is built from the key and set as the exception object, so a key that is itself a
    // tuple stays one argument instead of being spread into several.
    Ref exc = Ref::check(PyObject_CallFunctionObjArgs(PyExc_KeyError, key, nullptr));
    PyErr_SetObject(PyExc_KeyError, exc.get());
    throw PythonError{};
}

// Every view method reaches its table through the attribute make_view sets.
AccountTable& table_of(PyObject* self) { return get_native<AccountTable>(self, g_table_key); }

Ref view_getitem(const Call& call) {
    call.expect(2);
    // A key that table_key rejects is reported as KeyError, exactly like one that is absent.
    auto key = table_key(call[1]);
    auto name = key ? table_of(call[0]).get(*key) : std::nullopt;
    if (!name) key_error(call[1]);
    return native_str(*name);
}

Ref view_get(const Call& call) {
    call.expect_range(2, 3);
    auto key = table_key(call[1]);
    auto name = key ? table_of(call[0]).get(*key) : std::nullopt;
    if (name) return native_str(*name);
    // With no default given, a miss returns None; a given default comes back as the same object.
    return Ref::borrow(call.size() == 3 ? call[2] : Py_None);
}

Ref view_setitem(const Call& call) {
    call.expect(3);
    std::string key = table_text(call[1], "keys");
    std::string name = table_text(call[2], "values");
    // Both texts are checked before the table is touched, so a bad value leaves the table
    // unchanged.
    table_of(call[0]).set(key, name);
    return none();
}

Ref view_delitem(const Call& call) {
    call.expect(2);
    auto key = table_key(call[1]);
    // KeyError both for a rejected key and for one that erase reports as absent.
    if (!key || !table_of(call[0]).erase(*key)) key_error(call[1]);
    return none();
}

Ref view_pop(const Call& call) {
    call.expect_range(2, 3);
    AccountTable& table = table_of(call[0]);
    auto key = table_key(call[1]);
    auto name = key ? table.get(*key) : std::nullopt;
    // The name is read before erasing; a default is returned only when the key is missing,
    // otherwise key_error raises and never returns.
    if (name && table.erase(*key)) return native_str(*name);
    if (call.size() == 3) return Ref::borrow(call[2]);
    key_error(call[1]);
}

Ref view_contains(const Call& call) {
    call.expect(2);
    auto key = table_key(call[1]);
    // Rejected keys are simply not contained, but an unhashable key still raises from table_key.
    return boolean(key && table_of(call[0]).contains(*key));
}

Ref view_len(const Call& call) {
    call.expect(1);
    return integer(static_cast<long long>(table_of(call[0]).size()));
}

Ref view_clear(const Call& call) {
    call.expect(1);
    table_of(call[0]).clear();
    return none();
}

enum class Part { Keys, Values, Items };

Ref view_list(const Call& call, Part part) {
    call.expect(1);
    auto items = table_of(call[0]).items();
    // The list is made at its final size and every slot is filled, since part is always one of the
    // three values.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const auto& [id, name] : items) {
        Ref o;
        if (part == Part::Keys) o = native_str(id);
        if (part == Part::Values) o = native_str(name);
        // Py_BuildValue's N takes over both new strings, hence the releases; PyList_SET_ITEM
        // likewise takes over o.
        if (part == Part::Items) o = Ref::check(Py_BuildValue("(NN)", native_str(id).release(), native_str(name).release()));
        PyList_SET_ITEM(list.get(), i++, o.release());
    }
    return list;
}

Ref view_keys(const Call& call) { return view_list(call, Part::Keys); }
Ref view_values(const Call& call) { return view_list(call, Part::Values); }
Ref view_items(const Call& call) { return view_list(call, Part::Items); }

// Iteration walks a snapshot, so a change while iterating is never an error.
Ref view_iter(const Call& call) { return Ref::check(PyObject_GetIter(view_keys(call).get())); }

Ref view_repr(const Call& call) {
    call.expect(1);
    // The repr is that of a dict snapshot of the table.
    return native_str(repr_of(table_dict(table_of(call[0])).get()));
}

Ref make_view(PyObject* view_class, AccountTable& table) {
    // The view class is called with no arguments; its state is only the native table attached
    // next.
    Ref view = Ref::check(PyObject_CallObject(view_class, nullptr));
    // The core's tables live for the process; the view only refers to one.
    set_native(view.get(), g_table_key, std::shared_ptr<AccountTable>(&table, [](AccountTable*) {}));
    return view;
}

// ---- SystemGetter --------------------------------------------------------------------

Ref get_syscalls_table(const Call& call) {
    call.expect(0);
    // Each call builds a new table and a new dict.
    zorva::SyscallTable table = zorva::get_syscalls_table();
    Ref dict = Ref::check(PyDict_New());
    for (const auto& [number, name] : table)
        check_status(PyDict_SetItem(dict.get(), native_str(number).get(), native_str(name).get()));
    return dict;
}

Ref get_uid_logins_table(const Call& call) {
    call.expect(0);
    AccountTable table;
    // Read into a local table, so the dict returned is independent of the live uid view and of its
    // later changes.
    zorva::read_account_file(table, "/etc/passwd", "ModZorvaCommon.get_uid_logins_table()");
    return table_dict(table);
}

Ref get_gid_groupnames_table(const Call& call) {
    call.expect(0);
    AccountTable table;
    // Same as the uid case, for the group file, into a table of its own.
    zorva::read_account_file(table, "/etc/group", "ModZorvaCommon.get_gid_groupnames_table()");
    return table_dict(table);
}

// ---- event parameters ----------------------------------------------------------------

const char* attribute(Field f) { return zorva::MessageParams::attribute_name(f).data(); }

// A new object per call, so no two parameter objects ever share one dict.
Ref default_value(Field f) { return is_map_field(f) ? Ref::check(PyDict_New()) : native_str(""); }

Ref params_init(const Call& call) {
    call.expect(1);
    // Runs on every new MessageParams, giving each of the ten attributes a fresh default.
    for (Field f : kAllFields) check_status(PyObject_SetAttrString(call[0], attribute(f), default_value(f).get()));
    return none();
}

Ref get_message_params(const Call& call) {
    call.expect(1);
    PyObject* event = call[0];
    Ref params = Ref::check(PyObject_CallObject(g_message_params, nullptr));
    // A falsy event (None, an empty dict) yields an object holding only defaults.
    if (!truth(event)) return params;
    for (Field f : kAllFields) {
        Ref key = native_str(zorva::MessageParams::event_key(f));
        // event.get with the field's default, so a missing key gets the same value params_init
        // would set; the default is built even when the key is present.
        Ref value = call_method(event, "get", {key.get(), default_value(f).get()});
        check_status(PyObject_SetAttrString(params.get(), attribute(f), value.get()));
    }
    return params;
}

// The core's parameters from the fields of a Python parameters object that a step reads;
// the others keep their defaults.
zorva::MessageParams core_params(PyObject* params, std::initializer_list<Field> fields) {
    // Fields not listed keep the defaults of MessageParams; each listed one is converted through
    // json_from_python and stored shared and const.
    zorva::MessageParams out;
    for (Field f : fields) {
        Ref value = Ref::check(PyObject_GetAttrString(params, attribute(f)));
        out.set(f, std::make_shared<const zorva::Json>(json_from_python(value.get())));
    }
    return out;
}

zorva::MessageParams all_params(PyObject* params) {
    return core_params(params, {Field::Type, Field::SyslogFacility, Field::SyslogPriority, Field::Main,
                                Field::Extend, Field::CheckSudo, Field::NeedUsername, Field::NeedGroupname,
                                Field::NeedAccountTypeFromId, Field::NeedAccountTypeFromName});
}

std::string prefix_text(PyObject* prefix) {
    // Accepts both text and bytes under either generation; anything else raises TypeError.
    auto s = is_text(prefix) || is_bytes(prefix) ? string_value(prefix) : std::nullopt;
    if (!s) throw_python(PyExc_TypeError, std::string("prefix must be str, not ") + Py_TYPE(prefix)->tp_name);
    return *s;
}

// ---- event preparation ---------------------------------------------------------------

Ref prepare_event(const Call& call) {
    auto args = bind_arguments(call, {"msg", "message_params"});
    // Parameters are converted before the message is wrapped, so a bad parameter raises before the
    // message is touched.
    zorva::MessageParams params = all_params(args[1]);
    CoreMessage msg(args[0]);
    zorva::prepare_event(msg, params);
    return none();
}

Ref prepare_proctitle(const Call& call) {
    auto args = bind_arguments(call, {"msg"});
    CoreMessage msg(args[0]);
    zorva::prepare_proctitle(msg);
    return none();
}

Ref prepare_priority(const Call& call) {
    auto args = bind_arguments(call, {"msg", "message_params"});
    try {
        // Only facility and priority are read; the try also covers the step itself, so its
        // PythonError is cleared too and None is returned.
        zorva::MessageParams params = core_params(args[1], {Field::SyslogFacility, Field::SyslogPriority});
        CoreMessage msg(args[0]);
        zorva::prepare_priority(msg, params);
    } catch (const PythonError&) {
        // Parameters that cannot be read leave the priority as it was.
        PyErr_Clear();
    }
    return none();
}

Ref prepare_unique_id(const Call& call) {
    auto args = bind_arguments(call, {"msg", "prefix"});
    std::string prefix = prefix_text(args[1]);
    CoreMessage msg(args[0]);
    zorva::prepare_unique_id(msg, prefix);
    return none();
}

using Step = void (*)(zorva::Message&, const zorva::MessageParams&, std::string_view);

// Shared by the four identity steps: only the fields a step names are converted, then the prefix
// is checked, and only then is the message wrapped and the step run.
Ref identity_step(const Call& call, Step step, std::initializer_list<Field> fields) {
    auto args = bind_arguments(call, {"msg", "message_params", "prefix"});
    zorva::MessageParams params = core_params(args[1], fields);
    std::string prefix = prefix_text(args[2]);
    CoreMessage msg(args[0]);
    step(msg, params, prefix);
    return none();
}

Ref check_sudo(const Call& call) { return identity_step(call, zorva::check_sudo, {Field::CheckSudo}); }
Ref prepare_username(const Call& call) { return identity_step(call, zorva::prepare_username, {Field::NeedUsername}); }
Ref prepare_groupname(const Call& call) {
    return identity_step(call, zorva::prepare_groupname, {Field::NeedGroupname});
}
Ref prepare_account_type(const Call& call) {
    // Account type is the one step that reads two fields, from id and from name.
    return identity_step(call, zorva::prepare_account_type,
                         {Field::NeedAccountTypeFromId, Field::NeedAccountTypeFromName});
}

// ---- process check and class state ---------------------------------------------------

Ref check_process_by_name(const Call& call) {
    call.expect(1);
    PyObject* name = call[0];
    // Process names are str (byte strings under 2.7); nothing else ever equals one.
    if (!(is_python2() ? is_text(name) : PyUnicode_Check(name))) return boolean(false);
    // string_value is dereferenced without a check because the type test above already passed.
    return boolean(zorva::check_process_by_name(*string_value(name)));
}

Ref uid_logins_table(const Call& call) {
    call.expect(1);
    // Called as a class method, call[0] is the class; the same view is returned each time.
    return Ref::borrow(g_uid_view);
}

Ref gid_groupnames_table(const Call& call) {
    call.expect(1);
    return Ref::borrow(g_gid_view);
}

Ref message_counter(const Call& call) {
    call.expect(1);
    // Used as a property getter on the metaclass, so each attribute read fetches the core's
    // current counter, and nothing is cached.
    return Ref::check(PyLong_FromUnsignedLongLong(zorva::message_counter()));
}

Ref code_table(const std::vector<std::pair<std::string, int>>& entries) {
    // Maps each name to its integer code.
    Ref dict = Ref::check(PyDict_New());
    for (const auto& [name, code] : entries)
        check_status(PyDict_SetItem(dict.get(), native_str(name).get(), integer(code).get()));
    return dict;
}

void set_attr(PyObject* o, const char* name, PyObject* value) { check_status(PyObject_SetAttrString(o, name, value)); }

}  // namespace

ZORVA_MODULE(mod_zorva_common) {
    // Interned before any view is made, since make_view and table_of both depend on it.
    g_table_key = intern("_AccountTable__table");

    Ref system_getter = make_class(module, "SystemGetter", {},
                                   {{"get_syscalls_table", get_syscalls_table, Kind::Static},
                                    {"get_uid_logins_table", get_uid_logins_table, Kind::Static},
                                    {"get_gid_groupnames_table", get_gid_groupnames_table, Kind::Static}});
    // PyModule_AddObject takes over the reference, hence the release.
    check_status(PyModule_AddObject(module, "SystemGetter", system_getter.release()));

    // The live views of the core's tables: a mutable mapping whose every call is one step on
    // the shared table.
    Ref mapping = is_python2() ? import_attr("collections", "MutableMapping")
                               : import_attr("collections.abc", "MutableMapping");
    // The view subclasses MutableMapping and passes its metaclass explicitly; the mixin methods
    // that MutableMapping supplies (update, setdefault, popitem) all go through the methods listed
    // here.
    Ref view_class = make_class(module, "AccountTable", {mapping.get()},
                                {{"__getitem__", view_getitem},
                                 {"__setitem__", view_setitem},
                                 {"__delitem__", view_delitem},
                                 {"__contains__", view_contains},
                                 {"__len__", view_len},
                                 {"__iter__", view_iter},
                                 {"__repr__", view_repr},
                                 {"get", view_get},
                                 {"pop", view_pop},
                                 {"clear", view_clear},
                                 {"keys", view_keys},
                                 {"values", view_values},
                                 {"items", view_items}},
                                reinterpret_cast<PyObject*>(Py_TYPE(mapping.get())));
    // Reading either table reads both account files, uid first, with their diagnostics.
    g_uid_view = make_view(view_class.get(), zorva::uid_logins_table()).release();
    // Made after the uid view, keeping the order the core's tables are read in.
    g_gid_view = make_view(view_class.get(), zorva::gid_groupnames_table()).release();

    // The counter is the core's, read live through the class.
    Ref meta = make_class(module, "ModZorvaCommonType", {reinterpret_cast<PyObject*>(&PyType_Type)}, {});
    // A property placed on the metaclass makes the counter a live read on the ModZorvaCommon class
    // itself.
    Ref property = import_attr(is_python2() ? "__builtin__" : "builtins", "property");
    Ref getter = make_function("__message_counter", message_counter);
    Ref counter = Ref::check(PyObject_CallFunctionObjArgs(property.get(), getter.get(), nullptr));
    set_attr(meta.get(), "_ModZorvaCommon__message_counter", counter.get());

    Ref params_class = make_class(module, "MessageParams", {}, {{"__init__", params_init}});
    // Only Python 3 has __qualname__; setting it makes the class show as nested in ModZorvaCommon.
    if (!is_python2()) set_attr(params_class.get(), "__qualname__", native_str("ModZorvaCommon.MessageParams").get());
    // The copy is released into the global, so params_class keeps its own reference for use below.
    g_message_params = Ref(params_class).release();

    // ModZorvaCommon is created with meta as its metaclass, which is where the counter property
    // lives.
    Ref common = make_class(module, "ModZorvaCommon", {},
                            {{"uid_logins_table", uid_logins_table, Kind::Class},
                             {"gid_groupnames_table", gid_groupnames_table, Kind::Class},
                             {"_ModZorvaCommon__prepare_unique_id", prepare_unique_id, Kind::Static},
                             {"_ModZorvaCommon__prepare_priority", prepare_priority, Kind::Static},
                             {"_ModZorvaCommon__check_sudo", check_sudo, Kind::Static},
                             {"_ModZorvaCommon__prepare_username", prepare_username, Kind::Static},
                             {"_ModZorvaCommon__prepare_groupname", prepare_groupname, Kind::Static},
                             {"_ModZorvaCommon__prepare_account_type", prepare_account_type, Kind::Static},
                             {"_ModZorvaCommon__prepare_proctitle", prepare_proctitle, Kind::Static},
                             {"get_message_params", get_message_params, Kind::Static},
                             {"prepare_event", prepare_event, Kind::Static},
                             {"check_process_by_name", check_process_by_name, Kind::Static}},
                            meta.get());
    // The private names refer to the same view objects the class methods return.
    set_attr(common.get(), "_ModZorvaCommon__uid_logins_table", g_uid_view);
    set_attr(common.get(), "_ModZorvaCommon__gid_groupnames_table", g_gid_view);
    set_attr(common.get(), "MessageParams", params_class.get());
    // The facility and priority tables are built once, at import, as plain dicts.
    set_attr(common.get(), "syslog_facilities", code_table(zorva::syslog_facilities()).get());
    set_attr(common.get(), "syslog_priorities", code_table(zorva::syslog_priorities()).get());
    check_status(PyModule_AddObject(module, "ModZorvaCommon", common.release()));
}
