/*
 * Checks how the program finds its own file, and how it loads a library, resolves a function in it
 * and frees it again. The expected paths are built by small helpers from the executable's folder
 * and the platform's library prefix and suffix, so the test plugin must lie beside the test
 * program. Failures are told by a null result together with a non-zero last error code.
 */
#include "platform/DynamicLibrary.h"
#include "platform/Module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Files.h"
#include "platform/Threads.h"

namespace {

using namespace platform;

// Returns the whole path when it holds no separator.
std::string FileNamePart(const std::string& path)
{
    size_t at = path.find_last_of(PathSeparator());
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string ExecutablePath()
{
    char buffer[1024];
    unsigned long length = ModuleFileName(nullptr, buffer, sizeof buffer);
    // A length that fills the buffer means the path was cut, so it counts as a failure just like
    // 0, and the caller gets an empty string.
    return length == 0 || length >= sizeof buffer ? std::string() : std::string(buffer, length);
}

std::string ExecutableFolder()
{
    const std::string path = ExecutablePath();
    // Keeps the trailing separator, so a file name can be appended directly: "/a/b" gives "/a/".
    return path.substr(0, path.size() - FileNamePart(path).size());
}

std::string LibraryFileName(const char* name)
{
    return std::string(LibraryPrefix()) + name + LibrarySuffix();
}

TEST(PlatformModuleTest, NullInstanceNamesTheRunningExecutable)
{
    EXPECT_EQ(nullptr, ModuleInstance()) << "a program records no instance";
    const std::string path = ExecutablePath();
    ASSERT_FALSE(path.empty()) << LastErrorCode();
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test and allows for an extension such as ".exe".
    EXPECT_EQ(0u, FileNamePart(path).rfind("platform_tests", 0)) << path;
    EXPECT_NE(path.size(), FileNamePart(path).size()) << "not a full path: " << path;
    EXPECT_TRUE(PathExists(path.c_str())) << path;
}

TEST(PlatformModuleTest, ShortBufferGetsTheCutPath)
{
    const std::string path = ExecutablePath();
    ASSERT_GT(path.size(), 5u);
    char small[5];
    EXPECT_EQ(5u, ModuleFileName(nullptr, small, sizeof small));
    // Four of the five bytes are compared; whether the last one holds path text or a terminator is
    // left open.
    EXPECT_EQ(0, std::memcmp(small, path.data(), 4));
}

TEST(PlatformDynamicLibraryTest, LoadResolveCallAndFree)
{
    const std::string fileName = LibraryFileName(PLATFORM_TEST_PLUGIN_NAME);
    const std::string path = ExecutableFolder() + fileName;
    LibraryHandle library = LoadLibraryPath(path.c_str());
    ASSERT_NE(nullptr, library) << path << " error " << LastErrorCode();

    typedef unsigned long (*PathFunction)(char*, unsigned long);
    // The cast must match the signature the plugin exports, and the pointer may be called only
    // until the library is freed.
    PathFunction modulePath = reinterpret_cast<PathFunction>(FindFunction(library, "PlatformTestModulePath"));
    ASSERT_NE(nullptr, modulePath);
    // The library's entry routine recorded its own instance: it finds its own file.
    char buffer[1024];
    unsigned long length = modulePath(buffer, sizeof buffer);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof buffer);
    const std::string found(buffer, length);
    EXPECT_EQ(fileName, FileNamePart(found)) << found;
    EXPECT_TRUE(PathExists(found.c_str())) << found;

    EXPECT_EQ(nullptr, FindFunction(library, "NoSuchFunction"));
    EXPECT_NE(0u, LastErrorCode());
    EXPECT_TRUE(FreeLibraryHandle(library));
}

TEST(PlatformDynamicLibraryTest, MissingLibraryGivesNull)
{
    const std::string path = ExecutableFolder() + LibraryFileName("no_such_library");
    // Cleared first so that a code left over from an earlier call cannot satisfy the check below.
    SetLastErrorCode(0);
    EXPECT_EQ(nullptr, LoadLibraryPath(path.c_str()));
    EXPECT_NE(0u, LastErrorCode());
}

TEST(PlatformDynamicLibraryTest, FileNamesFollowThePlatform)
{
    const std::string name = LibraryFileName("RiZizOru");
    if (PathSeparator() == '\\')
        EXPECT_EQ("RiZizOru.dll", name);
    else
        EXPECT_EQ("libRiZizOru.so", name);
}

} // namespace
