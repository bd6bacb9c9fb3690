/*
 * Carries out the basic event parser. find_description reads the group value from the field named
 * by message_group_key and looks up that value among the groups of the parser's message type. It
 * returns the first candidate whose four filter tests pass. parse writes that candidate into the
 * message, but only when it has something to write. parse and find_event both go through the
 * overridable find_description, so a subclass that changes the search changes both.
 */
#include "classification/basic_event_parser.h"


#include "catalogue/event_filters.h"
#include "preparation/event_preparation.h"
#include "support/driver_options.h"
#include "text/utf8_decode.h"

namespace zorva {

const SyscallTable& process_syscall_table() {
    // A function-local static, so the first caller builds it under the language's thread-safe
    // initialization and every parser shares it after that. If get_syscalls_table throws, the next
    // call tries again.
    static const SyscallTable table = get_syscalls_table();
    return table;
}

void check_message_type(const EventCatalogue& catalogue, std::string_view message_type) {
    if (auto mistake = catalogue.message_type_mistake(message_type))
        report_configuration_mistake("ModZorvaBasicParser.__init__()", *mistake);
}

BasicEventParser::BasicEventParser(ParserOptions options)
    : BasicEventParser(std::move(options), EventCatalogue::instance(), process_syscall_table()) {}

BasicEventParser::BasicEventParser(ParserOptions options, const EventCatalogue& catalogue, const SyscallTable& syscalls)
    : catalogue_(catalogue),
      syscalls_(syscalls),
      options_(std::move(options)),
      groups_(catalogue_.get_event_groups(std::string_view(options_.message_type))),
      group_key_(options_.message_group_key) {}

bool BasicEventParser::parse(Message& msg) {
    const EventDescription* event = find_description(msg);
    if (!event) return false;
    const MessageParams& params = event->params();
    const PreparationPlan* plan = params.plan();
    // With a preparation plan, the event counts only if the plan has pairs to write; without one,
    // only if its main parameters are true by truth. A found event with nothing to output answers
    // false, the same as no event.
    if (!(plan ? plan->has_pairs() : truth(params.main()))) return false;
    prepare_event(msg, params);
    return true;
}

MessageParams BasicEventParser::find_event(const Message& msg) {
    const EventDescription* event = find_description(msg);
    // The parameters point into the catalogue, which outlives the parser.
    return event ? event->params() : MessageParams();
}

const EventDescription* BasicEventParser::find_description(const Message& msg) {
    if (options_.message_type.empty() || options_.message_group_key.empty()) return nullptr;
    const EventGroups* groups = groups_;
    if (!groups || groups->empty()) return nullptr;
    const EventList* candidates = nullptr;
    try {
        std::string_view group = msg.read(group_key_);
        // A failing read or lookup, or a group value that is not strict UTF-8, means no event;
        // none of these errors leaves parse.
        if (!utf8_decodes(group)) return nullptr;
        candidates = groups->find(group);
    } catch (...) {
        return nullptr;
    }
    if (!candidates) return nullptr;
    // Candidates are tried in catalogue order and the first that passes wins. Errors thrown by the
    // filters are outside the try above and escape to the caller.
    for (const EventDescriptionPtr& event : *candidates) {
        if (filter_event(*event, msg)) return event.get();
    }
    return nullptr;
}

void BasicEventParser::prepare_event(Message& msg, const MessageParams& params) { zorva::prepare_event(msg, params); }

bool BasicEventParser::filter_event(const EventDescription& event, const Message& msg) {
    return match_values(event, msg) && match_regular_expressions(event, msg) && not_match_excluded_values(event, msg) &&
           not_match_excluded_regular_expressions(event, msg);
}

bool BasicEventParser::match_values(const EventDescription& event, const Message& msg) {
    return zorva::match_values(event.filters(), msg, syscalls_);
}

bool BasicEventParser::match_regular_expressions(const EventDescription& event, const Message& msg) {
    return zorva::match_regular_expressions(event.filters(), ExpressionPatterns(event.filter_expressions()), msg);
}

bool BasicEventParser::not_match_excluded_values(const EventDescription& event, const Message& msg) {
    return zorva::not_match_excluded_values(event.filters(), msg);
}

bool BasicEventParser::not_match_excluded_regular_expressions(const EventDescription& event, const Message& msg) {
    ExpressionPatterns compiled(event.exclude_expressions());
    return zorva::not_match_excluded_regular_expressions(event.filters(), &compiled, msg);
}

}  // namespace zorva
