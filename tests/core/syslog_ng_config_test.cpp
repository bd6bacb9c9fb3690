#include <gtest/gtest.h>

#include <map>
#include <string>

#include "text/syslog_ng_config.h"

using namespace zorva;

namespace {

// Files in memory; an include names a file by its name, a missing one cannot be read.
class MemoryFiles final : public ConfigFiles {
public:
    std::map<std::string, std::string> files;
    std::optional<std::vector<std::string>> include(const std::string& name, const std::string&, std::string&) override {
        return std::vector<std::string>{name};
    }
    std::optional<std::string> read(const std::string& path, std::string& error) override {
        auto found = files.find(path);
        if (found == files.end()) {
            error = "no such file";
            return std::nullopt;
        }
        return found->second;
    }
    std::optional<std::string> environment(const std::string&) override { return std::nullopt; }
};

}  // namespace

TEST(SyslogNgConfig, NamesArePrintedEscaped) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"d_plain-name.x", "d_plain-name.x"},
        {"a\x1b[31mb\nc\td\\", "a\\x1b[31mb\\nc\\td\\\\"},
        {"\x7f\x01", "\\x7f\\x01"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},           // printable UTF-8 stays
        {"\xc2\x9b" "2J", "\\x9b2J"},              // a C1 control introducer
        {"\xe2\x80\xae" "txt", "\\u202etxt"},      // text turned around
        {"\xff\xc3", "\\xff\\xc3"},                // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(escaped_name(c.in), c.out) << c.in;
}

// However blocks and includes multiply (2^60 expansions, 2^40 files), a reading ends, saying
// what it could not follow.
TEST(SyslogNgConfig, CostIsBoundedWhateverBlocksAndIncludesDo) {
    std::string blocks;
    for (int i = 0; i < 60; ++i)
        blocks += "block root b" + std::to_string(i) + "() { b" + std::to_string(i + 1) + "() b" +
                  std::to_string(i + 1) + "() }\n";
    blocks += "block root b60() { destination d { python(class(\"x\")); }; }\nb0()\n";
    MemoryFiles files;
    files.files["blocks.conf"] = blocks;
    for (int i = 0; i < 40; ++i) {
        std::string next = "@include \"f" + std::to_string(i + 1) + "\"\n";
        files.files["f" + std::to_string(i)] = next + next;
    }
    files.files["f40"] = "destination d { python(class(\"x\")); };\n";
    for (const char* root : {"blocks.conf", "f0"}) {
        PythonDriverReading reading = read_python_drivers({root}, files);
        ASSERT_EQ(reading.errors.size(), 1u) << root;
        EXPECT_TRUE(reading.errors[0].unfollowed) << reading.errors[0].text;
    }
}
