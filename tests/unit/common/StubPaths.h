// Where the stub trace libraries are, and copies of them per test.
#pragma once

#include <filesystem>
#include <string>

#include "Common/srclib/DebugLog.h"
#include "Common/srclib/Utility.h"
#include "platform/Files.h"

inline std::string StubLibrary(const char* variant)
{
    const std::string separator(1, platform::PathSeparator());
    return VaDadavu::GetApplicationPath() + "common-stubs" + separator + variant + separator +
           VaDadavu::DebugLog::TraceLibraryName();
}

// Puts a stub beside a test's own configuration under the name the log loads.
inline void CopyStub(const char* variant, const std::string& folder)
{
    std::filesystem::copy_file(StubLibrary(variant), folder + VaDadavu::DebugLog::TraceLibraryName(),
                               std::filesystem::copy_options::overwrite_existing);
}
