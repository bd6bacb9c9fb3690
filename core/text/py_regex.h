// Regular expressions in the dialect of Python's re, on PCRE2.
// A pattern matches at the start of the text only (like re.match).
#pragma once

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
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // Anchored at the start of text; a match that hits the engine's limits is no match.
    // Thread-safe: each call uses its own match data.
    bool match(std::string_view text, Captures* captures = nullptr) const;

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
