#define PCRE2_CODE_UNIT_WIDTH 8
#include "text/py_regex.h"

#include <pcre2.h>

#include <algorithm>
#include <cstring>

#include "support/diag.h"
#include "support/error.h"
#include "support/report_throttle.h"
#include "support/runtime.h"
#include "support/utf8.h"

namespace zorva {

namespace {

// Backtracking steps before a match is Undecided. The parsers' patterns stay far below the
// first on any line of 64 KiB; it only bounds a fault of theirs. The second lets a pattern of
// the settings that backtracks over the square of its text (".*-r.*-f") decide a 64 KiB field
// as the interpreter would (about 18 million steps; half a second at most on this machine).
constexpr uint32_t kLineMatchLimit = 1'000'000;
constexpr uint32_t kSettingsMatchLimit = 20'000'000;
// A real line of the short families takes a few thousand steps; a crafted one of the bound
// (".*DIGSIG:.*ERROR.*:.*" on twenty copies of its head) reaches this in about 2 ms.
constexpr uint32_t kShortLineMatchLimit = 200'000;

constexpr uint32_t match_limit(MatchBudget budget) {
    switch (budget) {
    case MatchBudget::Settings: return kSettingsMatchLimit;
    case MatchBudget::ShortLine: return kShortLineMatchLimit;
    default: return kLineMatchLimit;
    }
}

constexpr size_t kShortLine = 1280;

constexpr size_t longest_text(MatchBudget budget) {
    return budget == MatchBudget::ShortLine ? kShortLine : std::string_view::npos;
}

// The engine's answers that mean "gave up", not "no match".
bool limit_reached(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
           rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

// Python 3's white space (str.isspace); PCRE2's Unicode \s differs at U+001C..U+001F and U+180E.
constexpr const char* kPy3Space =
    "\\t\\n\\x0b\\f\\r\\x1c-\\x20\\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Rewrites a Python re pattern into PCRE2 syntax, refusing what Python refuses.
class Translator {
public:
    Translator(std::string_view src, Generation g) : src_(src), py3_(g == Generation::Py3), ucp_(py3_) {}

    void run() {
        leading_flags();
        while (i_ < src_.size()) step();
        if (!group_pos_.empty()) fail2("missing ), unterminated subpattern", "unbalanced parenthesis", group_pos_.back());
    }

    std::string out;
    std::vector<size_t> origin;  // source offset of each output byte, for error positions
    bool ucp() const { return ucp_; }
    bool py3() const { return py3_; }

    [[noreturn]] void fail(const std::string& msg, size_t pos) const {
        throw RegexError(py3_ ? msg + " at position " + std::to_string(pos) : msg);
    }
    [[noreturn]] void fail2(const std::string& msg3, const std::string& msg2, size_t pos) const {
        throw RegexError(py3_ ? msg3 + " at position " + std::to_string(pos) : msg2);
    }

private:
    std::string_view src_;
    size_t i_ = 0;
    bool py3_;
    bool ucp_;
    std::vector<bool> lookbehind_;  // open groups: true for a look-behind
    std::vector<size_t> group_pos_;  // open groups: where each begins

    void push_group(size_t pos, bool lookbehind) {
        lookbehind_.push_back(lookbehind);
        group_pos_.push_back(pos);
    }
    bool after_quantifier_ = false;

    void emit(std::string_view s, size_t pos) {
        out += s;
        origin.insert(origin.end(), s.size(), pos);
    }
    char at(size_t k) const { return k < src_.size() ? src_[k] : '\0'; }

    // (?aiLmsux) groups that open the pattern apply to all of it; they can switch the classes.
    void leading_flags() {
        while (at(i_) == '(' && at(i_ + 1) == '?') {
            size_t k = i_ + 2;
            std::string keep;
            bool ucp = ucp_;
            while (k < src_.size() && std::strchr("aiLmsux", src_[k]) && src_[k]) {
                char f = src_[k];
                if (f == 'a') ucp = false;
                else if (f == 'u') ucp = true;
                else if (f == 'L') fail("bad inline flags: cannot use 'L' flag with a str pattern", k);
                else keep += f;
                ++k;
            }
            if (k == i_ + 2 || at(k) != ')') return;
            ucp_ = ucp;
            if (!keep.empty()) emit("(?" + keep + ")", i_);
            i_ = k + 1;
        }
    }

    void step() {
        char c = src_[i_];
        bool quantifier = false;
        switch (c) {
        case '\\': escape(); break;
        case '[': char_class(); break;
        case '(': open_group(); break;
        case ')':
            if (!lookbehind_.empty() && lookbehind_.back()) emit("))", i_);
            else emit(")", i_);
            if (!lookbehind_.empty()) {
                lookbehind_.pop_back();
                group_pos_.pop_back();
            }
            ++i_;
            break;
        case '{': quantifier = brace(); break;
        case '*':
        case '+':
        case '?':
            if (after_quantifier_ && c == '+' && !py3_) fail("multiple repeat", i_);
            // after a repeat, '?' makes it lazy and '+' possessive: neither repeats again
            quantifier = !after_quantifier_;
            emit(std::string_view(&src_[i_], 1), i_);
            ++i_;
            break;
        default:
            emit(std::string_view(&src_[i_], 1), i_);
            ++i_;
        }
        after_quantifier_ = quantifier;
    }

    // Python's {,n} is 0..n; PCRE2 10.42 would read it literally.
    bool brace() {
        size_t k = i_ + 1;
        std::string lo, hi;
        while (is_digit(at(k))) lo += src_[k++];
        bool comma = at(k) == ',';
        if (comma) {
            ++k;
            while (is_digit(at(k))) hi += src_[k++];
        }
        if (at(k) != '}' || (lo.empty() && !comma)) {
            emit("\\{", i_);
            ++i_;
            return false;
        }
        std::string q = "{" + (lo.empty() ? std::string("0") : lo) + (comma ? "," + hi : std::string()) + "}";
        emit(q, i_);
        i_ = k + 1;
        return true;
    }

    [[noreturn]] void unknown_extension(const std::string& what, size_t p) const {
        std::string old = what == "P>" ? "unknown specifier: ?P>" : what.rfind('<', 0) == 0 ? "syntax error" : "unexpected end of pattern";
        fail2("unknown extension ?" + what, old, p + 1);
    }

    void open_group() {
        size_t p = i_;
        if (at(p + 1) == '*') fail("nothing to repeat", p + 1);
        if (at(p + 1) != '?') {
            emit("(", p);
            push_group(p, false);
            ++i_;
            return;
        }
        char e = at(p + 2);
        switch (e) {
        case ':':
        case '=':
        case '!':
            emit(src_.substr(p, 3), p);
            push_group(p, false);
            i_ = p + 3;
            return;
        case '>':
            if (!py3_) fail("unexpected end of pattern", p + 1);
            emit("(?>", p);
            push_group(p, false);
            i_ = p + 3;
            return;
        case '<':
            if (at(p + 3) == '=' || at(p + 3) == '!') {
                // A group around the body makes PCRE2 refuse alternatives of different widths,
                // as Python does.
                emit(src_.substr(p, 4), p);
                emit("(?:", p);
                push_group(p, true);
                i_ = p + 4;
                return;
            }
            unknown_extension(std::string("<") + (at(p + 3) ? std::string(1, at(p + 3)) : std::string()), p);
        case 'P':
            if (at(p + 3) == '<' || at(p + 3) == '=') {
                size_t close = src_.find(at(p + 3) == '<' ? '>' : ')', p + 4);
                if (close == std::string_view::npos) fail("missing >, unterminated name", p + 4);
                emit(src_.substr(p, close + 1 - p), p);
                if (at(p + 3) == '<') push_group(p, false);
                i_ = close + 1;
                return;
            }
            unknown_extension(std::string("P") + (at(p + 3) ? std::string(1, at(p + 3)) : std::string()), p);
        case '#': {
            size_t close = src_.find(')', p + 3);
            if (close == std::string_view::npos) fail2("missing ), unterminated comment", "unbalanced parenthesis", p);
            i_ = close + 1;
            return;
        }
        case '(': {
            size_t close = src_.find(')', p + 3);
            if (close == std::string_view::npos) fail("missing ), unterminated name", p + 3);
            emit(src_.substr(p, close + 1 - p), p);
            push_group(p, false);
            i_ = close + 1;
            return;
        }
        default: break;
        }
        // Inline flags: scoped (?flags:...) or, in the middle of a pattern, global ones.
        size_t k = p + 2;
        std::string flags;
        while (k < src_.size() && (std::strchr("aiLmsux-", src_[k]) && src_[k])) flags += src_[k++];
        if (!flags.empty() && (at(k) == ':' || at(k) == ')')) {
            bool scoped = at(k) == ':';
            if (scoped && !py3_) throw RegexError("unknown extension");
            if (!scoped && py3_) fail("global flags not at the start of the expression", p);
            if (!scoped) {
                // 2.7 applies flags written anywhere to the whole pattern
                for (char f : flags)
                    if (f == 'a' || f == 'u' || f == 'L' || f == '-') throw RegexError("unsupported inline flag " + std::string(1, f));
                std::string g = "(?" + flags + ")";
                out.insert(0, g);
                origin.insert(origin.begin(), g.size(), p);
                i_ = k + 1;
                return;
            }
            for (char f : flags)
                if (f == 'a' || f == 'u' || f == 'L') {
                    if (py3_) fail("bad inline flags: cannot turn on global flag", p + 2);
                    throw RegexError("unsupported inline flag " + std::string(1, f));
                }
            emit("(?" + flags + (scoped ? ":" : ")"), p);
            if (scoped) push_group(p, false);
            i_ = k + 1;
            return;
        }
        unknown_extension(e ? std::string(1, e) : std::string(), p);
    }

    // \xhh, \uhhhh, \Uhhhhhhhh as PCRE2 code point escapes; k is at the letter.
    std::string hex_escape(size_t k) {
        char letter = src_[k];
        size_t want = letter == 'x' ? 2 : letter == 'u' ? 4 : 8;
        std::string digits;
        while (digits.size() < want && is_hex(at(k + 1 + digits.size()))) digits += src_[k + 1 + digits.size()];
        if (digits.size() != want) {
            fail2("incomplete escape \\" + std::string(1, letter) + digits,
                  "bogus escape: " + repr_text("\\" + std::string(1, letter) + digits, Generation::Py2), k - 1);
        }
        unsigned long v = std::stoul(digits, nullptr, 16);
        if (v > 0x10ffff) fail("bad escape \\" + std::string(1, letter) + digits, k - 1);
        i_ = k + 1 + want;
        if (v >= 0xd800 && v <= 0xdfff) throw RegexError("lone surrogate escape \\" + std::string(1, letter) + digits + " is not supported");
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\x{%lx}", v);
        return buf;
    }

    // Escape outside or inside a class; returns the PCRE2 text, sets *nonspace for \S.
    std::string escape_text(bool in_class, bool* nonspace) {
        size_t p = i_;
        if (p + 1 >= src_.size()) fail2("bad escape (end of pattern)", "bogus escape (end of line)", p);
        char c = src_[p + 1];
        i_ = p + 2;
        if (is_digit(c)) {
            std::string s = "\\";
            s += c;
            while (is_digit(at(i_)) && s.size() < 4) s += src_[i_++];
            return s;
        }
        switch (c) {
        case 'd': case 'D': case 'w': case 'W':
        case 'a': case 'f': case 'n': case 'r': case 't':
            return std::string("\\") + c;
        case 'v': return "\\x0b";
        case 'N':
            if (!py3_) return "N";
            if (at(i_) != '{') fail("missing {", i_);
            throw RegexError("named character escapes are not supported");
        case 'x': return hex_escape(p + 1);
        case 'u':
        case 'U':
            if (py3_) return hex_escape(p + 1);
            return std::string(1, c);
        case 's':
            return ucp_ ? (in_class ? std::string(kPy3Space) : "[" + std::string(kPy3Space) + "]") : "\\s";
        case 'S':
            if (!ucp_) return "\\S";
            if (in_class) {
                *nonspace = true;
                return {};
            }
            return "[^" + std::string(kPy3Space) + "]";
        case 'b': return in_class ? "\\x08" : "\\b";
        case 'A': case 'B':
            if (!in_class) return std::string("\\") + c;
            break;
        case 'Z':
            if (!in_class) return "\\z";
            break;
        default: break;
        }
        if (is_ascii_letter(c)) {
            if (py3_) fail(std::string("bad escape \\") + c, p);
            return std::string(1, c);  // 2.7 reads an unknown letter escape as the letter
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            // a non-ASCII character stands for itself; copy its whole UTF-8 sequence
            size_t k = i_;
            while (k < src_.size() && (static_cast<unsigned char>(src_[k]) & 0xc0) == 0x80) ++k;
            std::string s(src_.substr(p + 1, k - p - 1));
            i_ = k;
            return s;
        }
        return std::string("\\") + c;
    }

    void escape() {
        size_t p = i_;
        bool unused = false;
        emit(escape_text(false, &unused), p);
    }

    void char_class() {
        size_t p = i_;
        size_t k = p + 1;
        bool negated = at(k) == '^';
        if (negated) ++k;
        std::string body;
        bool nonspace = false;
        bool first = true;
        for (;;) {
            if (k >= src_.size()) fail2("unterminated character set", "unexpected end of regular expression", p);
            char c = src_[k];
            if (c == ']' && !first) break;
            first = false;
            if (c == '\\') {
                i_ = k;
                body += escape_text(true, &nonspace);
                k = i_;
            } else if (c == '[') {
                body += "\\[";  // POSIX classes do not exist in Python; '[' is a plain member
                ++k;
            } else if (c == ']') {
                body += "\\]";
                ++k;
            } else {
                body += c;
                ++k;
            }
        }
        i_ = k + 1;
        std::string cls;
        if (!nonspace) {
            cls = std::string("[") + (negated ? "^" : "") + body + "]";
        } else if (!negated) {
            cls = body.empty() ? "[^" + std::string(kPy3Space) + "]" : "(?:[" + body + "]|[^" + kPy3Space + "])";
        } else {
            cls = body.empty() ? "[" + std::string(kPy3Space) + "]" : "(?:(?![" + body + "])[" + kPy3Space + "])";
        }
        emit(cls, p);
    }
};

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "invalid expression";
    return reinterpret_cast<const char*>(buf);
}

[[noreturn]] void compile_failure(const Translator& t, int code, size_t offset) {
    size_t pos = t.origin.empty() ? 0 : t.origin[std::min(offset, t.origin.size() - 1)];
    switch (code) {
    case PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS:
        t.fail2("missing ), unterminated subpattern", "unbalanced parenthesis", pos);
    case PCRE2_ERROR_UNMATCHED_CLOSING_PARENTHESIS: t.fail("unbalanced parenthesis", pos);
    case PCRE2_ERROR_QUANTIFIER_INVALID: t.fail("nothing to repeat", pos);
    case PCRE2_ERROR_MISSING_SQUARE_BRACKET:
        t.fail2("unterminated character set", "unexpected end of regular expression", pos);
    case PCRE2_ERROR_CLASS_RANGE_ORDER: t.fail("bad character range", pos);
    case PCRE2_ERROR_QUANTIFIER_OUT_OF_ORDER: t.fail("min repeat greater than max repeat", pos);
    case PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH: throw RegexError("look-behind requires fixed-width pattern");
    case PCRE2_ERROR_DUPLICATE_SUBPATTERN_NAME: t.fail("redefinition of group name", pos);
    case PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE: t.fail2("invalid group reference", "bogus escape", pos);
    default: t.fail(pcre2_message(code), pos);
    }
}

// Per-thread matching state: limits, a JIT stack and reusable match data.
struct ThreadMatchState {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_data* data = nullptr;
    uint32_t pairs = 0;
    // A 2.7 text with its encoded surrogates replaced.
    std::string substituted;

    ThreadMatchState() {
        context = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~ThreadMatchState() {
        if (data) pcre2_match_data_free(data);
        if (stack) pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
    }
    pcre2_match_data* data_for(uint32_t needed) {
        if (!data || pairs < needed) {
            if (data) pcre2_match_data_free(data);
            pairs = std::max<uint32_t>(needed, 16);
            data = pcre2_match_data_create(pairs, nullptr);
        }
        return data;
    }
};

// A call of its own: the thread's storage is looked up once per match.
[[gnu::noinline]] ThreadMatchState& thread_state() {
    thread_local ThreadMatchState state;
    return state;
}

// 2.7's decoder accepts encoded surrogates (ED A0..BF xx), which PCRE2 refuses as UTF-8. Each
// becomes the private-use character of the same length (EE 80..9F xx): no class tells the two
// apart (neither is a digit, a blank or a word character), and group offsets stay those of the
// original text. Returns
// the text to match: the original when it holds no surrogate, else the copy in buffer.
std::string_view without_surrogates(std::string_view text, std::string& buffer) {
    size_t at = 0;
    while ((at = text.find('\xed', at)) != std::string_view::npos) {
        if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xa0) break;
        ++at;
    }
    if (at == std::string_view::npos) return text;
    buffer.assign(text);
    for (; at + 1 < buffer.size(); ++at) {
        if (static_cast<unsigned char>(buffer[at]) != 0xed || static_cast<unsigned char>(buffer[at + 1]) < 0xa0)
            continue;
        buffer[at] = '\xee';
        buffer[at + 1] = static_cast<char>(static_cast<unsigned char>(buffer[at + 1]) - 0x20);
    }
    return buffer;
}

}  // namespace

struct Regex::Impl {
    std::string pattern;
    pcre2_code* code = nullptr;
    uint32_t groups = 0;  // capture groups, not counting the whole match
    bool py2 = false;     // compiled for 2.7, whose texts may hold encoded surrogates
    bool jit = false;     // compiled to machine code
    uint32_t match_limit = kLineMatchLimit;
    size_t longest_text = std::string_view::npos;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, int>> index;
    ReportThrottle reports{std::chrono::minutes(1)};

    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

Regex::Regex(std::string_view pattern, MatchBudget budget) : impl_(std::make_unique<Impl>()) {
    impl_->pattern = std::string(pattern);
    impl_->match_limit = match_limit(budget);
    impl_->longest_text = longest_text(budget);
    Translator t(pattern, generation());
    t.run();

    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    uint32_t options = PCRE2_UTF | PCRE2_ANCHORED | PCRE2_NEVER_BACKSLASH_C;
    if (t.ucp()) options |= PCRE2_UCP;
    impl_->py2 = !t.py3();
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t.out.data()), t.out.size(), options, &err, &offset, cctx);
    pcre2_compile_context_free(cctx);
    if (!impl_->code) compile_failure(t, err, offset);
    // Without JIT the interpreter still works.
    impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;

    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
    uint32_t count = 0, entry = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t n = 0; n < count; ++n) {
        const unsigned char* row = table + n * entry;
        int number = (row[0] << 8) | row[1];
        impl_->index.emplace_back(reinterpret_cast<const char*>(row + 2), number);
    }
    auto sorted = impl_->index;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (auto& [name, number] : sorted) impl_->names.push_back(name);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

MatchOutcome Regex::attempt(std::string_view text, Captures* captures) const {
    if (text.size() > impl_->longest_text) return MatchOutcome::Undecided;
    ThreadMatchState& state = thread_state();
    pcre2_set_match_limit(state.context, impl_->match_limit);
    pcre2_match_data* md = state.data_for(impl_->groups + 1);
    std::string_view matched = impl_->py2 ? without_surrogates(text, state.substituted) : text;
    // An empty view may have no data pointer.
    auto subject = reinterpret_cast<PCRE2_SPTR>(matched.empty() ? "" : matched.data());
    int rc;
    if (impl_->jit) {
        // The machine code's own entry skips the general entry's checks; the one that matters
        // here, a subject that is not UTF-8, is made first and answers as the general entry
        // would: no match.
        if (first_invalid_utf8(matched) != std::string_view::npos) return MatchOutcome::NoMatch;
        rc = pcre2_jit_match(impl_->code, subject, matched.size(), 0, 0, md, state.context);
    } else {
        rc = pcre2_match(impl_->code, subject, matched.size(), 0, 0, md, state.context);
    }
    // The interpreter keeps its backtracking on the heap, where a deeper match fits; it is
    // bounded by the same step limit and by its own heap and depth limits.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(impl_->code, subject, matched.size(), 0, PCRE2_NO_JIT, md, state.context);
    if (limit_reached(rc)) return MatchOutcome::Undecided;
    if (rc < 0) return MatchOutcome::NoMatch;  // no match, or a text that is not UTF-8
    if (captures) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        captures->regex_ = this;
        captures->text_ = text;
        captures->spans_.assign(impl_->groups + 1, {std::string_view::npos, 0});
        for (uint32_t g = 0; g < static_cast<uint32_t>(rc) && g <= impl_->groups; ++g) {
            if (ov[2 * g] == PCRE2_UNSET) continue;
            captures->spans_[g] = {ov[2 * g], ov[2 * g + 1] - ov[2 * g]};
        }
    }
    return MatchOutcome::Match;
}

bool Regex::match(std::string_view text, Captures* captures, std::string_view label) const {
    MatchOutcome outcome = attempt(text, captures);
    if (outcome == MatchOutcome::Undecided) report_undecided(label, {}, text.size(), "not matching");
    return outcome == MatchOutcome::Match;
}

void Regex::report_undecided(std::string_view label, std::string_view subject, size_t size,
                             std::string_view taken) const {
    std::optional<size_t> held_back = impl_->reports.admit();
    if (!held_back) return;
    std::string what = "pattern " + repr_text(impl_->pattern);
    if (!subject.empty()) what += " " + std::string(subject);
    what += " could not decide a text of " + std::to_string(size) + " bytes within its limits; taken as " +
            std::string(taken) + " (reported once a minute";
    if (*held_back) what += "; " + std::to_string(*held_back) + " more since the last report";
    what += ")";
    print_pair(label, {"RuntimeError", {PyArg::native(what)}, {}});
}

const std::string& Regex::pattern() const { return impl_->pattern; }

int Regex::group_index(std::string_view name) const {
    for (auto& [n, number] : impl_->index)
        if (n == name) return number;
    return -1;
}

const std::vector<std::string>& Regex::group_names() const { return impl_->names; }

std::optional<std::string_view> Captures::group(size_t index) const {
    if (index >= spans_.size() || spans_[index].first == std::string_view::npos) return std::nullopt;
    return text_.substr(spans_[index].first, spans_[index].second);
}

std::optional<std::string_view> Captures::group(std::string_view name) const {
    if (!regex_) return std::nullopt;
    int index = regex_->group_index(name);
    if (index < 0) return std::nullopt;
    return group(static_cast<size_t>(index));
}

}  // namespace zorva
