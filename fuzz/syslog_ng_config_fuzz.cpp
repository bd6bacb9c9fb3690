// The configuration check's reader on any text: the file itself, what it includes first is that
// same text again, and every include after it a file that includes itself (nested as deep as
// the reader lets it, 255 levels: the input itself read 255 times over would only measure that
// bound); every backtick reference of the environment has a value. Its cost must stay bounded whatever the blocks and
// includes do, and every name it prints escaped.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "text/syslog_ng_config.h"

using namespace zorva;

namespace {

class SameText final : public ConfigFiles {
public:
    explicit SameText(std::string_view text) : text_(text) {}
    std::optional<std::vector<std::string>> include(const std::string& name, const std::string&, std::string&) override {
        // a name with a wildcard matches nothing, as a pattern may
        if (name.find('*') != std::string::npos) return std::vector<std::string>{};
        return std::vector<std::string>{"in.conf"};
    }
    std::optional<std::string> read(const std::string&, std::string&) override {
        if (reads_++ < 2) return text_;
        return std::string("@include \"in.conf\"\n");
    }
    std::optional<std::string> environment(const std::string& name) override { return "`" + name; }

private:
    std::string text_;
    int reads_ = 0;
};

void setup() {}

// Each byte may be read 255 times over (a block or an include of itself, as deep as syslog-ng
// nests them): a longer input would measure that factor, not the reader.
constexpr std::size_t kMaxInput = 512;

void one(std::string_view input) {
    (void)fuzz::take_generation(input);
    input = input.substr(0, kMaxInput);
    SameText files(input);
    PythonDriverReading reading = read_python_drivers({"main.conf"}, files);
    for (const PythonDriver& d : reading.drivers) {
        std::string shown = escaped_name(d.name);
        for (char c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
    }
}

}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
