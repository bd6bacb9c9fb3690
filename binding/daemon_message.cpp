#include "daemon_message.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon_layout.h"

namespace zorva::py::daemon {

namespace detail {
std::atomic<bool> g_used{false};
std::atomic<FieldSlot*> g_segments[kSegments];

FieldSlot* add_segment(std::uint32_t index) {
    auto* fresh = new FieldSlot[1u << kSegmentBits];
    FieldSlot* expected = nullptr;
    // The first to publish wins; the segments stay for the process's life.
    if (!g_segments[index].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete[] fresh;
        return expected;
    }
    return fresh;
}
}  // namespace detail

namespace {

struct BindingObject {
    PyObject_HEAD
    void* msg;
    PyObject* bookmark_data;
};

bool generic_requested() {
    const char* off = std::getenv("ZORVA_GENERIC_MESSAGE");
    return off && *off && std::strcmp(off, "0") != 0;
}

const Api& api() {
    static const Api loaded = [] {
        Api a;
        if (generic_requested() || !zorva_daemon_layout.known) return a;
        // The version is in the library's name; RTLD_NOLOAD keeps it from being loaded into a
        // process that does not already run it.
        void* lib = dlopen("libsyslog-ng-3.38.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (!lib) return a;
        a.get_handle = reinterpret_cast<decltype(a.get_handle)>(dlsym(lib, "log_msg_get_value_handle"));
        a.get_value = reinterpret_cast<decltype(a.get_value)>(dlsym(lib, "__log_msg_get_value"));
        a.set_value = reinterpret_cast<decltype(a.set_value)>(dlsym(lib, "log_msg_set_value"));
        a.is_macro = reinterpret_cast<decltype(a.is_macro)>(dlsym(lib, "log_msg_is_handle_macro"));
        a.values_foreach = reinterpret_cast<decltype(a.values_foreach)>(dlsym(lib, "log_msg_values_foreach"));
        a.usable = a.get_handle && a.get_value && a.set_value && a.is_macro && a.values_foreach;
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

}  // namespace

// A name's handle; kNoHandle for a name the protocol serves: one holding a NUL (the protocol
// reads names as C strings), one the daemon refuses, or a macro (computed, with the
// protocol's own answers for the few it does not hand out).
NVHandle detail::resolve(std::string_view name) {
    NVHandle h = kNoHandle;
    if (!name.empty() && name.find('\0') == std::string_view::npos) {
        std::string c(name);
        h = api().get_handle(c.c_str());
        if (h != kNoHandle && api().is_macro(h)) h = kNoHandle;
    }
    return h;
}

Direct message_of(PyObject* o) {
    if (!api().usable || !is_binding_type(Py_TYPE(o))) return {};
    return {reinterpret_cast<BindingObject*>(o)->msg, &api()};
}

void set_pri(const Direct& d, int pri) {
    // What the binding's own set_pri does: the field is written as is.
    std::uint16_t p = static_cast<std::uint16_t>(pri);
    std::memcpy(static_cast<unsigned char*>(d.msg) + zorva_daemon_layout.pri_offset, &p, sizeof p);
    detail::note_use();
}

bool used() { return detail::g_used.load(std::memory_order_relaxed); }

std::optional<std::vector<std::string>> value_names(PyObject* o) {
    Direct d = message_of(o);
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    d.api->values_foreach(
        d.msg,
        [](NVHandle, const char* name, const char*, Py_ssize_t, std::uint8_t, void* data) -> int {
            // (a handle beyond the array has no name: keys() would fail on it too)
            if (name) static_cast<std::vector<std::string>*>(data)->emplace_back(name);
            return 0;  // FALSE: go on
        },
        &names);
    detail::note_use();
    return names;
}

bool names_table_present() {
    // In the global scope with the daemon's library, whatever its version or name.
    static const bool present = dlsym(RTLD_DEFAULT, "nv_registry_foreach") != nullptr;
    return present;
}

std::string why_not_listed() {
    if (generic_requested()) return "ZORVA_GENERIC_MESSAGE is set";
    if (!zorva_daemon_layout.known) return "the drivers were built without syslog-ng 3.38's headers";
    if (!api().usable) return "this syslog-ng is not 3.38 (libsyslog-ng-3.38.so.0 with its message functions)";
    return "";
}

}  // namespace zorva::py::daemon
