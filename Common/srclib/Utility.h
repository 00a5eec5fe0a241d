// Path and directory helpers of the common library.
#pragma once

#include <string>

namespace VaDadavu {

// The folder of the module's own file, ending in a separator; empty on failure.
std::string GetApplicationPath();
// Creates every missing directory level of a path that is followed by a
// separator; false with the system's last error on failure.
bool CreateDirectoryPath(const std::string& path);
// Appends a separator unless the text is empty or already ends in one.
void AppendBackslash(std::string& path);

} // namespace VaDadavu
