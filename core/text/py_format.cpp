/*
 * Implements Python's str.format over positional JSON values. format_positional scans the template
 * once, copying literal text, unescaping doubled braces and, for each field, splitting off the
 * name, the "!" conversion and the ":" spec. The value is printed by python_str_of_json or
 * python_repr_of_json, then parse_spec and apply_spec pad or cut it by code points. The numbering
 * mode is held across the whole scan, and each refusal throws through fail with the interpreter's
 * exception type and message.
 */
#include "text/py_format.h"

#include <cstdint>

#include "text/json_writer.h"
#include "support/utf8.h"

namespace zorva {

namespace {

// Throws the interpreter's exception of that type with the text as its only argument.
[[noreturn]] void fail(const char* type, const std::string& text, Generation g) {
    throw Error({type, {PyArg::native(text, g)}, {}});
}

// repr() of a JSON value: texts are quoted by repr_text, lists and maps are rebuilt with the repr
// of each item and key, and other scalars print as str() prints them.
std::string python_repr_of_json(const Json& v, Generation g) {
    switch (v.type()) {
    case Json::value_t::string: return repr_text(v.get_ref<const std::string&>(), g);
    case Json::value_t::array: {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + python_repr_of_json(v[i], g);
        return out + "]";
    }
    case Json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            out += (first ? "" : ", ") + repr_text(key, g) + ": " + python_repr_of_json(item, g);
            first = false;
        }
        return out + "}";
    }
    default: return python_str_of_json(v, g);
    }
}

// A parsed format spec; precision is set only when the spec gives one, and it then cuts the text
// to that many code points.
struct Spec {
    char32_t fill = ' ';
    char align = 0;  // 0: the value's default
    size_t width = 0;
    std::optional<size_t> precision;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits of a field number or a width; Python refuses more than its index type holds.
size_t read_number(std::string_view s, size_t& i, Generation g) {
    size_t n = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        // Refuses once n passes SIZE_MAX >> 8, before n * 10 + 9 could wrap; this bound is
        // slightly stricter than the exact limit.
        if (n > (SIZE_MAX >> 8)) fail("ValueError", "Too many decimal digits in format string", g);
        n = n * 10 + static_cast<size_t>(s[i] - '0');
    }
    return n;
}

Spec parse_spec(std::string_view spec, bool text_value, Generation g) {
    Spec out;
    std::u32string cps = decode_utf8_lossy(spec);
    auto align_char = [](char32_t c) { return c == '<' || c == '>' || c == '^'; };
    size_t i = 0;
    // A fill is taken only when the second code point is an alignment, so "*^10" fills with '*'
    // and "<<5" fills with '<', while "^10" keeps the space.
    if (cps.size() >= 2 && align_char(cps[1])) {
        out.fill = cps[0];
        out.align = static_cast<char>(cps[1]);
        i = 2;
    } else if (!cps.empty() && align_char(cps[0])) {
        out.align = static_cast<char>(cps[0]);
        i = 1;
    }
    std::string rest;
    for (size_t k = i; k < cps.size(); ++k) append_utf8(rest, cps[k]);
    size_t j = 0;
    out.width = read_number(rest, j, g);
    if (j < rest.size() && rest[j] == '.') {
        size_t start = ++j;
        out.precision = read_number(rest, j, g);
        if (j == start) fail("ValueError", "Format specifier missing precision", g);
    }
    // The 's' type is accepted only for text values; numbers take neither 's' nor a precision.
    if (j < rest.size() && rest[j] == 's' && text_value) ++j;
    if (j != rest.size() || (out.precision && !text_value))
        fail("ValueError", "unsupported format spec '" + std::string(spec) + "' in the event text template", g);
    return out;
}

std::string apply_spec(const std::string& printed, const Spec& spec, bool number) {
    std::u32string cps = decode_utf8_lossy(printed);
    // Width and precision count code points, not bytes: "héllo" with precision 2 keeps "hé", and
    // left uncut it takes one fill to reach width 6.
    if (spec.precision && cps.size() > *spec.precision) cps.resize(*spec.precision);
    size_t pad = spec.width > cps.size() ? spec.width - cps.size() : 0;
    char align = spec.align ? spec.align : (number ? '>' : '<');
    // Centring puts the smaller half on the left: a pad of 5 gives 2 fills before and 3 after.
    size_t left = align == '>' ? pad : align == '^' ? pad / 2 : 0;
    std::string out;
    for (size_t k = 0; k < left; ++k) append_utf8(out, spec.fill);
    if (spec.precision) {
        for (char32_t c : cps) append_utf8(out, c);
    } else {
        out += printed;  // unchanged bytes, invalid ones included
    }
    for (size_t k = 0; k < pad - left; ++k) append_utf8(out, spec.fill);
    return out;
}

}  // namespace

std::string python_str_of_json(const Json& v, Generation g) {
    switch (v.type()) {
    case Json::value_t::string: return v.get_ref<const std::string&>();
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    // Floats go through python_float_repr; lists and maps fall back to their repr form.
    case Json::value_t::number_float: return python_float_repr(v.get<double>());
    default: return python_repr_of_json(v, g);
    }
}

std::string format_positional(std::string_view s, const std::vector<Json>& values, Generation g) {
    const bool py3 = g == Generation::Py3;
    std::string out;
    // The first field fixes the numbering: "{}" makes it automatic and "{0}" manual, and mixing
    // the two later fails.
    enum { Unknown, Automatic, Manual } numbering = Unknown;
    size_t next = 0;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '}') {
            if (i + 1 < s.size() && s[i + 1] == '}') {
                out += '}';
                i += 2;
                continue;
            }
            fail("ValueError", "Single '}' encountered in format string", g);
        }
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        if (i + 1 == s.size()) fail("ValueError", "Single '{' encountered in format string", g);
        // The field runs to its matching brace; braces nest inside a format spec.
        size_t start = ++i, depth = 1;
        for (; i < s.size(); ++i) {
            if (s[i] == '{') ++depth;
            if (s[i] == '}' && --depth == 0) break;
        }
        std::string_view field = s.substr(start, i - start);
        if (i == s.size()) {
            // An unclosed field is reported with each generation's message; under 3 a field
            // holding ':' or '!' gets a different message from a bare name.
            bool in_spec = field.find_first_of(":!") != std::string_view::npos;
            fail("ValueError",
                 !py3 ? "unmatched '{' in format" : in_spec ? "unmatched '{' in format spec" : "expected '}' before end of string",
                 g);
        }
        ++i;

        size_t name_end = field.find_first_of(":!");
        std::string_view name = field.substr(0, name_end);
        char conversion = 0;
        std::string_view spec;
        if (name_end != std::string_view::npos && field[name_end] == '!') {
            // A '!' must be followed by one conversion character and then only ':' or the field's
            // end: "{0!r:>5}" gives conversion 'r' and spec ">5".
            if (name_end + 1 >= field.size())
                fail("ValueError", py3 ? "unmatched '{' in format spec" : "end of format while looking for conversion specifier", g);
            conversion = field[name_end + 1];
            size_t after = name_end + 2;
            if (after < field.size() && field[after] != ':')
                fail("ValueError", "expected ':' after conversion specifier", g);
            if (after < field.size()) spec = field.substr(after + 1);
        } else if (name_end != std::string_view::npos) {
            spec = field.substr(name_end + 1);
        }

        size_t first_part = name.find_first_of(".[");
        std::string_view arg = name.substr(0, first_part);
        bool numeric = !arg.empty();
        for (char d : arg) numeric = numeric && is_digit(d);
        // A name that is not all digits raises KeyError carrying the name. This is checked before
        // attribute access, so "{a.b}" raises KeyError('a') while "{0.b}" raises ValueError.
        if (!arg.empty() && !numeric) throw Error({"KeyError", {PyArg::native(std::string(arg), g)}, {}});
        if (first_part != std::string_view::npos)
            fail("ValueError", "item and attribute access are not supported in the event text template", g);
        if (spec.find('{') != std::string_view::npos)
            fail("ValueError", "nested fields are not supported in the event text template", g);

        size_t index;
        if (arg.empty()) {
            if (numbering == Manual)
                fail("ValueError", "cannot switch from manual field specification to automatic field numbering", g);
            numbering = Automatic;
            index = next++;
        } else {
            if (numbering == Automatic)
                fail("ValueError", "cannot switch from automatic field numbering to manual field specification", g);
            numbering = Manual;
            size_t k = 0;
            index = read_number(arg, k, g);
        }
        // Both numberings are checked against values.size(): with two values, "{2}" or a third
        // "{}" raises IndexError.
        if (index >= values.size())
            fail("IndexError",
                 py3 ? "Replacement index " + std::to_string(index) + " out of range for positional args tuple"
                     : "tuple index out of range",
                 g);

        const Json& value = values[index];
        std::string printed;
        if (conversion == 0 || conversion == 's')
            printed = python_str_of_json(value, g);
        else if (conversion == 'r')
            printed = python_repr_of_json(value, g);
        else
            fail("ValueError", std::string("Unknown conversion specifier ") + conversion, g);
        // Converted values, texts, null, lists and maps are formatted as text, left-aligned and
        // allowing a precision. Only unconverted numbers and booleans are right-aligned and refuse
        // a precision.
        bool text = conversion != 0 || value.is_string() || !(value.is_number() || value.is_boolean());
        if (spec.empty())
            out += printed;
        else
            out += apply_spec(printed, parse_spec(spec, text, g), !text);
    }
    return out;
}

}  // namespace zorva
