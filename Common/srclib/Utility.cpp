/*
 * Finds the module's folder, builds directory trees and joins path parts. The helpers keep no
 * state and report failure by an empty string or false, with CreateDirectoryPath leaving the
 * reason in the last error code.
 */
#include "Common/srclib/Utility.h"

#include <vector>

#include "Common/srclib/DebugLog.h"
#include "platform/Files.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/Threads.h"

namespace VaDadavu {

namespace {
constexpr unsigned long kModulePathSize = 260;
}

std::string GetApplicationPath()
{
    std::vector<char> buffer(kModulePathSize, '\0');
    if (platform::ModuleFileName(platform::ModuleInstance(), buffer.data(), kModulePathSize) == 0) {
        DEBUG_LOG(Error, "GetApplicationPath // GetModuleFileName error (%u)",
                  static_cast<unsigned>(platform::LastErrorCode()));
        return std::string();
    }
    // A path cut at the buffer size may come without its terminator.
    buffer.back() = '\0';
    std::string path(buffer.data());
    std::string::size_type last = path.rfind(platform::PathSeparator());
    if (last == std::string::npos) return std::string();
    // Keeps the separator: C:\App\mod.dll gives C:\App\.
    path.erase(last + 1);
    return path;
}

bool CreateDirectoryPath(const std::string& path)
{
    const char separator = platform::PathSeparator();
    if (path.size() <= 3) {
        platform::SetLastErrorCode(platform::kErrorInvalidData);
        return false;
    }

    // The root is the first level, or the share of a network path.
    std::string::size_type rootEnd = std::string::npos;
    if (path[0] == separator && path[1] == separator)
        rootEnd = path.find(separator, 2);
    else
        rootEnd = path.find(separator);
    const std::string root = rootEnd == std::string::npos ? std::string() : path.substr(0, rootEnd + 1);
    if (!platform::PathExists(root.c_str())) {
        platform::SetLastErrorCode(platform::kErrorPathNotFound);
        return false;
    }

    const unsigned char* text = reinterpret_cast<const unsigned char*>(path.c_str());
    for (std::string::size_type i = root.size(); i < path.size(); ++i) {
        // In double-byte code pages the second byte of a character can equal the backslash;
        // cutting there would split the character.
        if (path[i] != separator || platform::IsTrailByte(text, i)) continue;
        const std::string level = path.substr(0, i + 1);
        if (!platform::MakeDirectory(level.c_str()) &&
            platform::LastErrorCode() != platform::kErrorAlreadyExists)
            return false;
    }
    return true;
}

void AppendBackslash(std::string& path)
{
    const char separator = platform::PathSeparator();
    if (!path.empty() && path.back() != separator) path += separator;
}

} // namespace VaDadavu
