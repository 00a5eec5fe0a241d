// Run-time binding of libraries: LoadLibraryA, GetProcAddress, FreeLibrary.
#pragma once

namespace platform {

typedef void* LibraryHandle;
typedef void (*Function)();

// Null on failure.
LibraryHandle LoadLibraryPath(const char* path);
// Null when the name is not exported (the last error tells why).
Function FindFunction(LibraryHandle library, const char* name);
bool FreeLibraryHandle(LibraryHandle library);

// File name of a library as this platform spells it: "RiZizOru" gives
// "RiZizOru.dll" on Windows and "libRiZizOru.so" on POSIX.
const char* LibraryPrefix();
const char* LibrarySuffix();

} // namespace platform
