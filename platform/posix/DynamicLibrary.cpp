// Run-time binding of shared objects through the dynamic loader.
#include "platform/DynamicLibrary.h"

#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

namespace platform {

LibraryHandle LoadLibraryPath(const char* path)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // The loader reports only text; give the caller an error code. A
        // file that is there but would not load is not an executable we can use.
        const bool hasDirectory = std::strchr(path, '/') != nullptr;
        errno = (hasDirectory && access(path, F_OK) == 0) ? ENOEXEC : ENOENT;
        dlerror();
    }
    return library;
}

Function FindFunction(LibraryHandle library, const char* name)
{
    // dlsym on a null handle would search the whole process.
    if (library == nullptr || name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    dlerror();
    void* address = dlsym(library, name);
    if (address == nullptr) {
        errno = ENOENT;
        dlerror();
        return nullptr;
    }
    return reinterpret_cast<Function>(address);
}

bool FreeLibraryHandle(LibraryHandle library)
{
    if (library == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (dlclose(library) != 0) {
        errno = EINVAL;
        dlerror();
        return false;
    }
    return true;
}

const char* LibraryPrefix()
{
    return "lib";
}

const char* LibrarySuffix()
{
    return ".so";
}

} // namespace platform
