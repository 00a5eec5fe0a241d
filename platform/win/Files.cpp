// Files and directories: the Win32 and CRT calls themselves.
#include <windows.h>
#include <io.h>
#include <cstdint>

#include "platform/Files.h"

namespace platform {

const unsigned long kErrorFileNotFound = ERROR_FILE_NOT_FOUND;
const unsigned long kErrorPathNotFound = ERROR_PATH_NOT_FOUND;
const unsigned long kErrorInvalidData = ERROR_INVALID_DATA;
const unsigned long kErrorAlreadyExists = ERROR_ALREADY_EXISTS;

static_assert(kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "directory attribute");
static_assert(kInvalidFileAttributes == INVALID_FILE_ATTRIBUTES, "invalid attributes");

char PathSeparator()
{
    return '\\';
}

unsigned long FileAttributes(const char* path)
{
    return GetFileAttributesA(path);
}

bool MakeDirectory(const char* path)
{
    return CreateDirectoryA(path, nullptr) != FALSE;
}

bool PathExists(const char* path)
{
    return _access(path, 0) == 0;
}

bool FileSize(const char* path, unsigned long long* size)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool RemoveFile(const char* path)
{
    return DeleteFileA(path) != FALSE;
}

bool CreateTempFile(const char* directory, const char* prefix, char name[260])
{
    // Windows refuses a folder longer than MAX_PATH - 14 so that the name
    // fits MAX_PATH; not every implementation checks, and name has no more room.
    if (directory != nullptr && lstrlenA(directory) > MAX_PATH - 14) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return false;
    }
    return GetTempFileNameA(directory, prefix, 0, name) != 0;
}

bool IsAbsolutePath(const char* path)
{
    if (path == nullptr) return false;
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    // "C:\x"; "C:x" is relative to that drive's current folder.
    const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && separator(path[2]);
    // "\\server\share" and "\\?\C:\x"; a single leading separator is relative to the drive.
    const bool unc = separator(path[0]) && separator(path[1]);
    return drive || unc;
}

bool SystemTempDirectory(char* buffer, unsigned long size)
{
    DWORD length = GetTempPathA(size, buffer);
    if (length == 0) return false;
    if (length >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

bool MappedFile::Open(const char* path)
{
    Close();
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(file, &size) != FALSE && static_cast<unsigned long long>(size.QuadPart) <= SIZE_MAX;
    // A mapping of no bytes cannot be made: an empty file is no bytes, mapped or not.
    if (ok && size.QuadPart > 0) {
        HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        ok = mapping != nullptr;
        if (ok) {
            // The view keeps the mapping alive on its own.
            void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
            ok = view != nullptr;
            if (ok) {
                m_view = view;
                m_size = static_cast<std::size_t>(size.QuadPart);
            }
            CloseHandle(mapping);
        }
    }
    const DWORD saved = GetLastError();
    CloseHandle(file);
    SetLastError(saved);
    return ok;
}

void MappedFile::Close()
{
    if (m_view) UnmapViewOfFile(m_view);
    m_view = nullptr;
    m_size = 0;
}

} // namespace platform
