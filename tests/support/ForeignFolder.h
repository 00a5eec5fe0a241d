// A folder and a file that belong to another local user, made for the tests
// of the foreign_folder fixture when they run as root. Empty when there are
// none: the tests that need them skip.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

inline std::string ForeignFolder()
{
    std::error_code ignored;
    return std::filesystem::is_directory(VEDA_FOREIGN_FOLDER, ignored) ? std::string(VEDA_FOREIGN_FOLDER)
                                                                        : std::string();
}

// A plain file of the same user beside the folder; it holds "another
// user's mail\r\n".
inline std::string ForeignFile()
{
    const std::string folder = ForeignFolder();
    return folder.empty() ? folder : folder + "-file";
}

constexpr const char* kNoForeignFolder = "needs the tests to run as root, who makes a folder of another user";

} // namespace testing_support
