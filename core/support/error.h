// Errors the core raises and prints, described the way the hosting interpreter shows them.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/runtime.h"

namespace zorva {

// One argument of an exception value.
struct PyArg {
    enum Kind { Int, Text, Bytes } kind;
    long long number = 0;
    std::string text;  // UTF-8 for Text, raw for Bytes

    static PyArg integer(long long v) { return {Int, v, {}}; }
    static PyArg str(std::string_view s) { return {Text, 0, std::string(s)}; }
    static PyArg bytes(std::string_view s) { return {Bytes, 0, std::string(s)}; }
    // The interpreter's plain str: text under 3, a byte string under 2.7 (messages of
    // built-in exceptions, codec names).
    static PyArg native(std::string_view s, Generation g = generation()) {
        return g == Generation::Py3 ? str(s) : bytes(s);
    }
};

// An exception value: its type name as CPython 2.7 spells it ("IOError", "OSError",
// "ValueError", "KeyError", ...) and its arguments. Under CPython 3 "IOError" and
// "OSError" with an error number become the errno-specific subclass.
struct PyError {
    std::string type;
    std::vector<PyArg> args;

    static PyError message(std::string type, std::string_view text) {
        return {std::move(type), {PyArg::str(text)}, {}};
    }
    // errno form, as raised by a failed open() or os call; filename is kept for raising
    static PyError os(int err, std::string type = "OSError", std::string filename = {});

    std::string filename;  // only for raising: repr does not show it
};

// Thrown by the core; the binding turns it into the same Python exception.
class Error : public std::runtime_error {
public:
    explicit Error(PyError value);
    // A failure the host raised itself (a message value that cannot be read or written): the
    // host's own exception is kept so that it leaves unchanged. An exit request or an
    // interrupt is not ordinary: a guard that prints a diagnostic lets it through.
    Error(PyError value, std::shared_ptr<const void> original, bool ordinary);
    const PyError& value() const { return value_; }
    bool ordinary() const { return ordinary_; }
    const std::shared_ptr<const void>& original() const { return original_; }

private:
    PyError value_;
    std::shared_ptr<const void> original_;
    bool ordinary_ = true;
};

// Type name of the exception as the current generation shows it.
std::string python_type_name(const PyError& e, Generation g = generation());
// repr() of the exception value, e.g. KeyError('x') / KeyError('x',)
std::string python_repr(const PyError& e, Generation g = generation());
// str() of the exception value
std::string python_str(const PyError& e, Generation g = generation());
// The value a diagnostic prints: an error number's text names the file or command it concerns,
// as str() does ("No such file or directory: '/var/log/zorva'"), since repr() leaves it out.
// Type, error number and everything else are kept.
PyError with_filename_shown(const PyError& e, Generation g = generation());
// The value a diagnostic about the file at `path` prints, whatever the error: an error number's
// text names it as above; any other error's last text gets ": '<path>'" (a decode error of a
// settings file says which file).
PyError with_file_named(const PyError& e, std::string_view path, Generation g = generation());
// repr() of a text (str under 3, unicode under 2.7) and of a byte string
std::string repr_text(std::string_view utf8, Generation g = generation());
std::string repr_bytes(std::string_view bytes, Generation g = generation());
// repr() of the interpreter's plain str holding the text (no prefix under either generation)
std::string repr_native(std::string_view text, Generation g = generation());

}  // namespace zorva
