/*
 * Reads syslog-ng configuration files to find the python() drivers inside source, destination and
 * parser statements, together with their class, persist-name and options. read_python_drivers
 * gives each named file to a Reader, which drives a Lexer over a stack of Frames. Each @include
 * pushes its files, each block reference pushes its substituted body, and the Lexer pops a frame
 * once it is used up. File lines are fetched lazily and backtick-substituted with the globals
 * defined so far, so an @define must come before its use. A syntax error ends the reading of that
 * file and is recorded with the path of the frame; limits on bytes, files, expansions and depth
 * cap the work.
 */
#include "text/syslog_ng_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "support/utf8.h"

namespace zorva {

namespace {

// One lexical token; line is the line it is reported on, which inside an expanded block is the
// line of the block reference.
struct Token {
    enum Kind { End, Word, String, Arrow, DotDotDot, Punct } kind = End;
    std::string text;
    int line = 0;

    // Tests for one punctuation character; a word or string never matches, even when its text is
    // that character.
    bool is(char c) const { return kind == Punct && text.size() == 1 && text[0] == c; }
    bool is_value() const { return kind == Word || kind == String; }
};

// Thrown out of the lexer and the reader. unfollowed marks a stop caused by a limit or a refused
// include rather than by malformed text, and it is copied into the recorded error.
struct SyntaxError {
    int line;
    std::string text;
    bool unfollowed = false;
};

// syslog-ng's include stack holds 256 levels, files and expanded blocks alike; it refuses the
// include or block that would take the last one.
constexpr std::size_t kMaxDepth = 255;
// Braces nested inside one file or block.
constexpr int kMaxNesting = 64;
// What one reading may cost whatever the files do (a file that includes itself twice, blocks
// that reference each other twice over): the bytes read and expanded, the files opened.
constexpr std::size_t kMaxTotalBytes = 16u << 20;
// Counted for each read, so the same file included twice counts twice.
constexpr std::size_t kMaxFiles = 4096;
// The number of block references expanded across the whole reading.
constexpr std::size_t kMaxExpansions = 65536;

// What syslog-ng's lexer takes into a word: anything but these, dots only between others.
bool word_char(char c) { return c != '\0' && !std::strchr(" \t#'\"(){}[]\\;\r\n,|.@:", c); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// syslog-ng's keywords and the names of defines and block arguments: a dash and an underscore
// are the same.
std::string keyword(std::string_view word) {
    // Dashes are the canonical form for keywords and block names; arg_key below goes the other
    // way, to underscores, for the define and argument tables.
    std::string k(word);
    std::replace(k.begin(), k.end(), '_', '-');
    return k;
}
std::string arg_key(std::string_view name) {
    std::string k(name);
    std::replace(k.begin(), k.end(), '-', '_');
    return k;
}

// Values that backtick references look up, the first that holds the name wins. A name
// present with no value (a block argument written `name()`) counts as absent.
using Args = std::map<std::string, std::optional<std::string>>;

// Searches the arguments, then the block's defaults, then the globals, then the environment
// through files. Null tables are skipped, so a file line looks only at globals and the
// environment.
struct Lookup {
    const Args* args = nullptr;
    const Args* defs = nullptr;
    const Args* globals = nullptr;
    ConfigFiles* files = nullptr;

    std::optional<std::string> operator()(const std::string& name) const {
        std::string key = arg_key(name);
        for (const Args* table : {args, defs, globals}) {
            if (!table) continue;
            auto found = table->find(key);
            // A nullopt value falls through to the next table, so a parameter without a default
            // does not hide a global of the same name.
            if (found != table->end() && found->second) return found->second;
        }
        // The environment is asked with the name as written, not with the underscore key.
        return files ? files->environment(name) : std::nullopt;
    }
};

std::optional<std::string> string_literal(std::string_view value);

// syslog-ng's backtick substitution of one line of a file or of a block's body: `name` becomes
// the value; inside a string a value that is one string literal is written as that string's
// contents with the string's escapes; "``" is one backtick. Throws on what syslog-ng refuses.
std::string substitute(std::string_view input, const Lookup& lookup, int line) {
    // Describes the character at i: in a double-quoted string, a backslash in one (InStringQuote),
    // the character that backslash escapes (InStringQuoted), or in a single-quoted string. It is
    // updated before the backtick test.
    enum State { Out, InString, InStringQuote, InStringQuoted, InQString } state = Out;
    std::string out;
    out.reserve(input.size());
    bool backtick = false;
    std::size_t ref_start = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        switch (state) {
            case Out: state = c == '"' ? InString : c == '\'' ? InQString : Out; break;
            case InString:
            case InStringQuoted: state = c == '\\' ? InStringQuote : c == '"' ? Out : InString; break;
            case InStringQuote: state = InStringQuoted; break;
            case InQString: state = c == '\'' ? Out : InQString; break;
        }
        if (c != '`') {
            // Characters inside an open reference are dropped here; the name is cut from input by
            // position when the reference closes.
            if (!backtick) out += c;
            continue;
        }
        if (!backtick) {
            if (state == InStringQuoted)
                throw SyntaxError{line, "syslog-ng cannot substitute a backtick reference right after a backslash"};
            backtick = true;
            ref_start = i + 1;
            continue;
        }
        backtick = false;
        // Two backticks in a row give an empty name, which writes one literal backtick.
        if (ref_start == i) {
            out += '`';
            continue;
        }
        // An unknown name expands to nothing.
        std::string value = lookup(std::string(input.substr(ref_start, i - ref_start))).value_or("");
        // Outside strings the value is spliced in as it is. Inside a string, a value that lexes as
        // exactly one string literal is unwrapped; for example a value "a b" inside "x `v`" gives
        // "x a b".
        std::optional<std::string> literal = state == Out ? std::nullopt : string_literal(value);
        if (!literal) {
            out += value;
        } else if (state == InQString) {
            // A single-quoted string has no escapes, so an apostrophe in the value could not be
            // written.
            if (literal->find('\'') != std::string::npos)
                throw SyntaxError{line, "syslog-ng cannot write an apostrophe into a '...' string"};
            out += *literal;
        } else {
            // Re-escapes the literal's text so the surrounding string reads back the same
            // characters; only quote, newline, carriage return and backslash are escaped, and
            // everything else is written raw.
            for (char v : *literal) {
                if (v == '"') out += "\\\"";
                else if (v == '\n') out += "\\n";
                else if (v == '\r') out += "\\r";
                else if (v == '\\') out += "\\\\";
                else out += v;
            }
        }
    }
    // An unclosed reference at the end of the input. File text is substituted one line at a time,
    // so in a file a reference cannot span lines.
    if (backtick) throw SyntaxError{line, "a backtick (`) that is never closed"};
    return out;
}

// One file or one expanded block, read as a lexer reads its buffer. A file's lines are fetched
// as the lexer reaches them and substituted then, with the defines known at that moment, as
// syslog-ng does, except while a raw block (a block's body or argument) is being read.
struct Frame {
    std::string path;  // the file, or the file of the outermost block reference
    std::string via;   // for a block: "block <context> <name>()"
    int blocks = 0;    // the blocks it stands in, itself included
    bool is_file = false;
    std::string raw;  // a file's text not yet fetched
    // How much of raw has been moved into s.
    std::size_t raw_pos = 0;
    std::string s;  // the text as the lexer sees it
    // The lexer's position in s.
    std::size_t pos = 0;
    // Advanced as newlines are consumed; line() ignores it while fixed_line is set.
    int line = 1;
    int fixed_line = 0;  // a block's tokens all stand on its reference's line
    std::size_t level = 0;  // syslog-ng's include level: the files of one include share one
};

// Tokenizes the top frame and pops used-up frames back to the one that pushed them. A look-ahead
// queue lets the reader peek. Operations that push frames or read raw text require the queue to be
// empty, because the queued tokens were scanned from the old position.
class Lexer {
public:
    explicit Lexer(ConfigFiles* files, const Args* globals) : files_(files), globals_(globals) {}

    void push(std::unique_ptr<Frame> frame) {
        // Tokens already scanned ahead stand after the include or block in the source, but they
        // would come out before the pushed text.
        if (!ahead_.empty()) throw SyntaxError{line(), "an include or a block where syslog-ng reads a statement"};
        frames_.push_back(std::move(frame));
    }
    const Frame& frame() const { return *frames_.back(); }
    // Inside an expanded block every token reports the line of the reference.
    int line() const { return frame().fixed_line ? frame().fixed_line : frame().line; }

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

    // A pragma line whose '@' the lexer stopped at: its tokens, and the lexer past its line end.
    std::vector<Token> pragma_line() {
        if (!ahead_.empty()) throw SyntaxError{line(), "a pragma where syslog-ng reads a statement"};
        Frame& f = *frames_.back();
        std::size_t start = f.pos;
        int line = this->line();
        while (has(f.pos) && f.s[f.pos] != '\n') ++f.pos;
        std::string text = f.s.substr(start, f.pos - start);
        std::vector<Token> tokens;
        Lexer sub(nullptr, nullptr);
        auto frame = std::make_unique<Frame>();
        frame->s = std::move(text);
        frame->fixed_line = line;
        sub.push(std::move(frame));
        for (Token t = sub.next(); t.kind != Token::End; t = sub.next()) tokens.push_back(std::move(t));
        return tokens;
    }

    // An LL_BLOCK token as syslog-ng's lexer reads it, right after the tokens taken so far:
    // white space, then `open`, the raw text up to its matching `close` (braces or parentheses
    // count outside strings and comments only). nullopt for "()" with only white space inside;
    // "" for ("") and (''). The lines it fetches are not substituted. `opened`: the `open` was
    // the last token taken.
    std::optional<std::string> raw_block(char open, char close, bool opened = false) {
        if (!ahead_.empty()) throw SyntaxError{line(), "a block read after a token read ahead"};
        // raw_ makes has() append fetched lines without substituting them; the Reset guard clears
        // it both on return and on a throw.
        raw_ = true;
        struct Reset {
            bool& raw;
            ~Reset() { raw = false; }
        } reset{raw_};
        Frame& f = *frames_.back();
        // Skips white space, newlines and continuation lines up to the opening character; anything
        // else is an error.
        for (; !opened;) {
            if (std::size_t n = continuation()) {
                f.pos += n;
                ++f.line;
                continue;
            }
            if (!has(f.pos)) throw SyntaxError{line(), std::string("a block without its '") + open + "'"};
            char c = f.s[f.pos];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++f.pos;
                continue;
            }
            if (c == '\n') {
                ++f.line;
                ++f.pos;
                continue;
            }
            if (c != open) throw SyntaxError{line(), std::string("a block without its '") + open + "'"};
            break;
        }
        int open_line = line();
        // Steps past the opening character unless the caller already took it as a token.
        if (!opened) ++f.pos;
        if (open == '(' && !opened) {
            // "()", "( '' )" and "( \"\" )" as the lexer's own rules take them
            std::size_t p = f.pos;
            auto skip_white = [&] {
                while (has(p) && (f.s[p] == ' ' || f.s[p] == '\t')) ++p;
            };
            skip_white();
            if (has(p) && f.s[p] == ')') {
                f.pos = p + 1;
                return std::nullopt;
            }
            // An empty literal, '' or "", standing alone between the parentheses gives an empty
            // string rather than nullopt; for example ( '' ) gives "". If anything else follows, p
            // is dropped and the general scan restarts at f.pos.
            if (has(p + 1) && (f.s[p] == '"' || f.s[p] == '\'') && f.s[p + 1] == f.s[p]) {
                std::size_t q = p + 2;
                p = q;
                skip_white();
                if (has(p) && f.s[p] == ')') {
                    f.pos = p + 1;
                    return std::string();
                }
            }
        }
        std::string content;
        // Counts open and close outside strings and comments; the outermost close is consumed but
        // left out of the content.
        int depth = 1;
        for (;;) {
            if (std::size_t n = continuation()) {
                f.pos += n;
                ++f.line;
                continue;
            }
            if (!has(f.pos)) throw SyntaxError{open_line, std::string("a '") + open + "' that is never closed"};
            char c = f.s[f.pos++];
            if (c == '\n') ++f.line;
            // Strings are copied whole, so brackets inside them do not count. In double quotes a
            // backslash carries the next character along, so an escaped quote does not end the
            // string.
            if (c == '"' || c == '\'') {
                content += c;
                for (;;) {
                    if (!has(f.pos)) throw SyntaxError{open_line, "a string that is never closed"};
                    char d = f.s[f.pos++];
                    content += d;
                    if (d == '\n') ++f.line;
                    if (d == c) break;
                    if (d == '\\' && c == '"' && has(f.pos)) {
                        if (f.s[f.pos] == '\n') ++f.line;
                        content += f.s[f.pos++];
                    }
                }
                continue;
            }
            // A comment runs to the line end and the brackets in it are ignored; the main loop
            // handles the newline and counts it.
            if (c == '#') {
                content += c;
                while (has(f.pos) && f.s[f.pos] != '\n') content += f.s[f.pos++];
                continue;
            }
            if (c == open) ++depth;
            if (c == close && --depth == 0) return content;
            content += c;
        }
    }

private:
    // Whether the frame holds a character at `i`, fetching the file's next lines as needed.
    bool has(std::size_t i) {
        Frame& f = *frames_.back();
        while (i >= f.s.size()) {
            if (!f.is_file || f.raw_pos >= f.raw.size()) return false;
            std::size_t end = f.raw.find('\n', f.raw_pos);
            end = end == std::string::npos ? f.raw.size() : end + 1;
            std::string_view line(f.raw.data() + f.raw_pos, end - f.raw_pos);
            f.raw_pos = end;
            if (raw_) {
                f.s.append(line);
            } else {
                // File lines see only the globals and the environment; block arguments reach only
                // block bodies, which are substituted in expand.
                Lookup lookup{nullptr, nullptr, globals_, files_};
                f.s += substitute(line, lookup, f.line);
            }
        }
        return true;
    }
    // Returns '\0' past the end, which neither the continuation test nor word_char accepts.
    char at(std::size_t i) { return has(i) ? frames_.back()->s[i] : '\0'; }

    // A backslash and a line end (a continuation line): its length, or 0.
    std::size_t continuation() {
        std::size_t p = frames_.back()->pos;
        if (at(p) != '\\') return 0;
        // A backslash and newline is 2 bytes, a backslash with CR and LF is 3; each counts as one
        // line.
        if (at(p + 1) == '\n') return 2;
        if (at(p + 1) == '\r' && at(p + 2) == '\n') return 3;
        return 0;
    }

    Token scan() {
        for (;;) {
            Frame& f = *frames_.back();
            if (!has(f.pos)) {
                // Only the bottom frame ends the input. A pushed frame is popped quietly, so
                // scanning goes on from where its include or reference stood.
                if (frames_.size() == 1) return Token{Token::End, {}, line()};
                frames_.pop_back();  // the include or block is over: back to where it stood
                continue;
            }
            char c = f.s[f.pos];
            // A comment runs to the line end; the newline is left for the white-space step to
            // count.
            if (c == '#') {
                while (has(f.pos) && f.s[f.pos] != '\n') ++f.pos;
                continue;
            }
            if (c == '@' && (f.pos == 0 || f.s[f.pos - 1] == '\n')) {
                ++f.pos;
                return Token{Token::Punct, "@", line()};
            }
            if (std::size_t n = continuation()) {
                f.pos += n;
                ++f.line;
                continue;
            }
            if (c == '\n') ++f.line;
            // Commas are skipped like white space, so the reader never sees them.
            if (c == '\n' || c == ' ' || c == '\t' || c == '\r' || c == ',') {
                ++f.pos;
                continue;
            }
            if (c == '"') return quoted();
            if (c == '\'') return single_quoted();
            // Three dots form the varargs marker of a block definition; a single dot is
            // punctuation, since word_char excludes it.
            if (c == '.' && at(f.pos + 1) == '.' && at(f.pos + 2) == '.') {
                f.pos += 3;
                return Token{Token::DotDotDot, "...", line()};
            }
            if (word_char(c)) return word();
            // Any other character becomes a one-character punctuation token, such as a brace, a
            // parenthesis or ';'.
            ++f.pos;
            return Token{Token::Punct, std::string(1, c), line()};
        }
    }

    Token word() {
        Frame& f = *frames_.back();
        Token t{Token::Word, {}, line()};
        std::size_t start = f.pos;
        while (has(f.pos)) {
            char c = f.s[f.pos];
            // A dot joins a word only when a word character follows it, so "a.b" is one word and a
            // trailing dot is left out.
            if (word_char(c) || (c == '.' && word_char(at(f.pos + 1)))) {
                ++f.pos;
                continue;
            }
            break;
        }
        t.text.assign(f.s, start, f.pos - start);
        // '=' and '>' are word characters, so "=>" lexes as a word and is turned into an arrow
        // here.
        if (t.text == "=>") t.kind = Token::Arrow;
        return t;
    }

    // "..." with syslog-ng's escapes.
    Token quoted() {
        Frame& f = *frames_.back();
        Token t{Token::String, {}, line()};
        ++f.pos;
        for (;;) {
            if (!has(f.pos)) throw SyntaxError{t.line, "a string that is never closed"};
            // A continuation line inside a string disappears from its text.
            if (std::size_t n = continuation()) {
                f.pos += n;
                ++f.line;
                continue;
            }
            char c = f.s[f.pos++];
            if (c == '"') return t;
            if (c == '\n') ++f.line;
            if (c != '\\') {
                t.text += c;
                continue;
            }
            if (!has(f.pos)) throw SyntaxError{t.line, "a string that is never closed"};
            char e = f.s[f.pos++];
            // \x takes up to two hex digits and \o up to three octal digits; for example \x41 and
            // \o101 both give 'A'.
            int base = e == 'x' ? 16 : e == 'o' ? 8 : 0;
            if (base) {
                std::size_t max = base == 16 ? 2 : 3, n = 0;
                int value = 0;
                while (n < max && has(f.pos) &&
                       (base == 16 ? is_hex(f.s[f.pos]) : (f.s[f.pos] >= '0' && f.s[f.pos] <= '7'))) {
                    char d = f.s[f.pos++];
                    // (d | 0x20) lowers A to F, so one formula serves both cases.
                    value = value * base + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
                    ++n;
                }
                // With no digits the escape letter itself is kept, so \xg gives 'x' followed by
                // 'g'.
                t.text += n ? static_cast<char>(value) : e;
                continue;
            }
            static const char kFrom[] = "anrtv";
            static const char kTo[] = {7, 10, 13, 9, 11};
            const char* known = std::strchr(kFrom, e);
            // An escaped newline still advances the line count.
            if (e == '\n') ++f.line;
            // The five named escapes map to their control codes, and any other escaped character
            // stands for itself. The e test stops strchr from matching the terminating zero of
            // kFrom, which would index past kTo.
            t.text += known && e ? kTo[known - kFrom] : e;
        }
    }

    // '...': no escapes.
    Token single_quoted() {
        Frame& f = *frames_.back();
        Token t{Token::String, {}, line()};
        ++f.pos;
        for (;;) {
            if (!has(f.pos)) throw SyntaxError{t.line, "a string that is never closed"};
            char c = f.s[f.pos++];
            // '...' has no escapes, so the first apostrophe ends it.
            if (c == '\'') return t;
            if (c == '\n') ++f.line;
            t.text += c;
        }
    }

    ConfigFiles* files_;
    const Args* globals_;
    // The bottom frame is the file being read, and the top frame is the one being scanned.
    std::vector<std::unique_ptr<Frame>> frames_;
    // Tokens scanned by peek and not yet taken.
    std::deque<Token> ahead_;
    // Set only while raw_block runs.
    bool raw_ = false;
};

// The text of a value that is one string literal and nothing else, as syslog-ng's lexer reads
// it; nullopt for anything else.
std::optional<std::string> string_literal(std::string_view value) {
    // A throwaway lexer with no files or globals, so nothing is fetched or substituted; any syntax
    // error means the value is not a literal.
    try {
        Lexer lexer(nullptr, nullptr);
        auto frame = std::make_unique<Frame>();
        frame->s.assign(value);
        lexer.push(std::move(frame));
        Token t = lexer.next();
        // Requires exactly one string token and nothing after it; for example "x" or two strings
        // give nullopt.
        if (t.kind != Token::String || lexer.next().kind != Token::End) return std::nullopt;
        return t.text;
    } catch (const SyntaxError&) {
        return std::nullopt;
    }
}

// The contexts a block is defined for and referenced in, as far as python() drivers go.
enum class Context { Root, Source, Destination, Parser, Log, Other };

// Any other word, including an unknown block context, maps to Other.
Context context_of(const std::string& word) {
    if (word == "root") return Context::Root;
    if (word == "source") return Context::Source;
    if (word == "destination") return Context::Destination;
    if (word == "parser") return Context::Parser;
    if (word == "log") return Context::Log;
    return Context::Other;
}

// A stored block definition. order keeps the parameters in first-seen order for the check of
// missing values, while a repeated name overwrites its default in defs.
struct Block {
    std::string context_name;
    std::string name;
    Args defs;  // parameter -> default (nullopt: the reference must give it)
    std::vector<std::string> order;
    bool varargs = false;
    std::string content;
};

// Only these three statements can hold a python() driver.
std::optional<DriverKind> driver_kind(const std::string& word) {
    if (word == "source") return DriverKind::Source;
    if (word == "destination") return DriverKind::Destination;
    if (word == "parser") return DriverKind::Parser;
    return std::nullopt;
}

// Maps a driver statement to the context its body is read in, so that blocks defined for that
// context are found there.
Context context_of(DriverKind kind) {
    switch (kind) {
        case DriverKind::Source: return Context::Source;
        case DriverKind::Destination: return Context::Destination;
        case DriverKind::Parser: return Context::Parser;
    }
    return Context::Other;
}

// Reads each file with its own Lexer but shares the globals, block definitions, limits and seen
// files across all files of a reading, so a define or block from an earlier file is visible in
// later ones.
class Reader {
public:
    Reader(ConfigFiles& files, PythonDriverReading& out) : files_(files), out_(out) {
        // Built-in defines are stored under underscore keys, like any @define.
        for (const auto& [name, value] : syslog_ng_builtin_defines()) globals_[arg_key(name)] = value;
    }

    // One file named to the check, with all it includes.
    void file(const std::string& path) {
        Lexer lexer(&files_, &globals_);
        lexer_ = &lexer;
        std::string text;
        std::string error;
        if (!read_file(path, text, error)) {
            out_.errors.push_back({path, 0, error, true});
            return;
        }
        auto frame = std::make_unique<Frame>();
        frame->path = path;
        frame->is_file = true;
        frame->raw = std::move(text);
        lexer.push(std::move(frame));
        try {
            statements(Context::Root, std::nullopt, {}, 0, 0);
        } catch (const SyntaxError& e) {
            // The error is credited to the frame on top when it was thrown, which is an included
            // file's path when the error lies inside it.
            out_.errors.push_back({lexer.frame().path, e.line, e.text, e.unfollowed});
        }
        lexer_ = nullptr;
    }

private:
    bool read_file(const std::string& path, std::string& text, std::string& error) {
        // Counts every read attempt, repeats included.
        if (++files_read_ > kMaxFiles) {
            error = "more than " + std::to_string(kMaxFiles) + " files included: not followed";
            return false;
        }
        std::optional<std::string> read = files_.read(path, error);
        if (!read) return false;
        if (!charge(read->size())) {
            error = "more than " + std::to_string(kMaxTotalBytes) + " bytes read and expanded in all: not followed";
            return false;
        }
        text = std::move(*read);
        // Each path is listed once, in the order it was first read, however often it is included.
        if (seen_.insert(path).second) out_.files.push_back(path);
        return true;
    }

    // Adds to the running total even when the limit is crossed, so every later charge also fails.
    bool charge(std::size_t bytes) {
        total_ += bytes;
        return total_ <= kMaxTotalBytes;
    }

    SyntaxError unfollowed(int line, const std::string& text) { return SyntaxError{line, text, true}; }

    // Measured from the current top frame; a frame at level 255 may not push another.
    void check_depth(int line) {
        if (lexer_->frame().level >= kMaxDepth)
            throw unfollowed(line, "includes and blocks nested more than " + std::to_string(kMaxDepth) +
                                       " deep, as syslog-ng refuses them");
    }

    void pragma() {
        std::vector<Token> tokens = lexer_->pragma_line();
        if (tokens.empty() || tokens[0].kind != Token::Word) return;
        int line = tokens[0].line;
        std::string word = keyword(tokens[0].text);
        if (word == "define") {
            // @define needs a name and a value, each a word or a string; anything less is ignored.
            // A later define overwrites an earlier one and applies to the lines fetched after it.
            if (tokens.size() >= 3 && tokens[1].is_value() && tokens[2].is_value())
                globals_[arg_key(tokens[1].text)] = tokens[2].text;
            return;
        }
        if (word != "include") return;  // @version, @module, @requires
        if (tokens.size() < 2 || tokens[1].kind != Token::String)
            throw SyntaxError{line, "@include without the name of a file"};
        include(tokens[1].text, line);
    }

    void include(const std::string& name, int line) {
        check_depth(line);
        std::string include_path;
        if (auto found = globals_.find("include_path"); found != globals_.end() && found->second)
            include_path = *found->second;
        std::string error;
        std::optional<std::vector<std::string>> paths = files_.include(name, include_path, error);
        if (!paths) throw unfollowed(line, "@include " + escaped_name(name) + ": " + error);
        // The files go on the stack last first: the first is read first, each after the one before.
        std::vector<std::unique_ptr<Frame>> frames;
        for (const std::string& path : *paths) {
            auto frame = std::make_unique<Frame>();
            if (!read_file(path, frame->raw, error)) throw unfollowed(line, "@include " + escaped_name(name) + ": " + error);
            frame->path = path;
            frame->is_file = true;
            // All files of one include share the next level.
            frame->level = lexer_->frame().level + 1;
            frames.push_back(std::move(frame));
        }
        // For paths a, b, c the stack receives c, b and then a.
        for (auto f = frames.rbegin(); f != frames.rend(); ++f) lexer_->push(std::move(*f));
    }

    // `block <context> <name>(<params>) { ... }` after `block`.
    void block_definition(int line) {
        Token context = lexer_->next();
        Token name = lexer_->next();
        // The '(' is taken as a token, so each parameter name is a token, while its default is raw
        // text read right after the name.
        if (context.kind != Token::Word || name.kind != Token::Word || !lexer_->next().is('('))
            throw SyntaxError{line, "a block definition that is not `block <context> <name>(...) { ... }`"};
        Block block;
        block.context_name = keyword(context.text);
        block.name = name.text;
        for (;;) {
            Token t = lexer_->next();
            if (t.is(')')) break;
            if (t.kind == Token::DotDotDot) {
                block.varargs = true;
                continue;
            }
            if (t.kind != Token::Word) throw SyntaxError{t.line, "a block parameter that is not `name(default)`"};
            std::string key = arg_key(t.text);
            // A repeated parameter keeps its first position but takes the last default.
            if (!block.defs.count(key)) block.order.push_back(key);
            // nullopt for name() with nothing inside, meaning the reference must give a value.
            block.defs[key] = lexer_->raw_block('(', ')');
        }
        std::optional<std::string> content = lexer_->raw_block('{', '}');
        block.content = content.value_or("");
        Context ctx = context_of(block.context_name);
        std::string key = keyword(block.name);
        // Known contexts are keyed with an empty context name, and unknown contexts keep their own
        // name so blocks of different unknown contexts do not collide; a later definition replaces
        // an earlier one.
        blocks_[{ctx == Context::Other ? block.context_name : std::string(), ctx, key}] = std::move(block);
    }

    const Block* find_block(Context context, const std::string& word) const {
        // Inside a context that is not told apart, no reference is expanded.
        if (context == Context::Other) return nullptr;
        auto found = blocks_.find({std::string(), context, keyword(word)});
        return found == blocks_.end() ? nullptr : &found->second;
    }

    // A reference to `block`, whose name was taken: its arguments read, checked as syslog-ng
    // checks them, and its body pushed with the arguments substituted.
    void expand(const Block& block, int line) {
        if (!lexer_->next().is('(')) throw SyntaxError{line, "block " + escaped_name(block.name) + " referenced without '('"};
        Args args;
        std::vector<std::string> order;
        for (;;) {
            // Peeking and then taking leaves the queue empty either way, as raw_block requires.
            const Token& t = lexer_->peek();
            if (t.is(')')) {
                lexer_->next();
                break;
            }
            Token name = lexer_->next();
            if (name.kind != Token::Word)
                throw SyntaxError{name.line, "block " + escaped_name(block.name) + "(): an argument that is not `name(value)`"};
            std::string key = arg_key(name.text);
            if (!args.count(key)) order.push_back(key);
            args[key] = lexer_->raw_block('(', ')');
        }
        std::string label = "block " + block.context_name + " " + block.name + "()";
        // An argument the block does not declare is refused unless the block takes varargs.
        for (const std::string& key : order)
            if (!block.defs.count(key) && !block.varargs)
                throw SyntaxError{line, label + ": unknown argument " + escaped_name(key) + ", as syslog-ng refuses it"};
        // A parameter without a default needs a value from the reference; an argument written
        // name() does not count as a value.
        for (const std::string& key : block.order) {
            auto given = args.find(key);
            if (!block.defs.at(key) && (given == args.end() || !given->second))
                throw SyntaxError{line, label + ": no value for its parameter " + escaped_name(key) +
                                            ", as syslog-ng refuses it"};
        }
        if (block.varargs) {
            std::string varargs;
            // Undeclared arguments are joined in the order given as name(value) with a trailing
            // space, and a valueless one is written with (null); for example x(1) y() gives "x(1)
            // y((null)) ".
            for (const std::string& key : order)
                if (!block.defs.count(key)) varargs += key + "(" + args[key].value_or("(null)") + ") ";
            args["__VARARGS__"] = varargs;
        }
        // The limits are checked before the body is substituted and charged.
        check_depth(line);
        if (++expansions_ > kMaxExpansions)
            throw unfollowed(line, "more than " + std::to_string(kMaxExpansions) + " block references expanded: not followed");
        Lookup lookup{&args, &block.defs, &globals_, &files_};
        // The body is substituted whole, on the reference's line, with arguments first, then
        // defaults, then globals. It is not substituted again when scanned, because the frame is
        // not a file.
        std::string content = substitute(block.content, lookup, line);
        if (!charge(content.size()))
            throw unfollowed(line, "more than " + std::to_string(kMaxTotalBytes) + " bytes read and expanded in all: not followed");
        auto frame = std::make_unique<Frame>();
        const Frame& here = lexer_->frame();
        // The new frame keeps the enclosing path, and its blocks count grows by one, which
        // python_driver uses to describe the nesting.
        frame->path = here.path;
        frame->via = label;
        frame->blocks = here.blocks + 1;
        frame->fixed_line = line;
        frame->level = here.level + 1;
        frame->s = std::move(content);
        lexer_->push(std::move(frame));
    }

    // The statements of the top level (depth 0) or of a brace block opened on `open_line`, in
    // `context`, inside a source, destination or parser `kind` named `name` or not.
    void statements(Context context, std::optional<DriverKind> kind, const std::string& name, int depth, int open_line) {
        // A '{' at depth 64 opens depth 65, which throws with that brace's line.
        if (depth > kMaxNesting) throw SyntaxError{open_line, "braces nested more than 64 deep"};
        for (;;) {
            Token t = lexer_->next();
            // End comes only from the bottom frame, so a brace still open at that point is never
            // closed.
            if (t.kind == Token::End) {
                if (depth > 0) throw SyntaxError{open_line, "a '{' that is never closed"};
                return;
            }
            if (t.is('@')) {
                pragma();
                continue;
            }
            if (t.is('}')) {
                if (depth == 0) throw SyntaxError{t.line, "a '}' without its '{'"};
                return;
            }
            if (t.is(')')) throw SyntaxError{t.line, "a ')' without its '('"};
            if (t.is('{')) {
                // A bare brace group is read in the Other context, where no block is expanded and
                // no python driver is taken.
                statements(Context::Other, std::nullopt, {}, depth + 1, t.line);
                continue;
            }
            if (t.is('(')) {
                skip_parentheses(t.line);
                continue;
            }
            // Strings, arrows and other punctuation between statements are passed over.
            if (t.kind != Token::Word) continue;
            std::string word = keyword(t.text);
            if (word == "block") {
                block_definition(t.line);
                continue;
            }
            // Only at top level is python { ... } taken as raw code, so its text never reaches the
            // tokenizer.
            if (depth == 0 && word == "python" && lexer_->peek().is('{')) {
                // The global python block: its body is raw text.
                lexer_->next();
                lexer_->raw_block('{', '}', true);
                continue;
            }
            // A block is expanded only when it is defined for the current context and followed by
            // '('; its body then continues through this same loop.
            if (const Block* block = find_block(context, t.text); block && lexer_->peek().is('(')) {
                expand(*block, t.line);
                continue;
            }
            // source { ... } or source name { ... }: the body is read in that driver's context,
            // with the kind and name kept for python().
            if (auto defined = driver_kind(word)) {
                const Token& after = lexer_->peek();
                if (after.is('{')) {
                    int line = lexer_->next().line;
                    statements(context_of(*defined), defined, {}, depth + 1, line);
                    continue;
                }
                if (after.is_value() && lexer_->peek(1).is('{')) {
                    std::string defined_name = lexer_->next().text;
                    int line = lexer_->next().line;
                    statements(context_of(*defined), defined, defined_name, depth + 1, line);
                    continue;
                }
            }
            // Log paths and their parts are read in the Log context, outside any driver.
            if (word == "log" || word == "junction" || word == "channel") {
                if (lexer_->peek().is('{')) {
                    int line = lexer_->next().line;
                    statements(Context::Log, std::nullopt, {}, depth + 1, line);
                    continue;
                }
            }
            // A word not followed by '(' is passed over alone; when '(' follows, the whole group
            // is taken.
            if (!lexer_->peek().is('(')) continue;
            int line = lexer_->next().line;
            // python( counts as a driver only inside a source, destination or parser body;
            // anywhere else its group is skipped.
            if (kind && word == "python")
                python_driver(*kind, name, t.line);
            else
                skip_parentheses(line);
        }
    }

    // The rest of a group whose '(' was taken.
    void skip_parentheses(int open_line) {
        // Counts parentheses among tokens, so parentheses inside strings do not count.
        for (int depth = 1; depth > 0;) {
            Token t = lexer_->next();
            if (t.kind == Token::End) throw SyntaxError{open_line, "a '(' that is never closed"};
            if (t.is('(')) ++depth;
            if (t.is(')')) --depth;
        }
    }

    // The one string of class(...) or persist-name(...), whose '(' was taken.
    ConfigValue single_value(const std::string& option, int open_line) {
        Token value = lexer_->next();
        // Exactly one word or string and then ')'; for example class(a b) throws.
        if (!value.is_value() || !lexer_->next().is(')'))
            throw SyntaxError{open_line, option + "() holds something else than one string"};
        return {value.text, value.line};
    }

    void options(PythonDriver& driver, int open_line) {
        // Several options() groups add to the same list, and the line of the first group is kept.
        if (!driver.options_line) driver.options_line = open_line;
        for (;;) {
            Token name = lexer_->next();
            if (name.is(')')) return;
            if (!name.is_value()) throw SyntaxError{name.kind == Token::End ? open_line : name.line,
                                                    "options() holds something else than names and values"};
            Token value = lexer_->next();
            // Both name => value and name value are accepted.
            if (value.kind == Token::Arrow) value = lexer_->next();
            if (!value.is_value())
                throw SyntaxError{name.line, "options(): " + escaped_name(name.text) + " has no value"};
            // syslog-ng hands the option over with underscores for dashes.
            std::string key = arg_key(name.text);
            // option_index_ is cleared for each driver. A repeated key keeps its first position
            // and name line but takes the latest value.
            auto [known, added] = option_index_.emplace(key, driver.options.size());
            if (added)
                driver.options.push_back({{std::move(key), name.line}, {std::move(value.text), value.line}});
            else
                driver.options[known->second].value = {std::move(value.text), value.line};
        }
    }

    void python_driver(DriverKind kind, const std::string& name, int line) {
        PythonDriver driver;
        driver.kind = kind;
        driver.name = name;
        driver.path = lexer_->frame().path;
        // The innermost block and how many enclose it: a chain of names could grow with the
        // square of the nesting.
        const Frame& here = lexer_->frame();
        // A driver read directly in a file gets an empty via. With blocks 1 it gets the innermost
        // label; with blocks 3 it gets that label followed by "inside 2 other blocks".
        driver.via = here.blocks > 1 ? here.via + " inside " + std::to_string(here.blocks - 1) +
                                           (here.blocks == 2 ? " other block" : " other blocks")
                                     : here.via;
        driver.line = line;
        option_index_.clear();
        for (;;) {
            Token t = lexer_->next();
            if (t.is(')')) break;
            if (t.kind == Token::End) throw SyntaxError{line, "a python( that is never closed"};
            // Each item must be a word followed by '('; options other than class, persist-name and
            // options are skipped whole.
            if (t.kind != Token::Word || !lexer_->peek().is('('))
                throw SyntaxError{t.line, "python() holds " + escaped_name(t.text) + " where an option is expected"};
            int open_line = lexer_->next().line;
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
        // The driver is recorded only after its closing ')', so an error inside it drops the
        // driver.
        out_.drivers.push_back(std::move(driver));
    }

    ConfigFiles& files_;
    PythonDriverReading& out_;
    Lexer* lexer_ = nullptr;
    Args globals_;
    // By (context name for the contexts not told apart, context, name).
    std::map<std::tuple<std::string, Context, std::string>, Block> blocks_;
    std::unordered_map<std::string, std::size_t> option_index_;  // the driver's options by name
    std::size_t total_ = 0;
    std::size_t files_read_ = 0;
    std::size_t expansions_ = 0;
    std::unordered_set<std::string> seen_;  // the files read
};

}  // namespace

std::string_view driver_kind_name(DriverKind kind) {
    switch (kind) {
        case DriverKind::Source: return "source";
        case DriverKind::Destination: return "destination";
        case DriverKind::Parser: return "parser";
    }
    // An empty view for a value outside the enum.
    return {};
}

// Returns the first option with exactly this name. Names are stored with underscores in place of
// dashes, so the caller must ask in that form.
const PythonDriver::Option* PythonDriver::option(std::string_view name) const {
    for (const Option& o : options)
        if (o.name.text == name) return &o;
    return nullptr;
}

const std::vector<std::pair<std::string, std::string>>& syslog_ng_builtin_defines() {
    // Measured: `syslog-ng --syntax-only --preprocess-into` of a file holding each in backticks.
    static const std::vector<std::pair<std::string, std::string>> defines = {
        {"syslog-ng-root", "/usr"},
        {"syslog-ng-data", "/usr/share"},
        {"syslog-ng-include", "/usr/share/syslog-ng/include"},
        {"syslog-ng-sysconfdir", "/etc/syslog-ng"},
        {"scl-root", "/usr/share/syslog-ng/include/scl"},
        {"module-path", "/usr/lib/syslog-ng/3.38"},
        {"module-install-dir", "/usr/lib/syslog-ng/3.38"},
        {"include-path", "/etc/syslog-ng:/usr/share/syslog-ng/include"},
    };
    return defines;
}

// One Reader serves all the paths, so defines, blocks and limits carry over from file to file, and
// an error in one file does not stop the others.
PythonDriverReading read_python_drivers(const std::vector<std::string>& paths, ConfigFiles& files) {
    PythonDriverReading reading;
    Reader reader(files, reading);
    for (const std::string& path : paths) reader.file(path);
    return reading;
}

// Makes text printable for messages. Printable ASCII passes with backslashes doubled, and tab,
// newline and CR become \t, \n and \r. Valid UTF-8 passes unless it is a control or direction
// mark, and every other byte is written as \xNN.
std::string escaped_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char buf[12];
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c == '\n' || c == '\t' || c == '\r') {
            out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
            ++i;
            continue;
        }
        // The lead-byte ranges exclude C0, C1 and leads above F4; valid_utf8 then checks the whole
        // sequence.
        std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (n && i + n <= text.size() && valid_utf8(text.substr(i, n))) {
            // A valid sequence of this length decodes to exactly one code point, so index 0 holds
            // it.
            char32_t cp = decode_utf8_lossy(text.substr(i, n))[0];
            // C1 controls, line and paragraph separators, the marks that turn text around
            bool control = cp < 0xa0 || cp == 0x2028 || cp == 0x2029 || cp == 0x200e || cp == 0x200f ||
                           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
            if (!control) {
                out.append(text.substr(i, n));
            } else {
                std::snprintf(buf, sizeof buf, cp < 0x100 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(cp));
                out += buf;
            }
            i += n;
            continue;
        }
        // Stray, truncated or invalid bytes, C0 controls and 0x7f are all written as \xNN.
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
    }
    return out;
}

}  // namespace zorva
