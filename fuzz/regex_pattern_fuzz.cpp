// The regular-expression translator on patterns from the settings: compiled, then matched
// against a few subjects.
#include "fuzz_support.h"
#include "text/py_regex.h"

using namespace zorva;

namespace {
void setup() {}

void one(std::string_view input) {
    fuzz::take_generation(input);
    try {
        Regex pattern(input);
        Captures captures;
        for (std::string_view subject : {"", "a", "abc\n", "/usr/sbin/sshd", "x\xc3\xa9y 123 \xd9\xa1", "\n\n"})
            if (pattern.attempt(subject, &captures) == MatchOutcome::Match)
                for (size_t i = 0; i < captures.size(); ++i) (void)captures.group(i);
    } catch (const RegexError&) {
    }
}
}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
