// One line reader (chosen by ZORVA_FUZZ_READER at build time) on MESSAGE, under each
// generation's pattern classes.
#include <memory>
#include <optional>

#include "classification/audit_parser.h"
#include "classification/context_parser.h"
#include "fuzz_support.h"
#include "parsers/package_log_reader.h"
#include "parsers/print_log_reader.h"
#include "parsers/security_policy_reader.h"
#include "parsers/single_pattern_readers.h"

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
        return std::make_unique<Reader>(accounts);
    } else if constexpr (std::is_same_v<Reader, SecurityPolicyReader>) {
        return std::make_unique<Reader>([](int, std::string_view) {});
    } else {
        return std::make_unique<Reader>();
    }
}

std::unique_ptr<Reader> g_readers[2];  // by generation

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
    try {
        g_readers[g == Generation::Py3 ? 0 : 1]->read(msg);
    } catch (const Error&) {
        // A failure after the line matched (a date that does not exist, a time out of range)
        // leaves the reader by design.
    }
}

}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
