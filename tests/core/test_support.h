// Helpers shared by the core tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/diag.h"
#include "text/utf8_decode.h"

namespace zorva::test {

// Local times depend on the zone: a test that needs one names it for its scope.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

// The diagnostics printed while the object lives, from any thread.
class PrintedLines {
public:
    PrintedLines() {
        clear();
        set_diagnostic_sink(capture);
    }
    ~PrintedLines() { set_diagnostic_sink(nullptr); }
    PrintedLines(const PrintedLines&) = delete;
    PrintedLines& operator=(const PrintedLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> hold(mutex());
        return store();
    }
    void clear() {
        std::lock_guard<std::mutex> hold(mutex());
        store().clear();
    }

private:
    static std::vector<std::string>& store() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static void capture(std::string_view line) {
        std::lock_guard<std::mutex> hold(mutex());
        store().emplace_back(line);
    }
};

// A private folder under /tmp, removed with its content.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/zorva-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path / name).string(); }
    std::filesystem::path path;
};

// bytes.decode('utf-8', 'ignore') spelled through the decoder's error, one ill-formed sequence
// at a time: quadratic, the oracle for the one-pass form on short inputs.
inline std::string ignoring_through_errors(std::string_view bytes, Generation g) {
    std::string out;
    while (auto error = utf8_decode_error(bytes, g)) {
        auto start = static_cast<std::size_t>(error->args[2].number);
        auto end = static_cast<std::size_t>(error->args[3].number);
        out.append(bytes.substr(0, start));
        bytes.remove_prefix(std::max(end, start + 1));
    }
    out.append(bytes);
    return out;
}

}  // namespace zorva::test
