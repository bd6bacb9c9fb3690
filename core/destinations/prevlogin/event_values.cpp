/*
 * Turns an event's fields into the texts the login history stores. Fields are read as strict
 * UTF-8, a user text is split at its first "@", and epoch seconds are rendered through local
 * strftime, with Python-shaped errors for bad input.
 */
#include "destinations/prevlogin/event_values.h"

#include "preparation/message_params.h"
#include "support/error.h"
#include "system/local_time.h"
#include "text/json_number.h"
#include "text/py_float.h"
#include "text/text_case.h"
#include "text/utf8_decode.h"

namespace zorva::prevlogin {

std::optional<std::string> read_text(const Message& msg, Field field) {
    try {
        std::string value(msg.read(field));
        if (utf8_decode_error(value)) return std::nullopt;
        return value;
    } catch (const Error&) {
        return std::nullopt;
    }
}

EventUser split_user(std::string_view text) {
    size_t at = text.find('@');
    if (at == std::string_view::npos) return {std::string(text), {}};
    size_t next = text.find('@', at + 1);
    // For "a@B@c", at is 1 and next is 3, so the domain is substr(2, 1), "B", stored lower-cased
    // as "b"; with no second "@" the domain runs to the end of the text.
    std::string_view domain = text.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    return {std::string(text.substr(0, at)), unicode_lower(domain)};
}

// The two-character view holds both "/" and NUL; a plain literal would end at the NUL and test "/"
// alone.
bool usable_user_key(std::string_view user) { return user.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos; }

namespace {

std::string render_seconds(std::int64_t seconds, const Json& format) {
    if (!format.is_string()) {
        std::string message = generation() == Generation::Py3 ? "strftime() argument 1 must be str, not "
                                                              : "strftime() argument 1 must be string or read-only buffer, not ";
        throw Error(PyError{"TypeError", {PyArg::native(message + python_type_of(format))}, {}});
    }
    return local_strftime(seconds, format.get_ref<const std::string&>());
}

}  // namespace

std::string render_time(std::string_view text, const Json& format) {
    auto instant = parse_epoch(text);
    if (!instant) throw Error(py_float_error(text));
    return render_seconds(instant->seconds, format);
}

// Epoch zero in a format gives the text that a session without a known period leaves, which the
// history treats as unset.
std::string render_epoch(const Json& format) { return render_seconds(0, format); }

}  // namespace zorva::prevlogin
