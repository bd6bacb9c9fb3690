// The log message view: syslog-ng's LogMessage (or the tests' double) seen through the core's
// message interface, and the thread's pool of values that one record's reads share.
#pragma once

#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>

#include "daemon_message.h"
#include "errors.h"
#include "support/message.h"

namespace zorva::py {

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

}  // namespace zorva::py
