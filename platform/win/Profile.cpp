/*
 * Reads and writes INI file entries by handing each call to the Win32 private-profile functions,
 * whose rules for defaults and cut-off strings apply unchanged.
 */
#include "platform/Profile.h"

#include <windows.h>

namespace platform {

unsigned ProfileInt(const char* section, const char* key, int defaultValue, const char* path)
{
    return GetPrivateProfileIntA(section, key, defaultValue, path);
}

unsigned long ProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                            unsigned long size, const char* path)
{
    return GetPrivateProfileStringA(section, key, defaultValue, buffer, size, path);
}

bool WriteProfileEntry(const char* section, const char* key, const char* value, const char* path)
{
    // A null value deletes the key; a null key deletes the whole section.
    return WritePrivateProfileStringA(section, key, value, path) != FALSE;
}

} // namespace platform
