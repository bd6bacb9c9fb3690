#include "daemon_message.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "daemon_layout.h"

namespace zorva::py::daemon {
namespace {

using NVHandle = std::uint32_t;
constexpr NVHandle kNoHandle = 0;

struct Api {
    NVHandle (*get_handle)(const char* name) = nullptr;
    // The out-of-line form of the header's inline log_msg_get_value.
    const char* (*get_value)(const void* msg, NVHandle handle, Py_ssize_t* len) = nullptr;
    void (*set_value)(void* msg, NVHandle handle, const char* value, Py_ssize_t len) = nullptr;
    int (*is_macro)(NVHandle handle) = nullptr;
    bool usable = false;
};

struct BindingObject {
    PyObject_HEAD
    void* msg;
    PyObject* bookmark_data;
};

std::atomic<bool> g_used{false};

// Checked before it is set, so that the hot path does not write a shared line every access.
void note_use() {
    if (!g_used.load(std::memory_order_relaxed)) g_used.store(true, std::memory_order_relaxed);
}

const Api& api() {
    static const Api loaded = [] {
        Api a;
        const char* off = std::getenv("ZORVA_GENERIC_MESSAGE");
        if ((off && *off && std::strcmp(off, "0") != 0) || !zorva_daemon_layout.known) return a;
        // The version is in the library's name; RTLD_NOLOAD keeps it from being loaded into a
        // process that does not already run it.
        void* lib = dlopen("libsyslog-ng-3.38.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (!lib) return a;
        a.get_handle = reinterpret_cast<decltype(a.get_handle)>(dlsym(lib, "log_msg_get_value_handle"));
        a.get_value = reinterpret_cast<decltype(a.get_value)>(dlsym(lib, "__log_msg_get_value"));
        a.set_value = reinterpret_cast<decltype(a.set_value)>(dlsym(lib, "log_msg_set_value"));
        a.is_macro = reinterpret_cast<decltype(a.is_macro)>(dlsym(lib, "log_msg_is_handle_macro"));
        a.usable = a.get_handle && a.get_value && a.set_value && a.is_macro;
        dlclose(lib);  // drops only the reference taken above: the daemon keeps it loaded
        return a;
    }();
    return loaded;
}

// Whether a type is the binding's own LogMessage: the object the daemon's Python module
// exports under that symbol, with the expected size. Decided once per type seen.
bool is_binding_type(PyTypeObject* type) {
    static std::atomic<PyTypeObject*> accepted{nullptr};
    static std::atomic<PyTypeObject*> refused{nullptr};
    if (type == accepted.load(std::memory_order_relaxed)) return true;
    if (type == refused.load(std::memory_order_relaxed)) return false;
    bool ok = false;
    if (type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(BindingObject))) {
        Dl_info info{};
        if (dladdr(type, &info) && info.dli_fname) {
            if (void* mod = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
                ok = dlsym(mod, "py_log_message_type") == static_cast<void*>(type);
                dlclose(mod);
            }
        }
    }
    (ok ? accepted : refused).store(type, std::memory_order_relaxed);
    return ok;
}

struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A name's handle, resolved once per thread and name; kNoHandle for a name the protocol
// serves: one holding a NUL (the protocol reads names as C strings), one the daemon refuses,
// or a macro (computed, with the protocol's own answers for the few it does not hand out).
NVHandle resolve(std::string_view name) {
    thread_local std::unordered_map<std::string, NVHandle, NameHash, std::equal_to<>> handles;
    auto it = handles.find(name);
    if (it != handles.end()) return it->second;
    NVHandle h = kNoHandle;
    if (!name.empty() && name.find('\0') == std::string_view::npos) {
        std::string c(name);
        h = api().get_handle(c.c_str());
        if (h != kNoHandle && api().is_macro(h)) h = kNoHandle;
    }
    // Names come from the settings and the parsers' tables, so they are few; a bound keeps a
    // stream of odd names from growing the table.
    if (handles.size() < 4096) handles.emplace(std::string(name), h);
    return h;
}

// The names the core asks for live in its tables and settings, so the same name comes back
// at the same address: a small cache by address (the name itself compared) saves hashing
// the name on every access.
struct RecentName {
    const char* data = nullptr;
    std::string name;
    NVHandle handle = kNoHandle;
};

NVHandle handle_of(std::string_view name) {
    thread_local RecentName recent[64];
    RecentName& r = recent[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3) % 64];
    if (r.data == name.data() && r.name == name) return r.handle;
    NVHandle h = resolve(name);
    r.data = name.data();
    r.name.assign(name);
    r.handle = h;
    return h;
}

bool is_write_protected(const void* msg) {
    return *(static_cast<const unsigned char*>(msg) + zorva_daemon_layout.protected_offset) != 0;
}

}  // namespace

void* message_of(PyObject* o) {
    if (!api().usable || !is_binding_type(Py_TYPE(o))) return nullptr;
    return reinterpret_cast<BindingObject*>(o)->msg;
}

std::optional<std::string_view> get(void* msg, std::string_view name) {
    NVHandle h = handle_of(name);
    if (h == kNoHandle) return std::nullopt;
    Py_ssize_t len = 0;
    const char* value = api().get_value(msg, h, &len);
    note_use();
    std::string_view v(value, static_cast<size_t>(len));
    // The protocol hands a value out as a C string: up to its first NUL.
    if (const void* nul = std::memchr(v.data(), '\0', v.size()))
        v = v.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - v.data()));
    return v;
}

bool set(void* msg, std::string_view name, std::string_view value) {
    // The protocol refuses writes to a read-only message with its own error, and stores a
    // value as a C string.
    if (is_write_protected(msg) || value.find('\0') != std::string_view::npos) return false;
    NVHandle h = handle_of(name);
    if (h == kNoHandle) return false;
    api().set_value(msg, h, value.data(), static_cast<Py_ssize_t>(value.size()));
    note_use();
    return true;
}

void set_pri(void* msg, int pri) {
    // What the binding's own set_pri does: the field is written as is.
    std::uint16_t p = static_cast<std::uint16_t>(pri);
    std::memcpy(static_cast<unsigned char*>(msg) + zorva_daemon_layout.pri_offset, &p, sizeof p);
    note_use();
}

bool used() { return g_used.load(std::memory_order_relaxed); }

}  // namespace zorva::py::daemon
