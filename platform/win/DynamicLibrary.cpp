// Run-time binding of libraries: LoadLibraryA, GetProcAddress, FreeLibrary.
#include <windows.h>

#include "platform/DynamicLibrary.h"

namespace platform {

LibraryHandle LoadLibraryPath(const char* path)
{
    return LoadLibraryA(path);
}

Function FindFunction(LibraryHandle library, const char* name)
{
    // GetProcAddress on a null handle would search the executable instead.
    if (library == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return reinterpret_cast<Function>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool FreeLibraryHandle(LibraryHandle library)
{
    return FreeLibrary(static_cast<HMODULE>(library)) != FALSE;
}

const char* LibraryPrefix()
{
    return "";
}

const char* LibrarySuffix()
{
    return ".dll";
}

} // namespace platform
