// The binding kit: errors at the boundary, native functions that behave like the
// interpreter's own, classes built through a metaclass, native state on instances,
// the log message view and module set-up.
#pragma once

#include <forward_list>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compat.h"
#include "daemon_message.h"
#include "support/error.h"
#include "support/message.h"
#include "ref.h"

namespace zorva::py {

// ---- errors -------------------------------------------------------------------------

// Raises the interpreter's exception for a core error value; returns nullptr.
PyObject* raise(const PyError& error);
// Raises a core error: the host's own exception when it carries one, else the value's.
PyObject* raise(const zorva::Error& error);
[[noreturn]] void throw_python(PyObject* type, const std::string& message);
// Builds the exception object for a core error value.
Ref exception_object(const PyError& error);

// Runs f and turns any C++ exception into a Python one; nullptr then.
template <class F>
PyObject* guard(F&& f) noexcept;

// ---- calls --------------------------------------------------------------------------

struct Call;

// The positional-or-keyword parameters of a call, bound the way a def binds them: one
// object per name, the first `skip` positional arguments (a method's object) excluded.
std::vector<PyObject*> bind_arguments(const Call& call, std::initializer_list<const char*> names, size_t skip = 0);

struct Call {
    PyObject* const* items;  // the positional arguments; a method's object is items[0]
    size_t count;
    PyObject* kwargs;  // may be null
    PyObject* data;    // the function's own data object, may be null
    const char* name;
    PyObject* function;      // the callable itself
    PyObject* tuple = nullptr;  // the arguments' own tuple when the call came with one

    size_t size() const { return count; }
    PyObject* operator[](size_t i) const { return items[i]; }
    // The positional arguments as a tuple: the call's own, or one built on first use (calls
    // made through the vector protocol come without one).
    PyObject* args() const;
    mutable Ref built{};
    // A new map of the call's keywords (empty without any), for defaults to be added to.
    Ref keywords_copy() const;
    // The same arguments with keywords kw instead, borrowed for the new call's duration.
    Call with_kwargs(PyObject* kw) const { return Call{items, count, kw, data, name, function, tuple}; }
    // Positional arguments only, exactly n of them (the object included for methods).
    void expect(size_t n) const;
    void expect_range(size_t min, size_t max) const;
};

using Body = Ref (*)(const Call& call);

enum class Kind { Instance, Static, Class };

struct MethodDef {
    const char* name;
    Body body;
    Kind kind = Kind::Instance;
    bool abstract = false;
    const char* doc = nullptr;
};

// A callable with a __dict__ that binds as a method when found on a class.
Ref make_function(const char* name, Body body, PyObject* data = nullptr, const char* qualname = nullptr,
                  PyObject* module_name = nullptr);
bool is_native_function(PyObject* o);

// Builds a class the way a class statement does: metaclass(name, bases, namespace).
// bases empty means (object,); metaclass null means type.
Ref make_class(PyObject* module, const char* name, std::initializer_list<PyObject*> bases,
               const std::vector<MethodDef>& methods, PyObject* metaclass = nullptr, const char* doc = nullptr);

// o.name(*args)
Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args = {});
// o.name(arg) with an interned name; a native method found on the class (and not shadowed on
// the object) is run without building a bound method.
Ref call_method_with(PyObject* o, PyObject* name, PyObject* arg);

// Imports module and returns its attribute.
Ref import_attr(const char* module, const char* attr);

// ---- native state on instances ------------------------------------------------------

// Keeps a C++ object in the instance's __dict__ under a private name.
template <class T>
void set_native(PyObject* self, PyObject* key, std::shared_ptr<T> value);
template <class T>
T& get_native(PyObject* self, PyObject* key);  // AttributeError when absent
// An interned attribute name, kept for the life of the process.
PyObject* intern(const char* name);

// ---- options maps -------------------------------------------------------------------

// options.get(key): the interpreter's own look-up, so a non-map raises its AttributeError.
Ref options_get(PyObject* options, const char* key, PyObject* fallback = nullptr);
// Truth of any object.
bool truth(PyObject* o);

// ---- the log message ----------------------------------------------------------------

// syslog-ng's LogMessage (or the tests' double) seen through the core's message view: the
// daemon's own message directly where it may (daemon_message.h), else the mapping protocol.
class PyMessage final : public zorva::Message {
public:
    explicit PyMessage(PyObject* msg);
    std::string get(std::string_view name) const override;
    std::string get_bytes(std::string_view name) const override;
    // The value into out, which keeps its buffer; bytes: as get_bytes. The tagged forms take
    // the name's ValueNameTag, which callers that cache by name have computed already.
    void read(std::string_view name, std::uint64_t name_tag, bool bytes, std::string& out) const;
    void set(std::string_view name, std::string_view value) override;
    void set(std::string_view name, std::uint64_t name_tag, std::string_view value) {
        if (!direct_ || !daemon::set(direct_, name, name_tag, value)) set_generic(name, value);
    }
    void set_pri(int pri) override;
    PyObject* object() const { return msg_; }
    // Every value is a byte string when the daemon's message is read directly.
    bool direct() const { return direct_.msg != nullptr; }
    // The daemon's own bytes of a value, valid until the message's next write; nullopt when
    // the message is not read directly or the name goes through the mapping.
    std::optional<std::string_view> peek_direct(std::string_view name, std::uint64_t name_tag) const {
        if (!direct_) return std::nullopt;
        return daemon::get(direct_, name, name_tag);
    }

private:
    void set_generic(std::string_view name, std::string_view value);

    PyObject* msg_;          // borrowed for the duration of one call
    daemon::Direct direct_;  // the daemon's message, or none
};

// The same view for core code that handles failures of the message itself: a failing get
// or set reaches the core as zorva::Error carrying the Python exception's type and args.
// Values read during one call are remembered: the filters of several candidate events read
// the same fields, and each read through the interpreter costs far more than the test. The
// values live in slots that the thread keeps from call to call, so a warm thread reads
// without allocating; messages on one thread end in the reverse order of their start, as
// objects of a call's scope do.
class CoreMessage final : public zorva::Message {
public:
    explicit CoreMessage(PyObject* msg);
    ~CoreMessage() override;
    CoreMessage(const CoreMessage&) = delete;
    CoreMessage& operator=(const CoreMessage&) = delete;

    std::string get(std::string_view name) const override;
    std::string get_bytes(std::string_view name) const override;
    // Views into what the call remembered.
    std::string_view view(std::string_view name) const override;
    std::string_view view_bytes(std::string_view name) const override;
    // The daemon's own bytes when its message is read directly.
    std::string_view peek_bytes(std::string_view name) const override;
    std::string_view peek(std::string_view name) const override;
    void set(std::string_view name, std::string_view value) override;
    void set_pri(int pri) override;

    struct Read {
        std::string name;
        std::string value;
        std::uint64_t tag = 0;  // the name's ValueNameTag once the value is valid, else 0
    };
    struct Pool;

private:
    Read* remembered(std::string_view name, std::uint64_t tag) const;
    // A slot of this message for one more value, not yet valid; remember() makes it valid.
    struct Taken {
        Read& read;
        size_t index;  // in the pool, or kOwn
    };
    static constexpr size_t kOwn = static_cast<size_t>(-1);
    Taken slot() const;
    std::string_view view(std::string_view name, std::uint64_t tag) const;
    std::string_view view_bytes(std::string_view name, std::uint64_t tag) const;
    void remember(const Taken& taken, std::string_view name, std::uint64_t tag) const;

    PyMessage view_;
    Pool& pool_;                // the thread's slots
    const CoreMessage* outer_;  // the thread's newest message before this one
    size_t first_;              // this message's slots in the thread's pool: first_ ..
    mutable size_t count_ = 0;
    // Slots taken while a newer message of the thread was alive; nodes never move.
    mutable std::forward_list<Read> own_;
    // A bit per remembered name's tag: most writes and first reads find theirs clear and
    // skip the scan.
    mutable std::uint64_t seen_ = 0;
    static std::uint64_t seen_bit(std::uint64_t tag) { return std::uint64_t{1} << (tag >> 58); }
};

// The basic parser's parse of an object, reading the message through a view already in use:
// a family parser hands on its own, so one record is read through one cache in one native
// pass. The basic parser's module registers it; null before that module is loaded.
using BasicParse = Ref (*)(PyObject* self, PyObject* msg, CoreMessage& view);
void register_basic_parse(BasicParse parse);
BasicParse registered_basic_parse();

// The currently set Python exception as a core error value; clears it. Arguments that are
// neither ints, texts nor byte strings are kept as their str().
PyError current_error();

// ---- modules ------------------------------------------------------------------------

// Called by every module's init: records the generation, routes diagnostics, and
// releases the interpreter lock around the core's blocking work.
void setup_runtime();
// Keeps this OS thread's interpreter state alive across calls from syslog-ng, which
// otherwise creates and destroys one per message.
void keep_thread_state();
// Prints ('label', repr(exception)) for the currently set Python exception and clears it.
void print_current_exception(const char* label);
// Writes a line through sys.stdout.
void write_stdout(std::string_view line);

PyObject* init_module(const char* name, void (*body)(PyObject* module));

}  // namespace zorva::py

#if PY_MAJOR_VERSION >= 3
#define ZORVA_MODULE(name)                                                                       \
    static void zorva_module_body_##name(PyObject* module);                                      \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name() {                \
        return zorva::py::init_module(#name, zorva_module_body_##name);                          \
    }                                                                                            \
    static void zorva_module_body_##name(PyObject* module)
#else
#define ZORVA_MODULE(name)                                                                       \
    static void zorva_module_body_##name(PyObject* module);                                      \
    extern "C" __attribute__((visibility("default"))) void init##name() {                        \
        zorva::py::init_module(#name, zorva_module_body_##name);                                 \
    }                                                                                            \
    static void zorva_module_body_##name(PyObject* module)
#endif

#include "kit_inl.h"
