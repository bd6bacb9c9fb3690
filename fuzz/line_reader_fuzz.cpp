// One line reader (chosen by ZORVA_FUZZ_READER at build time) on MESSAGE, under each
// generation's pattern classes. The virtual switch's reader also splits the whole input as a
// command's items.
#include <memory>
#include <optional>

#include "classification/audit_parser.h"
#include "classification/context_parser.h"
#include "fuzz_support.h"
#include "parsers/cloud_call_reader.h"
#include "parsers/container_audit_reader.h"
#include "parsers/network_log_reader.h"
#include "parsers/package_log_reader.h"
#include "parsers/print_log_reader.h"
#include "parsers/security_policy_reader.h"
#include "parsers/single_pattern_readers.h"
#include "parsers/switch_log_reader.h"
#include "parsers/usb_readers.h"

using namespace zorva;

namespace {

// No account database and no system log: only the reader's own work is fuzzed.
class NoAccounts final : public AccountLookup {
public:
    std::optional<std::string> user_name(std::uint32_t) const override { return "user"; }
    std::optional<std::string> group_name(std::uint32_t) const override { return "group"; }
    std::optional<std::uint32_t> group_id(const std::string&) const override { return 100; }
};

using Reader = ZORVA_FUZZ_READER;

std::unique_ptr<Reader> make_reader() {
    if constexpr (std::is_same_v<Reader, AuditRecordReader>) {
        static const NoAccounts accounts;
        static ExecveRuns runs;  // in memory: nothing kept in the host's state folder
        return std::make_unique<Reader>(accounts, runs);
    } else if constexpr (std::is_same_v<Reader, SecurityPolicyReader>) {
        return std::make_unique<Reader>([](int, std::string_view) {});
    } else {
        return std::make_unique<Reader>();
    }
}

std::unique_ptr<Reader> g_readers[2];  // by generation

// The USB pre-parser tags a line where the others read it.
template <class R>
void apply(const R& reader, Message& msg) {
    if constexpr (std::is_same_v<R, UsbAttachTagger>)
        reader.tag(msg);
    else
        reader.read(msg);
}

void setup() {
    setenv("TZ", "UTC", 1);
    tzset();
    set_generation(Generation::Py3);
    g_readers[0] = make_reader();
    set_generation(Generation::Py2);
    g_readers[1] = make_reader();
}

void one(std::string_view input) {
    Generation g = fuzz::take_generation(input);
    MemoryMessage msg{{"MESSAGE", std::string(input)},
                      {"UNIXTIME", "1733990401"},
                      {"ISODATE", "2024-12-12T08:00:01+00:00"},
                      {".auditd.argc", "3"},
                      {".auditd.a1", "-l"},
                      {".auditd.a2", std::string(input.substr(0, 64))},
                      {".auditd.msg.op", "adding user"},
                      {".auditd.msg.id", "1000"}};
    const Reader& reader = *g_readers[g == Generation::Py3 ? 0 : 1];
    try {
        apply(reader, msg);
    } catch (const Error&) {
        // A failure after the line matched (a date that does not exist, a time out of range)
        // leaves the reader by design; so does a line the container reader cannot decode.
    }
    if constexpr (std::is_same_v<Reader, SwitchLogReader>) {
        try {
            (void)SwitchLogReader::command_items(input);
        } catch (const Error&) {
            // not UTF-8
        }
    }
}

}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
