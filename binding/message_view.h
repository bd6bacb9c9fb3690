// The log message view: syslog-ng's LogMessage (or the tests' double) seen through the core's
// message interface, the daemon's own message directly where it may (daemon_message.h), else
// the mapping protocol.
#pragma once

#include <forward_list>
#include <string>
#include <string_view>

#include "daemon_message.h"
#include "errors.h"
#include "support/message.h"

namespace zorva::py {

// A failing read or write leaves as PythonError with the interpreter's exception set.
class PyMessage : public zorva::Message {
public:
    explicit PyMessage(PyObject* msg);
    std::string_view read(Field field, As as = As::Text) const override;
    std::string_view read_named(std::string_view name, As as = As::Text) const override;
    void write(Field field, std::string_view value) override;
    void write_named(std::string_view name, std::string_view value) override;
    void set_pri(int pri) override;
    PyObject* object() const { return msg_; }

private:
    std::string_view read_generic(PyObject* key, As as) const;
    void write_generic(PyObject* key, std::string_view value);

    PyObject* msg_;          // borrowed for the duration of one call
    daemon::Direct direct_;  // the daemon's message, or none
    // Values read through the protocol, until the next write.
    mutable std::forward_list<std::string> held_;
};

// The same view for core code that handles failures of the message itself: a failing read
// or write reaches the core as zorva::Error carrying the Python exception's type and args.
class CoreMessage final : public PyMessage {
public:
    using PyMessage::PyMessage;
    std::string_view read(Field field, As as = As::Text) const override;
    std::string_view read_named(std::string_view name, As as = As::Text) const override;
    void write(Field field, std::string_view value) override;
    void write_named(std::string_view name, std::string_view value) override;
    void set_pri(int pri) override;
};

// The basic parser's parse of an object, reading the message through a view already in use:
// a family parser hands on its own, so one record is read through one view in one native
// pass. The basic parser's module registers it; null before that module is loaded.
using BasicParse = Ref (*)(PyObject* self, PyObject* msg, CoreMessage& view);
void register_basic_parse(BasicParse parse);
BasicParse registered_basic_parse();

}  // namespace zorva::py
