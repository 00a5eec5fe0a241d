// The operating-system version as GetVersionExA reports it.
#pragma once

#include <cstdint>

namespace platform {

// The Windows NT family.
constexpr std::uint32_t kPlatformWin32Nt = 2;
// What POSIX systems report: no Windows family at all.
constexpr std::uint32_t kPlatformPosix = 0x504F5358;

// Shaped like OSVERSIONINFOA (148 bytes).
struct OsVersionInfo {
    std::uint32_t size;
    std::uint32_t majorVersion;
    std::uint32_t minorVersion;
    std::uint32_t buildNumber;
    std::uint32_t platformId;
    char servicePack[128];
};
static_assert(sizeof(OsVersionInfo) == 148, "OSVERSIONINFOA layout");

// Shaped like OSVERSIONINFOEXA (156 bytes).
struct OsVersionInfoEx {
    std::uint32_t size;
    std::uint32_t majorVersion;
    std::uint32_t minorVersion;
    std::uint32_t buildNumber;
    std::uint32_t platformId;
    char servicePack[128];
    std::uint16_t servicePackMajor;
    std::uint16_t servicePackMinor;
    std::uint16_t suiteMask;
    std::uint8_t productType;
    std::uint8_t reserved;
};
static_assert(sizeof(OsVersionInfoEx) == 156, "OSVERSIONINFOEXA layout");

// GetVersionExA: the caller sets size to the structure's size first; false
// with the last error set when it does not match or the call fails. On
// POSIX the kernel's release (uname) fills the numbers and the platform id
// is kPlatformPosix.
bool GetOsVersion(OsVersionInfo* info);
bool GetOsVersion(OsVersionInfoEx* info);

} // namespace platform
