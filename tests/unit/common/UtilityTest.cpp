/*
 * Exercises the path helpers: adding a trailing separator, finding the program's folder and
 * creating all levels of a folder path. Tables pair each input with its expected result, and the
 * folder tests check the disk as well as the return value. Where an error code is expected, the
 * last error is cleared before the call, so a code found afterwards is not a leftover.
 */
#include "Common/srclib/Utility.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Threads.h"
#include "tests/unit/common/TestFolder.h"

namespace {

const std::string S(1, platform::PathSeparator());

TEST(AppendBackslash, AddsOneSeparatorOnlyWhereMissing)
{
    // The empty path stays empty, because a separator alone would name the root.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"dir", "dir" + S},
        {"dir" + S, "dir" + S},
        {"a" + S + "b", "a" + S + "b" + S},
        {S, S},
    };
    for (const auto& c : cases) {
        std::string path = c.in;
        VaDadavu::AppendBackslash(path);
        EXPECT_EQ(path, c.out) << "input: " << c.in;
    }
}

TEST(GetApplicationPath, IsTheFolderOfTheRunningProgram)
{
    const std::string folder = VaDadavu::GetApplicationPath();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), platform::PathSeparator());
    // The stub libraries are built beside the test program.
    EXPECT_TRUE(platform::PathExists((folder + "common-stubs").c_str())) << folder;
}

// The invalid value is ruled out first, so that its bits are not taken for attributes.
bool IsDirectory(const std::string& path)
{
    const unsigned long attributes = platform::FileAttributes(path.c_str());
    return attributes != platform::kInvalidFileAttributes && (attributes & platform::kFileAttributeDirectory) != 0;
}

TEST(CreateDirectoryPath, CreatesEveryLevelFollowedByASeparator)
{
    TestFolder folder("cdp");
    // The cases share one folder and run in order: the third needs the levels made by the first.
    // In the second, "f" has no separator behind it, so it counts as a file name and is not
    // created.
    const struct {
        std::string path;          // below the test folder
        std::vector<std::string> created, absent;
    } cases[] = {
        {"a" + S + "b" + S + "c" + S, {"a", "a" + S + "b", "a" + S + "b" + S + "c"}, {}},
        {"d" + S + "e" + S + "f", {"d", "d" + S + "e"}, {"d" + S + "e" + S + "f"}},
        // Every level already there.
        {"a" + S + "b" + S, {"a" + S + "b"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(VaDadavu::CreateDirectoryPath(folder.Path() + c.path)) << c.path;
        for (const auto& level : c.created) EXPECT_TRUE(IsDirectory(folder.Path() + level)) << level;
        for (const auto& level : c.absent)
            EXPECT_EQ(platform::FileAttributes((folder.Path() + level).c_str()), platform::kInvalidFileAttributes)
                << level;
    }
}

TEST(CreateDirectoryPath, RefusesShortPathsAndMissingRoots)
{
    const std::string missingRoot = "no-such-root-" + std::to_string(platform::CurrentProcessId());
    // "ab" with its separator is refused as too short, while "plainname" is long enough and fails
    // for want of a root.
    const struct {
        std::string path;
        unsigned long error;
    } cases[] = {
        {"ab" + S, platform::kErrorInvalidData},
        {"", platform::kErrorInvalidData},
        {missingRoot + S + "a" + S, platform::kErrorPathNotFound},
        // No separator at all: no root.
        {"plainname", platform::kErrorPathNotFound},
    };
    for (const auto& c : cases) {
        platform::SetLastErrorCode(0);
        EXPECT_FALSE(VaDadavu::CreateDirectoryPath(c.path)) << c.path;
        EXPECT_EQ(platform::LastErrorCode(), c.error) << c.path;
    }
    // A refused path must not leave its root behind.
    EXPECT_FALSE(platform::PathExists(missingRoot.c_str()));
}

TEST(CreateDirectoryPath, FailsBelowAFile)
{
    TestFolder folder("cdp-file");
    // A plain file stands where the path needs a folder.
    folder.Write("file", "x");
    platform::SetLastErrorCode(0);
    EXPECT_FALSE(VaDadavu::CreateDirectoryPath(folder.File("file") + S + "sub" + S));
    EXPECT_NE(platform::LastErrorCode(), 0u);
}

} // namespace
