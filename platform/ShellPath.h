// The shell's path helpers.
#pragma once

namespace platform {

// PathFindFileNameA: the text after the last path separator of path (on
// Windows '\\', '/' and ':' all separate), or path itself when it has none.
const char* FindFileName(const char* path);

} // namespace platform
