#include "classification/basic_event_parser.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "catalogue/event_filters.h"
#include "preparation/event_preparation.h"
#include "support/driver_options.h"
#include "support/text_hash.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {

// The message as the candidates' tests read it: the tests of one group read the same few
// fields again and again, and nothing is written while they run, so each field's view is
// taken from the message once and handed out again. A read that fails is not remembered:
// the next one fails as the message makes it fail. Everything but view goes straight to the
// message.
class RememberedReads final : public Message {
public:
    explicit RememberedReads(const Message& msg) : msg_(msg) {}

    std::string get(std::string_view name) const override { return msg_.get(name); }
    std::string get_bytes(std::string_view name) const override { return msg_.get_bytes(name); }
    std::string_view view_bytes(std::string_view name) const override { return msg_.view_bytes(name); }
    std::string_view view(std::string_view name) const override {
        for (size_t i = 0; i < count_; ++i) {
            const Read& read = reads_[i];
            if (read.length == name.size() && same_name_bytes(read.name, name.data(), name.size())) return read.value;
        }
        // Nothing writes to the message while the tests run, so its own bytes serve.
        std::string_view value = msg_.peek(name);
        // The name is copied: a caller's name need not outlive its call.
        if (count_ < reads_.size() && name.size() <= sizeof(Read::name)) {
            Read& read = reads_[count_++];
            std::memcpy(read.name, name.data(), name.size());
            read.length = name.size();
            read.value = value;
        }
        return value;
    }
    // The tests only read; nothing reaches the message through this view.
    void set(std::string_view, std::string_view) override { throw std::logic_error("the tests' view is read-only"); }
    void set_pri(int) override { throw std::logic_error("the tests' view is read-only"); }

private:
    struct Read {
        char name[46];
        std::uint16_t length;
        std::string_view value;
    };
    const Message& msg_;
    mutable std::array<Read, 12> reads_;
    mutable size_t count_ = 0;
};

}  // namespace

const SyscallTable& process_syscall_table() {
    static const SyscallTable table = get_syscalls_table();
    return table;
}

void check_message_type(const EventCatalogue& catalogue, std::string_view message_type) {
    const EventGroups* groups = catalogue.get_event_groups(message_type);
    if (groups && !groups->empty()) return;
    std::vector<std::string> known;
    for (const auto& [type, type_groups] : catalogue.message_types().entries())
        if (type.is_string() && !type_groups.empty()) known.push_back(type.get<std::string>());
    report_configuration_mistake("ModZorvaBasicParser.__init__()", message_type_without_events(message_type, known));
}

BasicEventParser::BasicEventParser(ParserOptions options)
    : BasicEventParser(std::move(options), EventCatalogue::instance(), process_syscall_table()) {}

BasicEventParser::BasicEventParser(ParserOptions options, const EventCatalogue& catalogue, const SyscallTable& syscalls)
    : catalogue_(catalogue),
      syscalls_(syscalls),
      options_(std::move(options)),
      groups_(catalogue_.get_event_groups(std::string_view(options_.message_type))) {}

bool BasicEventParser::parse(Message& msg) {
    const EventDescription* event = find_description(msg);
    if (!event) return false;
    const MessageParams& params = event->params();
    const PreparationPlan* plan = params.plan();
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
        std::string_view group = msg.peek(options_.message_group_key);
        if (!utf8_decodes(group)) return nullptr;
        candidates = groups->find(group);
    } catch (...) {
        return nullptr;
    }
    if (!candidates) return nullptr;
    RememberedReads reads(msg);
    for (const EventDescriptionPtr& event : *candidates) {
        if (filter_event(*event, reads)) return event.get();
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
