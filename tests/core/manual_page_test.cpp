// The drivers' manual page against the drivers' own lists of options and types: each option
// a driver reads and each type that chooses a driver has its entry, and the page names none
// that the drivers do not know.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/driver_options.h"

namespace {

using Names = std::set<std::string>;

// The page's subsections (.SS) under OPTIONS, each with the tags of its entries (.TP then
// .B name): the name with troff's escaped hyphens as they are printed.
std::map<std::string, Names> options_sections(const std::string& page) {
    std::map<std::string, Names> sections;
    std::istringstream in(page);
    std::string line, current;
    bool in_options = false, tag_next = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            in_options = line == ".SH OPTIONS";
            current.clear();
            continue;
        }
        if (!in_options) continue;
        if (line.rfind(".SS ", 0) == 0) {
            current = line.substr(4);
            if (current.size() >= 2 && current.front() == '"' && current.back() == '"')
                current = current.substr(1, current.size() - 2);
            sections[current];
            tag_next = false;
            continue;
        }
        if (line == ".TP") {
            tag_next = true;
            continue;
        }
        if (tag_next) {
            tag_next = false;
            if (line.rfind(".B ", 0) != 0) continue;
            std::string tag = line.substr(3);
            for (std::string::size_type at; (at = tag.find("\\-")) != std::string::npos;) tag.replace(at, 2, "-");
            sections[current].insert(tag);
        }
    }
    return sections;
}

Names names(zorva::OptionNames list, const Names& leave_out = {}) {
    Names out;
    for (std::string_view n : list)
        if (!leave_out.count(std::string(n))) out.emplace(n);
    return out;
}

// The subsections titled "<kind> <value>", by value.
Names titled(const std::map<std::string, Names>& sections, const std::string& kind) {
    Names out;
    for (const auto& [title, tags] : sections)
        if (title.rfind(kind + " ", 0) == 0) out.insert(title.substr(kind.size() + 1));
    return out;
}

class ManualPage : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream in(ZORVA_MANUAL_PAGE);
        ASSERT_TRUE(in) << ZORVA_MANUAL_PAGE;
        std::stringstream text;
        text << in.rdbuf();
        sections_ = options_sections(text.str());
        ASSERT_FALSE(sections_.empty()) << "no OPTIONS subsections in " << ZORVA_MANUAL_PAGE;
    }

    const Names& tags(const std::string& section) {
        EXPECT_TRUE(sections_.count(section)) << "no subsection \"" << section << "\"";
        return sections_[section];
    }

    std::map<std::string, Names> sections_;
};

TEST_F(ManualPage, EveryParserOptionAndMessageTypeHasItsEntry) {
    EXPECT_EQ(tags("Parser"), names(zorva::parser_option_names()));
    EXPECT_EQ(tags("Parser message types"), names(zorva::parser_message_types()));
}

TEST_F(ManualPage, EveryDestinationTypeHasItsSubsectionWithEachOptionItReads) {
    EXPECT_EQ(tags("Destination"), Names{"destination_type"});
    EXPECT_EQ(titled(sections_, "Destination type"), names(zorva::destination_types()));
    for (std::string_view type : zorva::destination_types())
        EXPECT_EQ(tags("Destination type " + std::string(type)),
                  names(zorva::destination_option_names(type), {"destination_type"}))
            << type;
}

TEST_F(ManualPage, EverySourceOptionTypeAndSubgroupHasItsEntry) {
    EXPECT_EQ(tags("Source"), names(zorva::source_option_names()));
    EXPECT_EQ(titled(sections_, "Source type"), names(zorva::source_types()));
    EXPECT_EQ(titled(sections_, "Source subgroup"), names(zorva::source_subgroups()));
}

}  // namespace
