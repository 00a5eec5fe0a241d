// There is no Windows version on POSIX: the numbers are the kernel's release
// and the platform id belongs to no Windows family, so that no Windows-only
// decision is taken on them.
#include "platform/OsVersion.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/utsname.h>

namespace platform {

namespace {

template <typename Info>
bool Fill(Info* info)
{
    if (info == nullptr || info->size != sizeof(Info)) {
        errno = EINVAL;
        return false;
    }
    utsname name;
    if (uname(&name) != 0) return false;
    std::memset(reinterpret_cast<char*>(info) + sizeof(info->size), 0, sizeof(Info) - sizeof(info->size));
    // "6.1.0-18-amd64": major, minor and the third number as the build.
    std::uint32_t* numbers[] = {&info->majorVersion, &info->minorVersion, &info->buildNumber};
    const char* text = name.release;
    for (std::uint32_t* number : numbers) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (end == text) break;
        *number = static_cast<std::uint32_t>(value);
        if (*end != '.') break;
        text = end + 1;
    }
    info->platformId = kPlatformPosix;
    return true;
}

} // namespace

bool GetOsVersion(OsVersionInfo* info)
{
    return Fill(info);
}

bool GetOsVersion(OsVersionInfoEx* info)
{
    return Fill(info);
}

} // namespace platform
