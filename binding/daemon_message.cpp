#include "daemon_message.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "daemon_layout.h"
#include "text/text_hash.h"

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

// A name's handle, resolved once per thread and name; kNoHandle for a name the protocol
// serves: one holding a NUL (the protocol reads names as C strings), one the daemon refuses,
// or a macro (computed, with the protocol's own answers for the few it does not hand out).
NVHandle resolve(std::string_view name) {
    NVHandle h = kNoHandle;
    if (!name.empty() && name.find('\0') == std::string_view::npos) {
        std::string c(name);
        h = api().get_handle(c.c_str());
        if (h != kNoHandle && api().is_macro(h)) h = kNoHandle;
    }
    return h;
}

}  // namespace

// The thread's handles, by a hash of the name: the same name comes from many places (each
// event keeps its own copies, prefixes are joined per record), so an address says nothing.
// The cache compares the whole name, so a collision costs a miss, never a wrong handle.
struct Names {
    // The tags of every set side by side, both ways of a set in one word: a look-up reads the
    // entry line only for a way whose tag matches, and the few tag lines stay warm among
    // themselves in a daemon whose other work keeps evicting ours.
    static constexpr std::size_t kSets = 128;
    alignas(64) std::uint32_t tags[kSets][2] = {};  // 0: empty
    struct alignas(64) Entry {
        NVHandle handle = kNoHandle;
        std::uint8_t size = 0;
        char name[59];
    };
    Entry entries[kSets][2];
    unsigned char turn[kSets] = {};
    std::unordered_map<std::string, NVHandle, TextHash, std::equal_to<>> all;

    NVHandle handle_of(std::string_view name) {
        std::uint64_t h = ValueNameTag{}(name);
        std::size_t set = static_cast<std::size_t>(h >> 57) % kSets;
        std::uint32_t tag = static_cast<std::uint32_t>(h) | 1;
        // Two ways per set, so that two names of one set do not keep evicting each other.
        for (int w = 0; w < 2; ++w) {
            if (tags[set][w] != tag) continue;
            const Entry& e = entries[set][w];
            if (e.size == name.size() && same_name_bytes(e.name, name.data(), name.size())) return e.handle;
        }
        NVHandle handle;
        auto it = all.find(name);
        if (it != all.end()) {
            handle = it->second;
        } else {
            handle = resolve(name);
            // Names come from the settings and the parsers' tables, so they are few; a bound
            // keeps a stream of odd names from growing the table.
            if (all.size() < 4096) all.emplace(std::string(name), handle);
        }
        if (name.size() <= sizeof(Entry::name)) {
            // An empty way first, else the two take turns.
            int w = tags[set][0] == 0 ? 0 : tags[set][1] == 0 ? 1 : (turn[set] ^= 1);
            Entry& e = entries[set][w];
            e.handle = handle;
            e.size = static_cast<std::uint8_t>(name.size());
            std::memcpy(e.name, name.data(), name.size());
            tags[set][w] = tag;
        }
        return handle;
    }
};

namespace {

// Where the first NUL of a value is, or npos. Values are mostly short, and a call to the
// library's scan costs more than the scan itself then.
size_t first_nul(std::string_view v) {
    if (v.size() > 32) {
        const void* nul = std::memchr(v.data(), '\0', v.size());
        return nul ? static_cast<size_t>(static_cast<const char*>(nul) - v.data()) : std::string_view::npos;
    }
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == '\0') return i;
    return std::string_view::npos;
}

bool is_write_protected(const void* msg) {
    return *(static_cast<const unsigned char*>(msg) + zorva_daemon_layout.protected_offset) != 0;
}

}  // namespace

Direct message_of(PyObject* o) {
    if (!api().usable || !is_binding_type(Py_TYPE(o))) return {};
    thread_local Names names;
    return {reinterpret_cast<BindingObject*>(o)->msg, &names};
}

std::optional<std::string_view> get(const Direct& d, std::string_view name) {
    NVHandle h = d.names->handle_of(name);
    if (h == kNoHandle) return std::nullopt;
    Py_ssize_t len = 0;
    const char* value = api().get_value(d.msg, h, &len);
    note_use();
    std::string_view v(value, static_cast<size_t>(len));
    // The protocol hands a value out as a C string: up to its first NUL.
    if (size_t nul = first_nul(v); nul != std::string_view::npos) v = v.substr(0, nul);
    return v;
}

bool set(const Direct& d, std::string_view name, std::string_view value) {
    // The protocol refuses writes to a read-only message with its own error, and stores a
    // value as a C string.
    if (is_write_protected(d.msg) || first_nul(value) != std::string_view::npos) return false;
    NVHandle h = d.names->handle_of(name);
    if (h == kNoHandle) return false;
    api().set_value(d.msg, h, value.data(), static_cast<Py_ssize_t>(value.size()));
    note_use();
    return true;
}

void set_pri(const Direct& d, int pri) {
    // What the binding's own set_pri does: the field is written as is.
    std::uint16_t p = static_cast<std::uint16_t>(pri);
    std::memcpy(static_cast<unsigned char*>(d.msg) + zorva_daemon_layout.pri_offset, &p, sizeof p);
    note_use();
}

bool used() { return g_used.load(std::memory_order_relaxed); }

}  // namespace zorva::py::daemon
