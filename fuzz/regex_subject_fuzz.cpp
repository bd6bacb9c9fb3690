// The translated patterns of the line readers and of typical settings, on hostile subjects.
#include <memory>
#include <vector>

#include "classification/audit_parser.h"
#include "fuzz_support.h"
#include "text/py_regex.h"

using namespace zorva;

namespace {
// The patterns are compiled once per generation in setup and kept in this order; every input is
// tried against each of them, so any pattern whose matching cost grows faster than the subject
// length shows up as a slow unit.
const char* const kPatterns[] = {
    kAuditStampPattern,
    R"(^.*pam_tally.*: user (?P<user>\S+) \((?P<uid>\d+)\) tally (?P<tally>\d+), deny (?P<deny>\d+)$)",
    R"(.*Out of memory: Killed process (?P<pid>(\d+)) \((?P<exe>(.*))\) .* UID:(?P<uid>(\d*)) .*)",
    R"(.*DIGSIG:.*ERROR.*:.* path=(?P<path>.*\S+) uid=(?P<uid>\d+) gid=(?P<gid>\d+).*)",
    R"(/usr/s?bin/)",
    R"((a|b)*c\w+\W?\s*$)",
    R"((?i)[^\d\s]+(?=x)|(?<=y)\b.)",
};

// Slot 0 holds the patterns compiled under Py3 and slot 1 those compiled under Py2, following the
// order setup walks the generations in.
std::vector<std::unique_ptr<Regex>> g_patterns[2];  // by generation

void setup() {
    int i = 0;
    for (Generation g : {Generation::Py3, Generation::Py2}) {
        // The generation is set before each compilation, so each list is built under the
        // generation it is later matched for.
        set_generation(g);
        for (const char* p : kPatterns) g_patterns[i].push_back(std::make_unique<Regex>(p));
        ++i;
    }
}

void one(std::string_view input) {
    Generation g = fuzz::take_generation(input);
    Captures captures;
    // One Captures object serves every pattern; after each match every group is read, so capture
    // extraction is exercised along with matching.
    for (const auto& pattern : g_patterns[g == Generation::Py3 ? 0 : 1])
        if (pattern->attempt(input, &captures) == MatchOutcome::Match)
            for (size_t i = 0; i < captures.size(); ++i) (void)captures.group(i);
}
}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
