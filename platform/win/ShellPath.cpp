/*
 * Finds the file name in a path; the result points into the caller's string.
 */
#include "platform/ShellPath.h"

#include <windows.h>
#include <shlwapi.h>

namespace platform {

const char* FindFileName(const char* path)
{
    return PathFindFileNameA(path);
}

} // namespace platform
