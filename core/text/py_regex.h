// Regular expressions in the dialect of Python's re, on PCRE2.
// A pattern matches at the start of the text only (like re.match).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorva {

// A pattern that Python's re would refuse; what() is a Python-like message.
class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Regex;

// The answer of one match. Undecided: the engine reached one of its limits (backtracking
// steps, its stack, its memory) before it could tell, so neither answer is known.
enum class MatchOutcome : std::uint8_t { NoMatch, Match, Undecided };

// How far one match may backtrack before its answer is Undecided.
enum class MatchBudget : std::uint8_t {
    // The parsers' fixed patterns: written so that they never come near it.
    Line,
    // Fixed patterns of families whose real lines are short (a kernel line's text is at most
    // 1 KiB): a text longer than 1,280 bytes is Undecided unread, since such a pattern may
    // backtrack over a power of it, and a shorter one may take a fifth of the steps of Line.
    ShortLine,
    // The catalogue's patterns, written by whoever writes the settings: enough for a pattern
    // that backtracks over the square of its text (".*a.*b") on the longest message syslog-ng
    // takes by default, 64 KiB.
    Settings,
};

// Groups of one successful match; views into the matched text.
class Captures {
public:
    // Group by number (0 is the whole match) or name; nullopt when it did not take part.
    std::optional<std::string_view> group(size_t index) const;
    std::optional<std::string_view> group(std::string_view name) const;
    // Group text, or empty when it did not take part.
    std::string_view operator[](std::string_view name) const { return group(name).value_or(std::string_view{}); }
    size_t size() const { return spans_.size(); }

private:
    friend class Regex;

    const Regex* regex_ = nullptr;
    std::string_view text_;
    std::vector<std::pair<size_t, size_t>> spans_;  // npos start: did not take part
};

class Regex {
public:
    // Compiles with the current generation's classes (Unicode under 3, ASCII under 2.7).
    // Throws RegexError.
    explicit Regex(std::string_view pattern, MatchBudget budget = MatchBudget::Line);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // Anchored at the start of text. Thread-safe: each call uses its own match data.
    MatchOutcome attempt(std::string_view text, Captures* captures = nullptr) const;
    // attempt() for a caller that takes Undecided as no match: that answer is printed under
    // `label` ("Class.method()") with the pattern, as report_undecided() does.
    bool match(std::string_view text, Captures* captures, std::string_view label) const;

    // Prints that a match of this pattern on a text of `size` bytes was Undecided and how the
    // caller took it (`taken`, e.g. "not matching"), with `subject` naming what was matched
    // where the label alone does not; at most once a minute for this pattern, whichever thread
    // asks, so a stream of crafted lines cannot flood the output.
    void report_undecided(std::string_view label, std::string_view subject, size_t size,
                          std::string_view taken) const;

    const std::string& pattern() const;
    // Index of a named group, or -1.
    int group_index(std::string_view name) const;
    // Names of the named groups in pattern order.
    const std::vector<std::string>& group_names() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class Captures;
};

}  // namespace zorva
