// Direct access to the daemon's own messages, beside the mapping protocol.
//
// Inside syslog-ng 3.38 a parser's message is the binding's LogMessage object,
// {PyObject_HEAD; LogMessage *msg; PyObject *bookmark_data;}. Reading and writing through the
// library with handles resolved once per name saves a key object, a bytes object and the
// daemon's name look-up under its registry lock on every access. It is used only when
// everything matches what the binding itself does: the library already in the process
// under its 3.38 name, the object of exactly the binding's type and size, the message layout
// from the 3.38 headers, a plain value name. Anything else (the tests' double, another
// version, a macro, a name the daemon refuses, a value holding a NUL, a read-only message)
// goes through the protocol with its own answers and errors. ZORVA_GENERIC_MESSAGE set to
// anything but "" or "0" turns it off.
//
// The accesses are inline: a record makes some fifteen of them, and each call layer costs
// about as much as the cache look-up it wraps.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compat.h"
#include "daemon_layout.h"
#include "support/field.h"
#include "support/text_hash.h"

namespace zorva::py::daemon {

using NVHandle = std::uint32_t;
constexpr NVHandle kNoHandle = 0;

// The library's entry points, found once.
struct Api {
    NVHandle (*get_handle)(const char* name) = nullptr;
    // The out-of-line form of the header's inline log_msg_get_value.
    const char* (*get_value)(const void* msg, NVHandle handle, Py_ssize_t* len) = nullptr;
    void (*set_value)(void* msg, NVHandle handle, const char* value, Py_ssize_t len) = nullptr;
    int (*is_macro)(NVHandle handle) = nullptr;
    // log_msg_values_foreach and its callback (NVTableForeachFunc; the last but one argument
    // is the value's type, a guint8).
    using ValueVisit = int (*)(NVHandle handle, const char* name, const char* value, Py_ssize_t len,
                               std::uint8_t type, void* data);
    int (*values_foreach)(const void* msg, ValueVisit visit, void* data) = nullptr;
    bool usable = false;
};

// What the host needs of one field, resolved once per process on its first use: the
// daemon's value handle and the mapping protocol's key object. Threads race to resolve a
// field only to store equal answers, so no lock is taken.
struct FieldSlot {
    static constexpr std::uint32_t kResolved = 0x80000000u;  // the handle's flag once resolved
    std::atomic<std::uint32_t> handle{0};
    std::atomic<PyObject*> key{nullptr};  // a new reference, kept for the process's life
};

namespace detail {
constexpr std::uint32_t kSegmentBits = 10;
constexpr std::uint32_t kSegments = 4096;
extern std::atomic<FieldSlot*> g_segments[kSegments];
FieldSlot* add_segment(std::uint32_t index);
NVHandle resolve(std::string_view name);
}  // namespace detail

// The field's slot; nullptr for an id beyond the table (millions of names), which then goes
// by its name.
inline FieldSlot* field_slot(Field field) {
    std::uint32_t index = field.id() >> detail::kSegmentBits;
    if (index >= detail::kSegments) return nullptr;
    FieldSlot* segment = detail::g_segments[index].load(std::memory_order_acquire);
    if (!segment) segment = detail::add_segment(index);
    return &segment[field.id() & ((1u << detail::kSegmentBits) - 1)];
}

// The field's handle in the daemon; kNoHandle when the protocol serves it.
inline NVHandle handle_of(Field field) {
    FieldSlot* slot = field_slot(field);
    if (!slot) return detail::resolve(field.name());
    std::uint32_t h = slot->handle.load(std::memory_order_relaxed);
    if (!h) {
        h = detail::resolve(field.name()) | FieldSlot::kResolved;
        slot->handle.store(h, std::memory_order_relaxed);
    }
    return h & ~FieldSlot::kResolved;
}

// The daemon's message under an object.
struct Direct {
    void* msg = nullptr;
    const Api* api = nullptr;
    explicit operator bool() const { return msg != nullptr; }
};

// The daemon's message under o, or none when the protocol must serve it.
Direct message_of(PyObject* o);

namespace detail {
extern std::atomic<bool> g_used;

// Checked before it is set, so that the hot path does not write a shared line every access.
inline void note_use() {
    if (!g_used.load(std::memory_order_relaxed)) g_used.store(true, std::memory_order_relaxed);
}

// Where the first NUL of a value is, or npos: a word at a time, since values are mostly
// short and a call to the library's scan costs more than the scan itself then.
inline size_t first_nul(std::string_view v) {
    const char* p = v.data();
    size_t n = v.size();
    if (n > 64) {
        const void* nul = std::memchr(p, '\0', n);
        return nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : std::string_view::npos;
    }
    // The lowest flagged byte of a word is its first NUL (only bytes above a NUL may be
    // flagged falsely).
    auto zero_at = [](std::uint64_t w) -> int {
        std::uint64_t z = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
        return z ? __builtin_ctzll(z) >> 3 : -1;
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (int at = zero_at(ValueNameHash::load(p + i)); at >= 0) return i + static_cast<size_t>(at);
    if (i == n) return std::string_view::npos;
    if (n >= 8) {
        // The last word overlaps the one before, whose bytes held no NUL.
        int at = zero_at(ValueNameHash::load(p + n - 8));
        return at >= 0 ? n - 8 + static_cast<size_t>(at) : std::string_view::npos;
    }
    for (; i < n; ++i)
        if (p[i] == '\0') return i;
    return std::string_view::npos;
}

inline bool is_write_protected(const void* msg) {
    return *(static_cast<const unsigned char*>(msg) + zorva_daemon_layout.protected_offset) != 0;
}
}  // namespace detail

// A value read directly, valid until the message's next write; nullopt: ask the protocol.
inline std::optional<std::string_view> get(const Direct& d, NVHandle h) {
    if (h == kNoHandle) return std::nullopt;
    Py_ssize_t len = 0;
    const char* value = d.api->get_value(d.msg, h, &len);
    detail::note_use();
    std::string_view v(value, static_cast<size_t>(len));
    // The protocol hands a value out as a C string: up to its first NUL.
    if (size_t nul = detail::first_nul(v); nul != std::string_view::npos) v = v.substr(0, nul);
    return v;
}

// Writes directly when it may; false leaves the write to the protocol. The handle is taken
// only when the value may go directly.
template <class Handle>
inline bool set(const Direct& d, Handle&& handle, std::string_view value) {
    // The protocol refuses writes to a read-only message with its own error, and stores a
    // value as a C string.
    if (detail::is_write_protected(d.msg) || detail::first_nul(value) != std::string_view::npos) return false;
    NVHandle h = handle();
    if (h == kNoHandle) return false;
    // The value may be the message's own bytes, which the write may move: it goes from a copy.
    thread_local std::string copy;
    copy.assign(value);
    d.api->set_value(d.msg, h, copy.data(), static_cast<Py_ssize_t>(copy.size()));
    detail::note_use();
    return true;
}

void set_pri(const Direct& d, int pri);

// The names of the values the daemon's message under o holds, in the daemon's own order
// (LogMessage.keys() lists them so, before the macros), or nullopt when it is not the
// daemon's message or direct access is off. Read through log_msg_values_foreach, which
// reads the message and the array of names only. keys() also walks the hash table of
// names, without the lock under which a C parser in another thread adds a name it has not
// seen: the walk then reads a slot being written and the daemon dies. So the host's
// keys() is never asked inside the daemon.
std::optional<std::vector<std::string>> value_names(PyObject* o);
// Whether this process holds syslog-ng's table of value names (its library, of any
// version): a process that does not (the tests' double) has no table to walk.
bool names_table_present();
// Why a daemon's message cannot be listed directly in this process: "" when it can.
std::string why_not_listed();
// Whether any read or write went straight to a daemon's message in this process: lets the
// daemon's tests see which path served them.
bool used();

}  // namespace zorva::py::daemon
