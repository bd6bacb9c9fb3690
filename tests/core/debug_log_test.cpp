#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "destinations/debug_log.h"
#include "support/error.h"
#include "test_support.h"

namespace fs = std::filesystem;
using zorva::DebugLog;

namespace {

using zorva::test::TempDir;

std::string content(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(DebugLog, AppendsLinesToAPrivateFile) {
    TempDir dir;
    const std::string path = dir.file("dbg.log");
    {
        DebugLog log(path, 1 << 20, 3);
        log.write("[Dest]: open");
        log.write("[Dest]: 100% {x}");
    }
    DebugLog again(path, 1 << 20, 3);
    again.write("[Dest]: close");
    EXPECT_EQ(content(path), "[Dest]: open\n[Dest]: 100% {x}\n[Dest]: close\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugLog, RollsOverKeepingAFewOldFiles) {
    TempDir dir;
    const std::string path = dir.file("dbg.log");
    DebugLog log(path, 32, 2);
    for (int i = 0; i < 10; ++i) log.write("record number " + std::to_string(i));  // 17 bytes each
    EXPECT_EQ(content(path), "record number 8\nrecord number 9\n");
    EXPECT_EQ(content(path + ".1"), "record number 6\nrecord number 7\n");
    EXPECT_EQ(content(path + ".2"), "record number 4\nrecord number 5\n");
    EXPECT_FALSE(fs::exists(path + ".3"));
}

TEST(DebugLog, RefusesASymbolicLinkAndAMissingFolder) {
    TempDir dir;
    const std::string target = dir.file("elsewhere");
    std::ofstream(target) << "untouched\n";
    const std::string link = dir.file("dbg.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    try {
        DebugLog log(link, 1 << 20, 3);
        FAIL() << "opened through a link";
    } catch (const zorva::Error& e) {
        EXPECT_EQ(e.value().args[0].number, ELOOP);
    }
    EXPECT_EQ(content(target), "untouched\n");
    try {
        DebugLog log(dir.file("no/such/dir/dbg.log"), 1 << 20, 3);
        FAIL() << "opened in a missing folder";
    } catch (const zorva::Error& e) {
        EXPECT_EQ(zorva::python_repr(e.value(), zorva::Generation::Py3),
                  "FileNotFoundError(2, 'No such file or directory')");
    }
}
