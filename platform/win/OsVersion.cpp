/*
 * Fills the caller's version structure by passing it to GetVersionExA as the system's own type,
 * which is why the asserts compare sizes and offsets.
 */
#include "platform/OsVersion.h"

#include <cstddef>

#include <windows.h>

namespace platform {

static_assert(sizeof(OsVersionInfo) == sizeof(OSVERSIONINFOA), "OSVERSIONINFOA size");
static_assert(sizeof(OsVersionInfoEx) == sizeof(OSVERSIONINFOEXA), "OSVERSIONINFOEXA size");
static_assert(offsetof(OsVersionInfoEx, servicePackMajor) == offsetof(OSVERSIONINFOEXA, wServicePackMajor),
              "OSVERSIONINFOEXA layout");
static_assert(offsetof(OsVersionInfoEx, productType) == offsetof(OSVERSIONINFOEXA, wProductType),
              "OSVERSIONINFOEXA layout");

bool GetOsVersion(OsVersionInfo* info)
{
    // The system reads the structure's size member first, so the caller must have set it.
    return GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(info)) != FALSE;
}

bool GetOsVersion(OsVersionInfoEx* info)
{
    return GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(info)) != FALSE;
}

} // namespace platform
