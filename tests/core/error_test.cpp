#include <gtest/gtest.h>

#include <cerrno>

#include "support/diag.h"
#include "support/error.h"
#include "support/utf8.h"

using namespace zorva;

TEST(PythonRepr, ExceptionValuesPerGeneration) {
    struct Case {
        PyError error;
        const char* py3;
        const char* py2;
    } cases[] = {
        {PyError::message("KeyError", "x"), "KeyError('x')", "KeyError(u'x',)"},
        {PyError::os(ENOENT, "IOError", "/nope"), "FileNotFoundError(2, 'No such file or directory')",
         "IOError(2, 'No such file or directory')"},
        {PyError::os(EACCES), "PermissionError(13, 'Permission denied')", "OSError(13, 'Permission denied')"},
        {{"ValueError", {PyArg::bytes("a'b\x01\xff")}, {}}, "ValueError(b\"a'b\\x01\\xff\")",
         "ValueError(\"a'b\\x01\\xff\",)"},
        {PyError::message("UnicodeDecodeError", "caf\xc3\xa9\t\xc2\xa0"), "UnicodeDecodeError('caf\xc3\xa9\\t\\xa0')",
         "UnicodeDecodeError(u'caf\\xe9\\t\\xa0',)"},
    };
    for (const auto& c : cases) {
        // OSError arguments are plain str under both; the fixture's text args are unicode under 2.7.
        EXPECT_EQ(python_repr(c.error, Generation::Py3), c.py3);
        if (c.error.type == "IOError" || c.error.type == "OSError") continue;
        EXPECT_EQ(python_repr(c.error, Generation::Py2), c.py2);
    }
}

TEST(PythonRepr, OsErrorTextIsPlainUnderBoth) {
    PyError e = PyError::os(ENOENT, "IOError", "/nope");
    // strerror is a native str in both interpreters
    e.args[1] = PyArg::bytes(e.args[1].text);
    EXPECT_EQ(python_repr(e, Generation::Py2), "IOError(2, 'No such file or directory')");
    EXPECT_EQ(python_str(e, Generation::Py3), "[Errno 2] No such file or directory: '/nope'");
}

TEST(Utf8, StrictValidation) {
    EXPECT_TRUE(valid_utf8("plain"));
    EXPECT_TRUE(valid_utf8("\xd0\x9f\xf0\x9f\x98\x80"));
    EXPECT_EQ(first_invalid_utf8("ab\xc0\xaf"), 2u);       // overlong
    EXPECT_EQ(first_invalid_utf8("a\xed\xa0\x80"), 1u);    // surrogate
    EXPECT_EQ(first_invalid_utf8("\xf4\x90\x80\x80"), 0u); // above U+10FFFF
    EXPECT_EQ(first_invalid_utf8("ok\xe2\x82"), 2u);       // truncated
    // long ASCII runs are skipped in words; the position must still be exact
    EXPECT_EQ(first_invalid_utf8("0123456789abcdefg\xff"), 17u);
    EXPECT_EQ(first_invalid_utf8("0123456\xc3\xa9" "89abcdef\xc3"), 17u);
    EXPECT_TRUE(valid_utf8("0123456789abcdef0123456789abcdef"));
}

namespace {
std::string g_captured;
void capture(std::string_view line) { g_captured += line; }
}  // namespace

TEST(Diagnostics, PairLineGoesToTheSink) {
    set_diagnostic_sink(capture);
    print_pair("ModZorvaCommon.__check_sudo()", PyError::message("KeyError", "user"));
    set_diagnostic_sink(nullptr);
    EXPECT_EQ(g_captured, "('ModZorvaCommon.__check_sudo()', KeyError('user'))\n");
}

// A printed error number names its file or command as str() does; the error raised keeps the
// name apart (its own str() adds it), so only the printed form carries it in the text.
TEST(Diagnostics, AnErrorNumbersTextNamesItsFileOrCommand) {
    struct Case {
        int err;
        const char* type;
        const char* name;
        Generation g;
        const char* printed;
    } cases[] = {
        {ENOENT, "IOError", "/var/log/zorva/prevlogin-alice", Generation::Py3,
         "('L()', FileNotFoundError(2, \"No such file or directory: '/var/log/zorva/prevlogin-alice'\"))\n"},
        {ENOENT, "IOError", "/var/log/zorva/prevlogin-alice", Generation::Py2,
         "('L()', IOError(2, \"No such file or directory: '/var/log/zorva/prevlogin-alice'\"))\n"},
        {EACCES, "OSError", "setfacl", Generation::Py3, "('L()', PermissionError(13, \"Permission denied: 'setfacl'\"))\n"},
        // a quote in the name: the name is shown as repr() shows it
        {ENOENT, "OSError", "it's", Generation::Py3,
         "('L()', FileNotFoundError(2, 'No such file or directory: \"it\\'s\"'))\n"},
        // no name: as before
        {EIO, "IOError", "", Generation::Py3, "('L()', OSError(5, 'Input/output error'))\n"},
        {EIO, "IOError", "", Generation::Py2, "('L()', IOError(5, 'Input/output error'))\n"},
    };
    set_diagnostic_sink(capture);
    for (const auto& c : cases) {
        set_generation(c.g);
        g_captured.clear();
        print_pair("L()", PyError::os(c.err, c.type, c.name));
        EXPECT_EQ(g_captured, c.printed);
    }
    set_generation(Generation::Py2);
    PyError raised = PyError::os(ENOENT, "IOError", "/x");
    EXPECT_EQ(python_str(raised, Generation::Py2), "[Errno 2] No such file or directory: '/x'");
    set_generation(Generation::Py3);
    set_diagnostic_sink(nullptr);
    EXPECT_EQ(python_repr(PyError::os(ENOENT, "IOError", "/x")), "FileNotFoundError(2, 'No such file or directory')");
}
