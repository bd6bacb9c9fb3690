// The log message view: direct reads and writes of the daemon's message where it may, the
// mapping protocol otherwise, and the thread's pool of remembered values.
#include "message_view.h"

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "functions.h"
#include "support/text_hash.h"

namespace zorva::py {

namespace {
// Value names come from the settings and the parsers' own tables, so they are few: each
// thread keeps their key objects instead of building one per read.
PyObject* key_object(std::string_view name) {
    thread_local std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> keys;
    auto it = keys.find(name);
    if (it != keys.end()) {
        Py_INCREF(it->second);
        return it->second;
    }
    Ref key = native_str(name);
    if (keys.size() < 4096) keys.emplace(std::string(name), key.new_ref());
    return key.release();
}
}  // namespace

PyMessage::PyMessage(PyObject* msg) : msg_(msg), direct_(daemon::message_of(msg)) {}

void PyMessage::read(std::string_view name, std::uint64_t name_tag, bool bytes, std::string& out) const {
    if (direct_) {
        if (auto v = daemon::get(direct_, name, name_tag)) {
            out.assign(*v);
            return;
        }
    }
    Ref key = Ref::steal(key_object(name));
    Ref value = Ref::check(PyObject_GetItem(msg_, key.get()));
    if (bytes && !is_bytes(value.get())) {
        // The interpreter's own answer to value.decode(): under CPython 3 a text has none.
        Ref decode = Ref::check(PyObject_GetAttrString(value.get(), "decode"));
    }
    auto s = string_value(value.get());
    if (!s) throw_python(PyExc_TypeError, "log message value is not a string");
    out = std::move(*s);
}

std::string PyMessage::get(std::string_view name) const {
    std::string out;
    read(name, ValueNameTag{}(name), false, out);
    return out;
}

std::string PyMessage::get_bytes(std::string_view name) const {
    std::string out;
    read(name, ValueNameTag{}(name), true, out);
    return out;
}

void PyMessage::set(std::string_view name, std::string_view value) { set(name, ValueNameTag{}(name), value); }

void PyMessage::set_generic(std::string_view name, std::string_view value) {
    Ref key = Ref::steal(key_object(name));
    Ref v = bytes(value);
    check_status(PyObject_SetItem(msg_, key.get(), v.get()));
}

void PyMessage::set_pri(int pri) {
    if (direct_) return daemon::set_pri(direct_, pri);
    static PyObject* const name = intern("set_pri");
    Ref p = integer(pri);
    Ref done = Ref::check(PyObject_CallMethodObjArgs(msg_, name, p.get(), nullptr));
}

namespace {
BasicParse g_basic_parse = nullptr;
}  // namespace

void register_basic_parse(BasicParse parse) { g_basic_parse = parse; }
BasicParse registered_basic_parse() { return g_basic_parse; }

namespace {
// A failure of the host's message reaches the core as zorva::Error.
template <class F>
auto core_errors(F&& f) {
    try {
        return f();
    } catch (const PythonError&) {
        throw_core_error();
    }
}
}  // namespace

// The thread's value slots and its newest message. A deque keeps the slots where they are as
// it grows, and side by side, so that a record's reads stay on few cache lines; the tags of
// the slots' names sit apart, so that a look-up scans one or two lines before it compares a
// name.
struct CoreMessage::Pool {
    std::deque<CoreMessage::Read> slots;
    std::vector<std::uint64_t> tags;  // of slots[i], 0 while not valid
    size_t used = 0;
    const CoreMessage* newest = nullptr;
};

namespace {
CoreMessage::Pool& thread_pool() {
    thread_local CoreMessage::Pool pool;
    return pool;
}
}  // namespace

CoreMessage::CoreMessage(PyObject* msg)
    : view_(msg), pool_(thread_pool()), outer_(pool_.newest), first_(pool_.used) {
    pool_.newest = this;
}

CoreMessage::~CoreMessage() {
    if (pool_.newest == this) {
        pool_.used = first_;
        pool_.newest = outer_;
    }
}

CoreMessage::Read* CoreMessage::remembered(std::string_view name, std::uint64_t tag) const {
    if (!(seen_ & seen_bit(tag))) return nullptr;
    const std::uint64_t* tags = pool_.tags.data();
    for (size_t i = first_; i < first_ + count_; ++i) {
        if (tags[i] != tag) continue;
        Read& r = pool_.slots[i];
        if (r.name == name) return &r;
    }
    for (Read& r : own_)
        if (r.tag == tag && r.name == name) return &r;
    return nullptr;
}

CoreMessage::Taken CoreMessage::slot() const {
    if (pool_.newest == this && pool_.used == first_ + count_) {
        if (pool_.used == pool_.slots.size()) {
            pool_.slots.emplace_back();
            pool_.tags.push_back(0);
        }
        size_t i = pool_.used++;
        ++count_;
        pool_.slots[i].tag = pool_.tags[i] = 0;
        return {pool_.slots[i], i};
    }
    Read& r = own_.emplace_front();
    return {r, kOwn};
}

void CoreMessage::remember(const Taken& taken, std::string_view name, std::uint64_t tag) const {
    taken.read.name.assign(name);
    taken.read.tag = tag;
    seen_ |= seen_bit(tag);
    // By index: a read through the interpreter may have run a nested message that grew the tags.
    if (taken.index != kOwn) pool_.tags[taken.index] = tag;
}

std::string CoreMessage::get(std::string_view name) const { return std::string(view(name)); }

std::string CoreMessage::get_bytes(std::string_view name) const { return std::string(view_bytes(name)); }

std::string_view CoreMessage::view(std::string_view name) const { return view(name, ValueNameTag{}(name)); }

std::string_view CoreMessage::view(std::string_view name, std::uint64_t tag) const {
    if (Read* known = remembered(name, tag)) return known->value;
    Taken taken = slot();
    core_errors([&] { view_.read(name, tag, false, taken.read.value); });
    remember(taken, name, tag);
    return taken.read.value;
}

std::string_view CoreMessage::view_bytes(std::string_view name) const { return view_bytes(name, ValueNameTag{}(name)); }

std::string_view CoreMessage::view_bytes(std::string_view name, std::uint64_t tag) const {
    Read* known = remembered(name, tag);
    // Read directly, every value is a byte string; through the protocol what get() remembered
    // is not the answer, since that accepts a text.
    if (known && view_.direct()) return known->value;
    Taken taken = slot();
    Read& r = taken.read;
    core_errors([&] { view_.read(name, tag, true, r.value); });
    if (known) {
        // An equal value leaves the bytes of views already handed out in place.
        if (known->value != r.value) known->value.swap(r.value);
        return known->value;
    }
    remember(taken, name, tag);
    return r.value;
}

std::string_view CoreMessage::peek_bytes(std::string_view name) const {
    std::uint64_t tag = ValueNameTag{}(name);
    if (auto v = view_.peek_direct(name, tag)) return *v;
    return view_bytes(name, tag);
}

// Read directly, a value is the same byte string whether it is viewed as text or as bytes.
std::string_view CoreMessage::peek(std::string_view name) const {
    std::uint64_t tag = ValueNameTag{}(name);
    if (auto v = view_.peek_direct(name, tag)) return *v;
    return view(name, tag);
}

void CoreMessage::set(std::string_view name, std::string_view value) {
    std::uint64_t tag = ValueNameTag{}(name);
    core_errors([&] { view_.set(name, tag, value); });
    if (Read* known = remembered(name, tag)) known->value.assign(value);
}

void CoreMessage::set_pri(int pri) {
    core_errors([&] { view_.set_pri(pri); });
}

}  // namespace zorva::py
