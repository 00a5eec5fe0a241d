/*
 * Exercises the loading, symbol lookup and unloading of a dynamic library through Base, then the
 * binding of five functions that ZuZav adds to it. The tests load stub libraries: "complete"
 * exports all five functions, while "noset" lacks ZuZavSetDebugConfig. Every test makes its own
 * object, so no loaded library passes from one to the next. The error outputs are compared with
 * plain numbers: 0 for success, 6 when nothing is loaded and 160 for bad arguments.
 */
#include "Common/srclib/Library.h"

#include <gtest/gtest.h>

#include "tests/unit/common/StubPaths.h"

namespace {

using VaDadavu::Library::Base;
using VaDadavu::Library::ZuZav;

TEST(LibraryBase, LoadsOnceAndUnloads)
{
    Base library;
    EXPECT_FALSE(library.Load(nullptr));
    ASSERT_TRUE(library.Load(StubLibrary("complete").c_str()));
    EXPECT_TRUE(library.IsLoaded());
    EXPECT_FALSE(library.Load(StubLibrary("noset").c_str())) << "a second library";

    // Starts at a value no call is expected to give, so the 0 below proves that Unload writes the
    // code on success too.
    std::uint32_t error = 99;
    EXPECT_TRUE(library.Unload(&error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(library.Unload(&error));
    EXPECT_EQ(error, 6u);
    // The error output is optional: a null pointer must be accepted even on the failing path.
    EXPECT_FALSE(library.Unload(nullptr));
}

TEST(LibraryBase, MissingLibraryDoesNotLoad)
{
    Base library;
    EXPECT_FALSE(library.Load((StubLibrary("complete") + ".missing").c_str()));
    EXPECT_FALSE(library.IsLoaded());
}

TEST(LibraryBase, GetFunctionErrors)
{
    Base library;
    platform::Function function = nullptr;
    std::uint32_t error = 0;
    // Bad arguments come first, loaded or not.
    EXPECT_FALSE(library.GetFunction(&function, nullptr, &error));
    EXPECT_EQ(error, 160u);
    // The cast gives the null the same pointer type that &function has in the other calls.
    EXPECT_FALSE(library.GetFunction(static_cast<platform::Function*>(nullptr), "ZuZavTrace", &error));
    EXPECT_EQ(error, 160u);
    EXPECT_FALSE(library.GetFunction(&function, "ZuZavTrace", &error));
    EXPECT_EQ(error, 6u);

    ASSERT_TRUE(library.Load(StubLibrary("noset").c_str()));
    EXPECT_FALSE(library.GetFunction(&function, nullptr, &error));
    EXPECT_EQ(error, 160u);
    EXPECT_TRUE(library.GetFunction(&function, "ZuZavTrace", &error));
    EXPECT_NE(function, nullptr);
    EXPECT_EQ(error, 0u);
    // Zeroed again so that the nonzero check below passes only if the failed lookup itself stores
    // a code. The function pointer still holds ZuZavTrace, so the null check likewise proves that
    // a failed lookup clears it.
    error = 0;
    EXPECT_FALSE(library.GetFunction(&function, "ZuZavSetDebugConfig", &error));
    EXPECT_EQ(function, nullptr);
    EXPECT_NE(error, 0u);
}

TEST(ZuZavBinding, CompleteLibraryBecomesReadyAndCloses)
{
    ZuZav binding;
    ASSERT_TRUE(binding.Open(StubLibrary("complete").c_str()));
    EXPECT_TRUE(binding.IsReady());
    EXPECT_NE(binding.m_pfnInitialize, nullptr);
    EXPECT_NE(binding.m_pfnUninitialize, nullptr);
    EXPECT_NE(binding.m_pfnTrace, nullptr);
    EXPECT_NE(binding.m_pfnSetDebugConfig, nullptr);
    EXPECT_NE(binding.m_pfnGetDebugConfig, nullptr);
    EXPECT_FALSE(binding.Open(StubLibrary("complete").c_str())) << "second Open while ready";

    EXPECT_TRUE(binding.Close());
    EXPECT_FALSE(binding.IsReady());
    EXPECT_FALSE(binding.IsLoaded());
    EXPECT_EQ(binding.m_pfnInitialize, nullptr);
    EXPECT_EQ(binding.m_pfnTrace, nullptr);
    EXPECT_EQ(binding.m_pfnGetDebugConfig, nullptr);
    EXPECT_FALSE(binding.Close()) << "second Close";
}

TEST(ZuZavBinding, LibraryWithoutSetDebugConfigStaysLoadedAndNotReady)
{
    ZuZav binding;
    EXPECT_FALSE(binding.Open(StubLibrary("noset").c_str()));
    EXPECT_FALSE(binding.IsReady());
    EXPECT_TRUE(binding.IsLoaded());
    // The other four were resolved all the same.
    EXPECT_NE(binding.m_pfnInitialize, nullptr);
    EXPECT_NE(binding.m_pfnGetDebugConfig, nullptr);
    EXPECT_EQ(binding.m_pfnSetDebugConfig, nullptr);
    // Load refuses a second library, so the binding cannot recover.
    EXPECT_FALSE(binding.Open(StubLibrary("complete").c_str()));
    // Close reports false for a binding that never became ready, even though its library is
    // loaded.
    EXPECT_FALSE(binding.Close());
}

} // namespace
