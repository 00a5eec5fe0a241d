// How much work a randomized test does. Tests that run under an emulator
// (the Windows build's tests run under Wine) pay many times more for each
// connection, so their defaults are smaller there; the build says which by
// defining VEDA_TESTS_EMULATED=1 for such test programs. The environment
// overrides every default.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

#ifndef VEDA_TESTS_EMULATED
#define VEDA_TESTS_EMULATED 0
#endif

namespace testing_support {

inline bool TestsRunEmulated()
{
    return VEDA_TESTS_EMULATED != 0;
}

// The default for this kind of run.
inline long Workload(long native, long emulated)
{
    return TestsRunEmulated() ? emulated : native;
}

// True when the variable is set (to anything, even empty).
inline bool EnvironmentHas(const char* name)
{
    return std::getenv(name) != nullptr;
}

// A whole number from the environment; the fallback when the variable is
// unset or not a number.
inline long EnvironmentNumber(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return fallback;
    return value;
}

// A number from the environment, or the workload's default.
inline long WorkloadFromEnvironment(const char* name, long native, long emulated)
{
    return EnvironmentNumber(name, Workload(native, emulated));
}

} // namespace testing_support
