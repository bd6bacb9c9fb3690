#include "text/syslog_ng_config.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace zorva {

namespace {

struct Token {
    enum Kind { End, Word, String, Arrow, Punct } kind = End;
    std::string text;
    int line = 0;

    bool is(char c) const { return kind == Punct && text.size() == 1 && text[0] == c; }
    bool is_value() const { return kind == Word || kind == String; }
};

struct SyntaxError {
    int line;
    std::string text;
};

// What syslog-ng's lexer takes into a word: anything but these, dots only between others.
bool word_char(char c) { return c != '\0' && !std::strchr(" \t#'\"(){}[]\\;\r\n,|.@:", c); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Lexer {
public:
    explicit Lexer(std::string_view text) : s_(text) {}

    Token next() {
        if (ahead_.empty()) return scan();
        Token t = std::move(ahead_.front());
        ahead_.pop_front();
        return t;
    }

    const Token& peek(std::size_t k = 0) {
        while (ahead_.size() <= k) ahead_.push_back(scan());
        return ahead_[k];
    }

    // The raw block whose opening brace was the last token taken, read as syslog-ng reads the
    // body of a global python block or of a block definition: braces count outside strings
    // and comments only.
    void skip_block(int open_line) {
        int depth = 1;
        while (depth > 0) {
            if (at_end()) throw SyntaxError{open_line, "a '{' that is never closed"};
            char c = s_[pos_];
            if (c == '"' || c == '\'') {
                skip_raw_string(c);
                continue;
            }
            if (c == '#') {
                skip_to_line_end();
                continue;
            }
            if (c == '\n') ++line_;
            if (c == '{') ++depth;
            if (c == '}') --depth;
            ++pos_;
        }
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

    void skip_to_line_end() {
        while (!at_end() && s_[pos_] != '\n') ++pos_;
    }

    // A backslash and a line end (a continuation line): its length, or 0.
    std::size_t continuation() const {
        if (at(pos_) != '\\') return 0;
        if (at(pos_ + 1) == '\n') return 2;
        if (at(pos_ + 1) == '\r' && at(pos_ + 2) == '\n') return 3;
        return 0;
    }

    void skip_raw_string(char quote) {
        int start = line_;
        ++pos_;
        for (;;) {
            if (at_end()) throw SyntaxError{start, "a string that is never closed"};
            char c = s_[pos_++];
            if (c == '\n') ++line_;
            if (c == quote) return;
            if (c == '\\' && quote == '"' && !at_end()) {
                if (s_[pos_] == '\n') ++line_;
                ++pos_;
            }
        }
    }

    Token scan() {
        for (;;) {
            if (at_end()) return Token{Token::End, {}, line_};
            char c = s_[pos_];
            if (c == '#' || (c == '@' && (pos_ == 0 || s_[pos_ - 1] == '\n'))) {
                // A comment, or a pragma line (@version, @include, @define).
                skip_to_line_end();
                continue;
            }
            if (std::size_t n = continuation()) {
                pos_ += n;
                ++line_;
                continue;
            }
            if (c == '\n') ++line_;
            if (c == '\n' || c == ' ' || c == '\t' || c == '\r' || c == ',') {
                ++pos_;
                continue;
            }
            if (c == '"') return quoted();
            if (c == '\'') return single_quoted();
            if (word_char(c)) return word();
            ++pos_;
            return Token{Token::Punct, std::string(1, c), line_};
        }
    }

    Token word() {
        Token t{Token::Word, {}, line_};
        std::size_t start = pos_;
        while (!at_end()) {
            char c = s_[pos_];
            if (word_char(c) || (c == '.' && word_char(at(pos_ + 1)))) {
                ++pos_;
                continue;
            }
            break;
        }
        t.text.assign(s_.substr(start, pos_ - start));
        if (t.text == "=>") t.kind = Token::Arrow;
        return t;
    }

    // "..." with syslog-ng's escapes.
    Token quoted() {
        Token t{Token::String, {}, line_};
        ++pos_;
        for (;;) {
            if (at_end()) throw SyntaxError{t.line, "a string that is never closed"};
            if (std::size_t n = continuation()) {
                pos_ += n;
                ++line_;
                continue;
            }
            char c = s_[pos_++];
            if (c == '"') return t;
            if (c == '\n') ++line_;
            if (c != '\\') {
                t.text += c;
                continue;
            }
            if (at_end()) throw SyntaxError{t.line, "a string that is never closed"};
            char e = s_[pos_++];
            int base = e == 'x' ? 16 : e == 'o' ? 8 : 0;
            if (base) {
                std::size_t max = base == 16 ? 2 : 3, n = 0;
                int value = 0;
                while (n < max && !at_end() && (base == 16 ? is_hex(s_[pos_]) : (s_[pos_] >= '0' && s_[pos_] <= '7'))) {
                    char d = s_[pos_++];
                    value = value * base + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
                    ++n;
                }
                t.text += n ? static_cast<char>(value) : e;
                continue;
            }
            static const char kFrom[] = "anrtv";
            static const char kTo[] = {7, 10, 13, 9, 11};
            const char* known = std::strchr(kFrom, e);
            if (e == '\n') ++line_;
            t.text += known && e ? kTo[known - kFrom] : e;
        }
    }

    // '...': no escapes.
    Token single_quoted() {
        Token t{Token::String, {}, line_};
        ++pos_;
        for (;;) {
            if (at_end()) throw SyntaxError{t.line, "a string that is never closed"};
            char c = s_[pos_++];
            if (c == '\'') return t;
            if (c == '\n') ++line_;
            t.text += c;
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int line_ = 1;
    std::deque<Token> ahead_;
};

// syslog-ng's keywords: a dash and an underscore are the same.
std::string keyword(std::string_view word) {
    std::string k(word);
    std::replace(k.begin(), k.end(), '_', '-');
    return k;
}

constexpr int kMaxDepth = 64;

class Reader {
public:
    explicit Reader(std::string_view text) : lexer_(text) {}

    void read() { statements(std::nullopt, {}, 0, 0); }

    std::vector<PythonDriver> drivers;

private:
    // The statements of the top level (depth 0) or of a brace block opened on `open_line`,
    // inside a source, destination or parser `kind` named `name` or not.
    void statements(std::optional<DriverKind> kind, const std::string& name, int depth, int open_line) {
        if (depth > kMaxDepth) throw SyntaxError{open_line, "braces nested more than 64 deep"};
        for (;;) {
            Token t = lexer_.next();
            if (t.kind == Token::End) {
                if (depth > 0) throw SyntaxError{open_line, "a '{' that is never closed"};
                return;
            }
            if (t.is('}')) {
                if (depth == 0) throw SyntaxError{t.line, "a '}' without its '{'"};
                return;
            }
            if (t.is(')')) throw SyntaxError{t.line, "a ')' without its '('"};
            if (t.is('{')) {
                statements(std::nullopt, {}, depth + 1, t.line);
                continue;
            }
            if (t.is('(')) {
                skip_parentheses(t.line);
                continue;
            }
            if (t.kind != Token::Word) continue;
            std::string word = keyword(t.text);
            if ((depth == 0 && word == "python" && lexer_.peek().is('{')) || word == "block") {
                // The global python block, or a block definition: the body is raw text.
                Token open = lexer_.next();
                while (!open.is('{')) {
                    if (open.kind == Token::End) throw SyntaxError{t.line, "a block definition without its body"};
                    if (open.is('(')) skip_parentheses(open.line);
                    open = lexer_.next();
                }
                lexer_.skip_block(open.line);
                continue;
            }
            if (auto defined = driver_kind(word)) {
                const Token& after = lexer_.peek();
                if (after.is('{')) {
                    int line = lexer_.next().line;
                    statements(defined, {}, depth + 1, line);
                    continue;
                }
                if (after.is_value() && lexer_.peek(1).is('{')) {
                    std::string defined_name = lexer_.next().text;
                    int line = lexer_.next().line;
                    statements(defined, defined_name, depth + 1, line);
                    continue;
                }
            }
            if (!lexer_.peek().is('(')) continue;
            int line = lexer_.next().line;
            if (kind && word == "python")
                python_driver(*kind, name, t.line);
            else
                skip_parentheses(line);
        }
    }

    static std::optional<DriverKind> driver_kind(const std::string& word) {
        if (word == "source") return DriverKind::Source;
        if (word == "destination") return DriverKind::Destination;
        if (word == "parser") return DriverKind::Parser;
        return std::nullopt;
    }

    // The rest of a group whose '(' was taken.
    void skip_parentheses(int open_line) {
        for (int depth = 1; depth > 0;) {
            Token t = lexer_.next();
            if (t.kind == Token::End) throw SyntaxError{open_line, "a '(' that is never closed"};
            if (t.is('(')) ++depth;
            if (t.is(')')) --depth;
        }
    }

    // The one string of class(...) or persist-name(...), whose '(' was taken.
    ConfigValue single_value(const std::string& option, int open_line) {
        Token value = lexer_.next();
        if (!value.is_value() || !lexer_.next().is(')'))
            throw SyntaxError{open_line, option + "() holds something else than one string"};
        return {value.text, value.line};
    }

    void options(PythonDriver& driver, int open_line) {
        if (!driver.options_line) driver.options_line = open_line;
        for (;;) {
            Token name = lexer_.next();
            if (name.is(')')) return;
            if (!name.is_value()) throw SyntaxError{name.kind == Token::End ? open_line : name.line,
                                                    "options() holds something else than names and values"};
            Token value = lexer_.next();
            if (value.kind == Token::Arrow) value = lexer_.next();
            if (!value.is_value()) throw SyntaxError{name.line, "options(): '" + name.text + "' has no value"};
            // syslog-ng hands the option over with underscores for dashes.
            std::string key = name.text;
            std::replace(key.begin(), key.end(), '-', '_');
            auto [known, added] = option_index_.emplace(key, driver.options.size());
            if (added)
                driver.options.push_back({{std::move(key), name.line}, {std::move(value.text), value.line}});
            else
                driver.options[known->second].value = {std::move(value.text), value.line};
        }
    }

    void python_driver(DriverKind kind, const std::string& name, int line) {
        PythonDriver driver{kind, name, line, {}, {}, 0, {}};
        option_index_.clear();
        for (;;) {
            Token t = lexer_.next();
            if (t.is(')')) break;
            if (t.kind == Token::End) throw SyntaxError{line, "a python( that is never closed"};
            if (t.kind != Token::Word || !lexer_.peek().is('('))
                throw SyntaxError{t.line, "python() holds '" + t.text + "' where an option is expected"};
            int open_line = lexer_.next().line;
            std::string option = keyword(t.text);
            if (option == "class")
                driver.cls = single_value("class", open_line);
            else if (option == "persist-name")
                driver.persist_name = single_value("persist-name", open_line);
            else if (option == "options")
                options(driver, open_line);
            else
                skip_parentheses(open_line);
        }
        drivers.push_back(std::move(driver));
    }

    Lexer lexer_;
    std::unordered_map<std::string, std::size_t> option_index_;  // the driver's options by name
};

}  // namespace

std::string_view driver_kind_name(DriverKind kind) {
    switch (kind) {
        case DriverKind::Source: return "source";
        case DriverKind::Destination: return "destination";
        case DriverKind::Parser: return "parser";
    }
    return {};
}

const PythonDriver::Option* PythonDriver::option(std::string_view name) const {
    for (const Option& o : options)
        if (o.name.text == name) return &o;
    return nullptr;
}

PythonDriverReading read_python_drivers(std::string_view text) {
    PythonDriverReading reading;
    Reader reader(text);
    try {
        reader.read();
    } catch (const SyntaxError& e) {
        reading.errors.push_back({e.line, e.text});
    }
    reading.drivers = std::move(reader.drivers);
    return reading;
}

}  // namespace zorva
