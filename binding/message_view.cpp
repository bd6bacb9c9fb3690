// The log message view: direct reads and writes of the daemon's message where it may, the
// mapping protocol otherwise.
#include "message_view.h"

#include <string>

#include "functions.h"

namespace zorva::py {

namespace {
// The field's key object, built once per process.
PyObject* key_of(Field field) {
    // Returns a new reference the caller owns; a field with no daemon slot gets a fresh string on
    // each call instead of a cached one.
    daemon::FieldSlot* slot = daemon::field_slot(field);
    if (!slot) return native_str(field.name()).release();
    PyObject* key = slot->key.load(std::memory_order_acquire);
    // If two threads build the key at once, compare_exchange keeps whichever was stored first. The
    // loser's string is freed when fresh goes out of scope, and expected then holds the winner.
    if (!key) {
        Ref fresh = native_str(field.name());
        PyObject* expected = nullptr;
        if (slot->key.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
            key = fresh.release();
        else
            key = expected;
    }
    // The slot keeps its own reference for the life of the process, so each caller is given an
    // extra one to steal.
    Py_INCREF(key);
    return key;
}
}  // namespace

// direct_ is empty for objects that are not the daemon's own message, so every access on them goes
// through the mapping protocol.
PyMessage::PyMessage(PyObject* msg) : msg_(msg), direct_(daemon::message_of(msg)) {}

std::string_view PyMessage::read(Field field, As as) const {
    if (direct_) {
        // An empty result from the direct read, such as an unset value, falls through to the
        // protocol lookup.
        if (auto v = daemon::get(direct_, daemon::handle_of(field))) return *v;
    }
    Ref key = Ref::steal(key_of(field));
    return read_generic(key.get(), as);
}

std::string_view PyMessage::read_named(std::string_view name, As as) const {
    if (direct_) {
        if (auto v = daemon::get(direct_, daemon::detail::resolve(name))) return *v;
    }
    Ref key = native_str(name);
    return read_generic(key.get(), as);
}

std::string_view PyMessage::read_generic(PyObject* key, As as) const {
    Ref value = Ref::check(PyObject_GetItem(msg_, key));
    // For As::Bytes, a value that is not bytes must at least have a decode attribute; if the
    // lookup fails, it leaves as PythonError.
    if (as == As::Bytes && !is_bytes(value.get())) {
        // The interpreter's own answer to value.decode(): under CPython 3 a text has none.
        Ref decode = Ref::check(PyObject_GetAttrString(value.get(), "decode"));
    }
    auto s = string_value(value.get());
    if (!s) throw_python(PyExc_TypeError, "log message value is not a string");
    // forward_list nodes never move, so the returned view stays valid until the next write clears
    // held_.
    return held_.emplace_front(std::move(*s));
}

void PyMessage::write(Field field, std::string_view value) {
    // The handle is resolved lazily through the callback; a false result from set also falls back
    // to the protocol.
    if (!direct_ || !daemon::set(direct_, [field] { return daemon::handle_of(field); }, value)) {
        Ref key = Ref::steal(key_of(field));
        write_generic(key.get(), value);
    }
    // Clearing here invalidates every view returned by earlier protocol reads.
    held_.clear();
}

void PyMessage::write_named(std::string_view name, std::string_view value) {
    if (!direct_ || !daemon::set(direct_, [name] { return daemon::detail::resolve(name); }, value)) {
        Ref key = native_str(name);
        write_generic(key.get(), value);
    }
    held_.clear();
}

void PyMessage::write_generic(PyObject* key, std::string_view value) {
    Ref v = bytes(value);
    check_status(PyObject_SetItem(msg_, key, v.get()));
}

void PyMessage::set_pri(int pri) {
    if (direct_) return daemon::set_pri(direct_, pri);
    static PyObject* const name = intern("set_pri");
    Ref p = integer(pri);
    // The call's result is dropped; only a null result matters, and it throws.
    Ref done = Ref::check(PyObject_CallMethodObjArgs(msg_, name, p.get(), nullptr));
}

namespace {
BasicParse g_basic_parse = nullptr;

// A failure of the host's message reaches the core as zorva::Error.
template <class F>
auto core_errors(F&& f) {
    // Only PythonError is converted to a core error; every other exception passes through
    // unchanged.
    try {
        return f();
    } catch (const PythonError&) {
        throw_core_error();
    }
}
}  // namespace

void register_basic_parse(BasicParse parse) { g_basic_parse = parse; }
BasicParse registered_basic_parse() { return g_basic_parse; }

std::string_view CoreMessage::read(Field field, As as) const {
    return core_errors([&] { return PyMessage::read(field, as); });
}

std::string_view CoreMessage::read_named(std::string_view name, As as) const {
    return core_errors([&] { return PyMessage::read_named(name, as); });
}

void CoreMessage::write(Field field, std::string_view value) {
    core_errors([&] { PyMessage::write(field, value); });
}

void CoreMessage::write_named(std::string_view name, std::string_view value) {
    core_errors([&] { PyMessage::write_named(name, value); });
}

void CoreMessage::set_pri(int pri) {
    core_errors([&] { PyMessage::set_pri(pri); });
}

}  // namespace zorva::py
