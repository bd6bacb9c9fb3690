/*
 * Turns a security-policy tool's record into safepolicy pairs. write_pairs checks that MESSAGE is
 * UTF-8, split_tokens cuts it at Unicode white space, and split_to_kv keeps the key=value tokens.
 * SafePolicy::from_record_data then picks the tool, state and user from that map before anything
 * is written. read turns any failure into one LOG_ERR line through the injected writer, followed
 * by a Reject.
 */
#include "parsers/security_policy_reader.h"

#include <syslog.h>

#include <cctype>
#include <cstdio>

#include "parsers/message_line.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {
const Field kLine("MESSAGE");
const Field kSafepolicyType("safepolicy.type");
const Field kSafepolicyExe("safepolicy.exe");
const Field kSafepolicyState("safepolicy.state");
const Field kSafepolicyUnixtime("safepolicy.unixtime");
const Field kSafepolicyTime("safepolicy.time");
const Field kSafepolicyUser("safepolicy.user");
}  // namespace

namespace {

// The security-policy tools of the system, each reporting its state changes.
const std::vector<std::string>& tool_names() {
    // The order matters only for tools(); lookups go through tool_table.
    static const std::vector<std::string> names{
        "zorva-mic-control",         "zorva-mac-control",        "zorva-audit-control",
        "zorva-usb-control",         "zorva-sudo-control",       "zorva-ptrace-control",
        "zorva-swap-control",        "zorva-console-control",    "zorva-interpreter-control",
        "zorva-bootloader-control",  "zorva-kiosk-control",      "zorva-digsig-control",
        "zorva-firewall-control",    "zorva-shutdown-control",   "zorva-sysrq-lock",
        "zorva-cron-lock",           "zorva-mount-lock",         "zorva-login-lock",
        "zorva-tty-lock",            "zorva-ssh-lock",           "zorva-network-lock",
        "zorva-shell-lock",          "zorva-sumac-lock",         "zorva-timezone-lock",
        "zorva-hostname-lock",       "zorva-modules-lock",       "zorva-printer-lock",
        "zorva-secdel",              "zorva-ulimits",            "zorva-password-policy",
        "zorva-tmp-cleanup",
    };
    return names;
}

const std::map<std::string, std::string, std::less<>>& tool_table() {
    // Built once, on first use; a function-local static is initialised only once, even under
    // concurrent calls.
    static const auto table = [] {
        std::map<std::string, std::string, std::less<>> t;
        for (const auto& name : tool_names()) {
            std::string code = name;
            // Hyphens become underscores and other characters are upper-cased, so "zorva-ssh-lock"
            // gives "ZORVA_SSH_LOCK".
            for (char& c : code) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            t.emplace(name, code);
        }
        return t;
    }();
    return table;
}

// White space as str.split() sees it.
bool is_space(char32_t c) {
    // Includes the separators 0x1c to 0x1f, which str.split() also treats as white space.
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Code point at s[i] of valid UTF-8 and its length.
char32_t code_point(std::string_view s, size_t i, size_t* len) {
    // Relies on valid UTF-8 and reads as many bytes as the lead byte announces. For example,
    // "\xc2\xa0" gives ((0xc2 & 0x1f) << 6) | (0xa0 & 0x3f) = 0xa0, which is a space.
    auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t c = b(0);
    if (c < 0x80) { *len = 1; return c; }
    if (c < 0xe0) { *len = 2; return ((c & 0x1f) << 6) | (b(1) & 0x3f); }
    if (c < 0xf0) { *len = 3; return ((c & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f); }
    *len = 4;
    return ((c & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
}

// str() of a decoding failure, as the interpreter words it.
std::string describe(const PyError& e) {
    // Other errors, and decode errors not built with five arguments (read as encoding, bytes,
    // start, end and reason), use the general str() form.
    if (e.type != "UnicodeDecodeError" || e.args.size() != 5) return python_str(e);
    const std::string& bytes = e.args[1].text;
    long long start = e.args[2].number, end = e.args[3].number;
    char span[64];
    // end is exclusive: start 3 with end 4 names one byte, while start 3 with end 5 gives "bytes
    // in position 3-4".
    if (end == start + 1)
        std::snprintf(span, sizeof span, "byte 0x%02x in position %lld",
                      static_cast<unsigned>(static_cast<unsigned char>(bytes[start])), start);
    else
        std::snprintf(span, sizeof span, "bytes in position %lld-%lld", start, end - 1);
    return "'" + e.args[0].text + "' codec can't decode " + span + ": " + e.args[4].text;
}

}  // namespace

SafePolicy::SafePolicy(std::string script_type, std::string exe, std::string state, std::optional<std::string> user)
    : type_(std::move(script_type)), exe_(std::move(exe)), state_(std::move(state)), user_(std::move(user)) {}

std::optional<std::string> SafePolicy::type_of(std::string_view tool) {
    const auto& table = tool_table();
    auto it = table.find(tool);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

const std::vector<std::string>& SafePolicy::tools() { return tool_names(); }

SafePolicy SafePolicy::from_record_data(const std::map<std::string, std::string, std::less<>>& data) {
    auto script = data.find("script");
    if (script == data.end()) throw SafePolicyError("missing key 'script'");
    auto type = type_of(script->second);
    if (!type) throw SafePolicyError("unknown script type: " + script->second);
    // status wins over res when both are present.
    auto state = data.find("status");
    if (state == data.end()) state = data.find("res");
    if (state == data.end()) throw SafePolicyError("failed to get state field");
    std::optional<std::string> user;
    if (auto u = data.find("user"); u != data.end()) user = u->second;
    // exe is the tool name as given, and type is its code from the table.
    return SafePolicy(std::move(*type), script->second, state->second, std::move(user));
}

void write_system_log(int priority, std::string_view text) {
    // Copied to get a NUL-terminated string; the "%s" format keeps any % in the text from being
    // read as a directive.
    std::string line(text);
    syslog(priority, "%s", line.c_str());
}

SecurityPolicyReader::SecurityPolicyReader(SystemLogWriter log) : log_(std::move(log)) {}

std::vector<std::string_view> SecurityPolicyReader::split_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    // npos means no token is open. len is set by code_point on every step, so i always advances by
    // whole code points.
    size_t start = std::string_view::npos;
    for (size_t i = 0, len = 0; i < text.size(); i += len) {
        bool space = is_space(code_point(text, i, &len));
        if (space && start != std::string_view::npos) {
            tokens.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
    }
    // A token that runs to the end of text is closed here. "a  b\n" gives "a" and "b"; empty or
    // all-blank text gives no tokens.
    if (start != std::string_view::npos) tokens.push_back(text.substr(start));
    return tokens;
}

std::map<std::string, std::string, std::less<>> SecurityPolicyReader::split_to_kv(
    const std::vector<std::string_view>& tokens, std::string_view sep) {
    std::map<std::string, std::string, std::less<>> kv;
    for (std::string_view token : tokens) {
        size_t at = token.find(sep);
        // Tokens without sep are skipped, so the record may hold free words.
        if (at == std::string_view::npos) continue;
        if (token.find(sep, at + sep.size()) != std::string_view::npos)
            throw SafePolicyError("malformed key-value pair: " + std::string(token));
        // A repeated key keeps its last value; "user=" gives an empty value and "=x" an empty key.
        kv.insert_or_assign(std::string(token.substr(0, at)), std::string(token.substr(at + sep.size())));
    }
    return kv;
}

Verdict SecurityPolicyReader::read(Message& msg) const {
    std::string description;
    try {
        write_pairs(msg);
        return Verdict::Classify;
    } catch (const Error& e) {
        // Errors whose ordinary() is false are rethrown. A rethrow leaves the whole try, so the
        // std::exception handler below does not catch it.
        if (!e.ordinary()) throw;
        description = describe(e.value());
    } catch (const std::exception& e) {
        // SafePolicyError and other standard exceptions supply their what() text.
        description = e.what();
    }
    log_(LOG_ERR, "failed to parse safepolicy record: " + description);
    return Verdict::Reject;
}

void SecurityPolicyReader::write_pairs(Message& msg) const {
    std::string text(msg.read(kLine, As::Bytes));
    // Strict UTF-8 under both interpreters: the tools write UTF-8 user names.
    if (auto bad = utf8_decode_error(text)) throw Error(std::move(*bad));
    // Every check that can reject a record runs here, before the first write.
    SafePolicy record = SafePolicy::from_record_data(split_to_kv(split_tokens(text)));
    msg.write(kSafepolicyType, record.type());
    msg.write(kSafepolicyExe, record.exe());
    msg.write(kSafepolicyState, record.state());
    write_receive_time(msg, kSafepolicyUnixtime, kSafepolicyTime);
    // Written whenever the user key is present, even if its value is empty.
    if (record.user()) msg.write(kSafepolicyUser, *record.user());
}

}  // namespace zorva
