// Files and directories: the Win32 and CRT calls themselves.
#include <windows.h>
#include <io.h>
#include <cerrno>
#include <cstdint>

#include <cstdio>
#include <cstring>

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

std::FILE* OpenFileStream(const char* path, const char* mode)
{
    char noInherit[16];
    if (mode == nullptr || std::strlen(mode) + 2 > sizeof(noInherit)) {
        errno = EINVAL;
        return nullptr;
    }
    std::snprintf(noInherit, sizeof(noInherit), "%sN", mode);
    return std::fopen(path, noInherit);
}

std::FILE* OpenOwnFile(const char* path, bool forWriting)
{
    // A folder, device or reparse point (a link) in its place is no file of ours.
    const DWORD attributes = path != nullptr ? GetFileAttributesA(path) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (path == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // "r+" never makes the file; the emptying "w" would do follows here.
    std::FILE* file = std::fopen(path, forWriting ? "r+bN" : "rbN");
    if (file != nullptr && forWriting && _chsize_s(_fileno(file), 0) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

std::FILE* OpenLogForAppend(const char* path)
{
    return OpenFileStream(path, "ab");
}

bool OthersMayWriteIn(const char*)
{
    return false;
}

bool StreamInherited(std::FILE* file)
{
    const int fd = file != nullptr ? _fileno(file) : -1;
    const intptr_t handle = fd >= 0 ? _get_osfhandle(fd) : -1;
    DWORD flags = 0;
    return handle != -1 && GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) &&
           (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool CreateTempFile(const char* directory, const char* prefix, char name[260], std::FILE** stream)
{
    if (stream != nullptr) *stream = nullptr;
    // Windows refuses a folder longer than MAX_PATH - 14 so that the name
    // fits MAX_PATH; not every implementation checks, and name has no more room.
    if (directory != nullptr && lstrlenA(directory) > MAX_PATH - 14) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return false;
    }
    if (GetTempFileNameA(directory, prefix, 0, name) == 0) return false;
    if (stream == nullptr) return true;
    // The name is made in the user's own folder, where nobody else can
    // put anything in its place.
    *stream = OpenFileStream(name, "r+b");
    if (*stream != nullptr) return true;
    const DWORD error = GetLastError();
    DeleteFileA(name);
    SetLastError(error);
    return false;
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

std::string UserNameTag()
{
    char name[257] = {};
    DWORD size = sizeof(name);
    std::string tag;
    if (GetUserNameA(name, &size)) {
        for (const char* c = name; *c; ++c) {
            const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                               *c == '-' || *c == '_' || *c == '.';
            tag.push_back(plain ? *c : '_');
        }
    }
    return tag.empty() ? std::string("user") : tag;
}

PrivateDirectoryStatus MakePrivateDirectory(const char* path)
{
    // The user's own temporary folder already keeps other users out.
    if (CreateDirectoryA(path, nullptr)) return PrivateDirectoryStatus::Created;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return PrivateDirectoryStatus::Failed;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return PrivateDirectoryStatus::Failed;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return PrivateDirectoryStatus::NotADirectory;
    }
    return PrivateDirectoryStatus::Existing;
}

bool MakeUniquePrivateDirectory(const std::string& prefix, std::string* path)
{
    const DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 12);
    for (DWORD attempt = 0; attempt < 1000; ++attempt) {
        char ending[16];
        std::snprintf(ending, sizeof(ending), "%06lX", static_cast<unsigned long>((seed + attempt * 7919u) & 0xFFFFFFu));
        const std::string name = prefix + ending;
        if (CreateDirectoryA(name.c_str(), nullptr)) {
            *path = name;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

bool WritableByOthersWithoutSticky(const char*)
{
    return false;
}

bool IsPrivateFolder(const char* path)
{
    const DWORD attributes = path != nullptr ? GetFileAttributesA(path) : INVALID_FILE_ATTRIBUTES;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool RemoveEmptyDirectory(const char* path)
{
    return RemoveDirectoryA(path) != FALSE;
}

bool ListFiles(const char* directory, std::vector<std::string>* names)
{
    names->clear();
    std::string pattern = directory;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern.push_back('\\');
    pattern += "*";
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            names->emplace_back(found.cFileName);
        }
    } while (FindNextFileA(search, &found));
    const DWORD error = GetLastError();
    FindClose(search);
    SetLastError(error);
    return error == ERROR_NO_MORE_FILES;
}

namespace {

// The whole file's first byte stands for the lock.
bool LockFirstByte(HANDLE file, bool alone)
{
    OVERLAPPED at = {};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (alone ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(file, flags, 0, 1, 0, &at) != FALSE;
}

void UnlockFirstByte(HANDLE file)
{
    OVERLAPPED at = {};
    UnlockFileEx(file, 0, 1, 0, &at);
}

} // namespace

bool FileLock::TryAcquire(const char* path, bool alone)
{
    Release();
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    if (!LockFirstByte(file, alone)) {
        const DWORD saved = GetLastError();
        CloseHandle(file);
        SetLastError(saved);
        return false;
    }
    m_handle = reinterpret_cast<long long>(file);
    m_alone = alone;
    return true;
}

bool FileLock::TryChange(bool alone)
{
    if (m_handle == kNoHandle) return false;
    HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    UnlockFirstByte(file);
    if (LockFirstByte(file, alone)) {
        m_alone = alone;
        return true;
    }
    const DWORD saved = GetLastError();
    if (!LockFirstByte(file, false)) Release();
    m_alone = false;
    SetLastError(saved);
    return false;
}

void FileLock::Release()
{
    if (m_handle == kNoHandle) return;
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = kNoHandle;
    m_alone = false;
}

} // namespace platform
