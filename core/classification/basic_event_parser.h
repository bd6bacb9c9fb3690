// The basic event parser: finds the catalogue event of a message by its type and group
// value, tests the candidates with the event filters, and has the first that passes written
// into the message. The base of every event parser.
#pragma once

#include <string>

#include "catalogue/event_catalogue.h"
#include "support/message.h"
#include "preparation/message_params.h"
#include "system/syscall_table.h"

namespace zorva {

// The driver options the parser reads. An option that is absent, None or empty is the
// empty text: no event is ever found then.
struct ParserOptions {
    std::string message_type;
    std::string message_group_key;
};

// Names a message_type under which the catalogue holds no event (once per process, at the
// parser's start): such a parser never finds an event, and nothing else would say so.
void check_message_type(const EventCatalogue& catalogue, std::string_view message_type);

// The system-call table of the event filters, read once per process from "ausyscall --dump"
// by the first call (the binding calls it when the basic parser's module loads).
const SyscallTable& process_syscall_table();

class BasicEventParser {
public:
    // The process-wide catalogue (built at first use; whatever its construction throws
    // leaves the constructor) and the process-wide system-call table.
    explicit BasicEventParser(ParserOptions options);
    // Given catalogue and table; both must outlive the parser.
    BasicEventParser(ParserOptions options, const EventCatalogue& catalogue, const SyscallTable& syscalls);
    virtual ~BasicEventParser() = default;

    // true when an event with output fields was found and written. Errors of a filter setting
    // (Error(AttributeError)) and of the event preparation escape.
    virtual bool parse(Message& msg);
    bool deinit() { return true; }

    // The steps, each overridable; parse (through find_description) and find_event call them
    // virtually.
    // The first passing candidate's parameters, or empty parameters.
    virtual MessageParams find_event(const Message& msg);
    // The same candidate as the catalogue's description (nullptr for none): what parse looks
    // up, so that its parameters reach prepare_event with their plan and without a copy.
    virtual const EventDescription* find_description(const Message& msg);
    virtual void prepare_event(Message& msg, const MessageParams& params);
    // The four tests in order, stopping at the first that fails.
    virtual bool filter_event(const EventDescription& event, const Message& msg);
    virtual bool match_values(const EventDescription& event, const Message& msg);
    virtual bool match_regular_expressions(const EventDescription& event, const Message& msg);
    virtual bool not_match_excluded_values(const EventDescription& event, const Message& msg);
    virtual bool not_match_excluded_regular_expressions(const EventDescription& event, const Message& msg);

    const ParserOptions& options() const { return options_; }
    const EventCatalogue& catalogue() const { return catalogue_; }

private:
    const EventCatalogue& catalogue_;
    const SyscallTable& syscalls_;
    ParserOptions options_;
    // The groups of the parser's message type, looked up once: the catalogue never changes.
    const EventGroups* groups_;
    Field group_key_;  // options_.message_group_key
};

}  // namespace zorva
