#include "platform/ShellPath.h"

namespace platform {

const char* FindFileName(const char* path)
{
    if (path == nullptr) return nullptr;
    // The start of the last component; a trailing separator stays with it.
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' && p[1] != '\0' && p[1] != '/') name = p + 1;
    }
    return name;
}

} // namespace platform
