/*
 * Checks the JSON reader against recorded cases for each interpreter generation, then checks key
 * order and duplicates, rejected values, deep nesting, file-open errors and decode messages.
 * GenerationScope sets the process-wide generation for one block. Its destructor resets the
 * generation even when an ASSERT returns early from the test body.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/error.h"
#include "text/json.h"

namespace {

using zorva::Generation;
using zorva::Json;

// Always restores Py3, not the previous generation, so nesting two scopes leaves Py3 behind.
struct GenerationScope {
    explicit GenerationScope(Generation g) { zorva::set_generation(g); }
    ~GenerationScope() { zorva::set_generation(Generation::Py3); }
};

// Two hex digits make one byte, so "5b5d" gives "[]"; a trailing odd digit is dropped, and a
// non-hex pair makes stoi throw.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Every document gives the value or the exception that the interpreter's reader gave.
void check_cases(const char* file, Generation g) {
    // One generation covers every case in the file.
    GenerationScope scope(g);
    std::ifstream in(std::string(ZORVA_TEST_DATA) + "/" + file);
    ASSERT_TRUE(in);
    Json data = Json::parse(in);
    // Requiring more than 30 cases catches an empty or truncated data file that would otherwise
    // pass vacuously.
    ASSERT_GT(data["cases"].size(), 30u);
    for (const Json& c : data["cases"]) {
        std::string doc = unhex(c["hex"]);
        SCOPED_TRACE("document " + Json(c["hex"]).dump());
        try {
            Json v = zorva::parse_json_document(doc);
            ASSERT_TRUE(c.contains("value")) << "parsed, expected " << c["error"].get<std::string>();
            // Both sides are re-dumped and re-parsed as nlohmann::json, so the comparison is on
            // values, not on formatting.
            EXPECT_EQ(nlohmann::json::parse(v.dump()), nlohmann::json::parse(c["value"].get<std::string>()));
        } catch (const zorva::Error& e) {
            // A thrown case must have a recorded error, and its Python repr must match that error
            // text exactly.
            ASSERT_TRUE(c.contains("error")) << "failed with " << zorva::python_repr(e.value());
            EXPECT_EQ(zorva::python_repr(e.value()), c["error"].get<std::string>());
        }
    }
}

TEST(JsonRead, MatchesPython3Reader) { check_cases("json_cases_py3.json", Generation::Py3); }
TEST(JsonRead, MatchesPython27Reader) { check_cases("json_cases_py2.json", Generation::Py2); }

// The duplicate "b" keeps its first position but takes the last value, 3, so the size is 2.
TEST(JsonRead, KeepsFileKeyOrderAndLastDuplicate) {
    Json v = zorva::parse_json_document(R"({"b": 1, "a": 2, "b": 3})");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v.begin().key(), "b");
    EXPECT_EQ(v["b"], 3);
}

// Large objects find their keys through an index: the same value, order and last duplicate,
// nested objects and arrays included.
TEST(JsonRead, ALargeObjectKeepsFileKeyOrderAndLastDuplicate) {
    // Keys k0 to k99, then repeats of k5, k50 and k99 plus one new key, so the object has 101 keys
    // with "new" last at index 100.
    std::string doc = "{";
    for (int i = 0; i < 100; ++i) doc += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    doc += R"("k5": {"x": [1, {"y": 2, "y": 3}]}, "k50": "last", "new": [], "k99": {"a": 1, "a": {}}})";
    Json v = zorva::parse_json_document(doc);
    EXPECT_EQ(v, Json::parse(doc));
    ASSERT_EQ(v.size(), 101u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : v.items()) keys.push_back(key);
    EXPECT_EQ(keys[0], "k0");
    EXPECT_EQ(keys[5], "k5");
    EXPECT_EQ(keys[100], "new");
    EXPECT_EQ(v["k5"]["x"][1]["y"], 3);
    EXPECT_EQ(v["k50"], "last");
    EXPECT_EQ(v["k99"], Json::parse(R"({"a": {}})"));
}

// NaN, infinities, oversized integers, lone surrogates and 1e400 are all reported as
// JSONDecodeError with a line and column. The largest and smallest integers that fit in 64 bits
// still parse.
TEST(JsonRead, AcceptedByInterpreterButNotRepresentableFails) {
    // the interpreter reads these; the catalogue reports them like a broken file
    const char* docs[] = {"[NaN]", "[1, -Infinity]", "[123456789012345678901234567890]", R"(["\ud800"])",
                          R"(["\udc00x"])", "[1e400]"};
    for (const char* d : docs) {
        SCOPED_TRACE(d);
        try {
            zorva::parse_json_document(d);
            ADD_FAILURE() << "parsed";
        } catch (const zorva::Error& e) {
            EXPECT_EQ(e.value().type, "JSONDecodeError");
            EXPECT_NE(zorva::python_str(e.value()).find("line 1 column"), std::string::npos);
        }
    }
    EXPECT_EQ(zorva::parse_json_document("[18446744073709551615, -9223372036854775808]").size(), 2u);
}

TEST(JsonRead, DeepNestingIsAnErrorNotACrash) {
    // 200000 opening brackets must end in a RecursionError, not a stack overflow.
    std::string doc(200000, '[');
    try {
        zorva::parse_json_document(doc);
        ADD_FAILURE() << "parsed";
    } catch (const zorva::Error& e) {
        EXPECT_EQ(e.value().type, "RecursionError");
    }
}

// A missing path and a directory both throw FileOpenError, whose repr uses the Py3 or Py2
// exception name with errno 2 or 21.
TEST(JsonRead, FileErrorsInTheInterpretersForm) {
    auto dir = std::filesystem::temp_directory_path() / ("json_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "ok.json") << R"({"k": ["v"]})";
    EXPECT_EQ(zorva::read_json_file((dir / "ok.json").string())["k"][0], "v");

    struct Case {
        std::string path;
        Generation g;
        std::string repr;
    } cases[] = {
        {(dir / "missing").string(), Generation::Py3, "FileNotFoundError(2, 'No such file or directory')"},
        {(dir / "missing").string(), Generation::Py2, "IOError(2, 'No such file or directory')"},
        {dir.string(), Generation::Py3, "IsADirectoryError(21, 'Is a directory')"},
        {dir.string(), Generation::Py2, "IOError(21, 'Is a directory')"},
    };
    for (const auto& c : cases) {
        GenerationScope scope(c.g);
        try {
            zorva::read_json_file(c.path);
            ADD_FAILURE() << c.path;
        } catch (const zorva::FileOpenError& e) {
            EXPECT_EQ(zorva::python_repr(e.value()), c.repr);
        }
    }
    std::filesystem::remove_all(dir);
}

// Py3 counts the position from the start of the document: '[' is 0, the quote is 1, the bad byte
// is 2.
TEST(JsonRead, UnicodeDecodeErrorReadsLikeTheInterpreter) {
    try {
        zorva::parse_json_document("[\"\xff\"]");
        ADD_FAILURE();
    } catch (const zorva::Error& e) {
        EXPECT_EQ(zorva::python_str(e.value()), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    }
    // Py2 counts within the string literal: 'b' is 0 and the bad byte is 1.
    GenerationScope scope(Generation::Py2);
    try {
        zorva::parse_json_document("{\"a\": \"b\xc3\"}");
        ADD_FAILURE();
    } catch (const zorva::Error& e) {
        EXPECT_EQ(zorva::python_str(e.value()), "'utf8' codec can't decode byte 0xc3 in position 1: unexpected end of data");
    }
}

}  // namespace
