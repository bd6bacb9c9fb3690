// A GoogleTest fixture with a private scratch folder and the diagnostics printed meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/diag.h"

namespace zorva::test {

// Between SetUp and TearDown this fixture owns a fresh scratch folder and receives every
// diagnostic line into lines_. The receiver is a single static pointer, so only one fixture at a
// time gets the lines.
class ScratchTest : public ::testing::Test {
protected:
    // keep_line_ends: lines as printed, "\n" included; otherwise without it.
    explicit ScratchTest(const char* name, bool keep_line_ends = true) : name_(name), keep_(keep_line_ends) {}

    void SetUp() override {
        // Adding the process id keeps two test processes apart; tests in one process reuse the
        // same path, which TearDown empties each time.
        dir_ = std::filesystem::temp_directory_path() / (name_ + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::lock_guard<std::mutex> lock(mutex());
        current() = this;
        set_diagnostic_sink(capture);
    }
    void TearDown() override {
        // The sink goes first; a line printed between these two steps still finds the fixture, and
        // any line after current() is cleared is dropped.
        set_diagnostic_sink(nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex());
            current() = nullptr;
        }
        std::filesystem::remove_all(dir_);
    }
    std::string write(const std::string& name, const std::string& content, bool executable = false) {
        std::filesystem::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        // owner_all replaces the mode outright: read, write and execute for the owner, nothing for
        // group or others.
        if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p.string();
    }

    std::filesystem::path dir_;
    std::vector<std::string> lines_;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static ScratchTest*& current() {
        static ScratchTest* test = nullptr;
        return test;
    }
    static void capture(std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex());
        ScratchTest* test = current();
        if (!test) return;
        // Only one trailing newline is removed: "a\n" is stored as "a", "a\n\n" as "a\n".
        if (!test->keep_ && !line.empty() && line.back() == '\n') line.remove_suffix(1);
        test->lines_.emplace_back(line);
    }

    std::string name_;
    bool keep_;
};

}  // namespace zorva::test
