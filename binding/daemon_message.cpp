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

}  // namespace zorva::py::daemon
