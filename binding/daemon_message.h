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
#pragma once

#include <optional>
#include <string_view>

#include "compat.h"

namespace zorva::py::daemon {

struct Names;

// The daemon's message under an object, with the calling thread's handles of value names.
struct Direct {
    void* msg = nullptr;
    Names* names = nullptr;
    explicit operator bool() const { return msg != nullptr; }
};

// The daemon's message under o, or none when the protocol must serve it.
Direct message_of(PyObject* o);
// A value read directly, valid until the message's next write; nullopt: ask the protocol.
std::optional<std::string_view> get(const Direct& d, std::string_view name);
// Writes directly when it may; false leaves the write to the protocol.
bool set(const Direct& d, std::string_view name, std::string_view value);
void set_pri(const Direct& d, int pri);
// Whether any read or write went straight to a daemon's message in this process: lets the
// daemon's tests see which path served them.
bool used();

}  // namespace zorva::py::daemon
