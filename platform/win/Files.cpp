// Files and directories: the Win32 and CRT calls themselves.
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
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

// FileAttributes hands the system's value through unconverted, so the header's constants must
// equal the system's.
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
    // Mode 0 asks for existence only; a directory counts as well.
    return _access(path, 0) == 0;
}

bool FileSize(const char* path, unsigned long long* size)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // The query itself succeeded, so the error has to be set here for a caller that reads it;
        // *size stays untouched.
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

namespace {

// The owner of what the handle names is this process's user, or the owner
// the system gives what this user makes (an elevated administrator's files
// belong to the Administrators group).
bool OwnedByThisUser(HANDLE object)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool ours = false;
    HANDLE token = nullptr;
    if (owner != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // Both answers hold a SID and what it points into.
        alignas(void*) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        alignas(void*) unsigned char made[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
        DWORD size = 0;
        if (GetTokenInformation(token, TokenUser, user, sizeof(user), &size)) {
            ours = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) != FALSE;
        }
        if (!ours && GetTokenInformation(token, TokenOwner, made, sizeof(made), &size)) {
            ours = EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(made)->Owner) != FALSE;
        }
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return ours;
}

// What is at path itself, never what a reparse point (a link) leads to.
HANDLE OpenWithoutFollowing(const char* path, DWORD access, DWORD flags)
{
    return CreateFileA(path, access | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool Attributes(HANDLE object, DWORD* attributes, DWORD* links = nullptr)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(object, &info)) return false;
    *attributes = info.dwFileAttributes;
    if (links != nullptr) *links = info.nNumberOfLinks;
    return true;
}

// A directory, no reparse point, this user's: checked on the one handle.
bool IsOwnDirectory(const char* path)
{
    if (path == nullptr) return false;
    HANDLE folder = OpenWithoutFollowing(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
    if (folder == INVALID_HANDLE_VALUE) return false;
    DWORD attributes = 0;
    const bool own = Attributes(folder, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                     (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && OwnedByThisUser(folder);
    CloseHandle(folder);
    return own;
}

} // namespace

std::FILE* OpenSettingsFile(const char* path, std::string* why)
{
    std::FILE* stream = path != nullptr ? OpenFileStream(path, "rb") : nullptr;
    if (!stream) *why = "cannot be opened (error " + std::to_string(GetLastError()) + ")";
    return stream;
}

std::FILE* OpenOwnFile(const char* path, bool forWriting)
{
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Checked and read through one handle: a folder, device, reparse point
    // (a link), a file with a second name or another user's file in its
    // place is no file of ours.
    const DWORD access = GENERIC_READ | (forWriting ? GENERIC_WRITE : 0);
    HANDLE file = OpenWithoutFollowing(path, access, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    // A second name could be another's way back to it after we let it go.
    DWORD attributes = 0;
    DWORD links = 0;
    const bool plain = GetFileType(file) == FILE_TYPE_DISK && Attributes(file, &attributes, &links) &&
                       (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                      FILE_ATTRIBUTE_DEVICE)) == 0 &&
                       links == 1 && OwnedByThisUser(file);
    // Emptied only once it passed.
    if (!plain || (forWriting && !SetEndOfFile(file))) {
        CloseHandle(file);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY | (forWriting ? 0 : _O_RDONLY));
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, forWriting ? "r+b" : "rb");
    if (stream == nullptr) _close(fd);
    return stream;
}

std::FILE* CreateNewFile(const char* path)
{
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // CREATE_NEW fails on any name that is there, a reparse point included.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_EXISTS) SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(file);
        DeleteFileA(path);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        _close(fd);
        DeleteFileA(path);
    }
    return stream;
}

bool FlushToDisk(std::FILE* file)
{
    if (file == nullptr || std::fflush(file) != 0) return false;
    const intptr_t handle = _get_osfhandle(_fileno(file));
    return handle != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) != FALSE;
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

void SetTempNameSource(TempNameSource) {}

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
    // The tests below stop at the first mismatch, so a short string such as "C" is not read past
    // its terminator.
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
    // On success the length leaves out the terminator; for a short buffer it is the size needed.
    // Either way, a length of size or more means the path did not fit.
    if (length >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

bool MappedFile::Open(const char* path)
{
    // The earlier view goes first, so a failed Open leaves the object empty instead of showing the
    // old file.
    Close();
    // Sharing all three kinds of access lets others write, rename or delete the file while it is
    // open here.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    // In a 32-bit build a file may be larger than size_t can express; it is refused before the
    // cast below could cut its size.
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
    // CloseHandle may change the last error, so the value is carried across it.
    const DWORD saved = GetLastError();
    // The view does not need the file handle and stays valid until Close.
    CloseHandle(file);
    SetLastError(saved);
    return ok;
}

void MappedFile::Close()
{
    if (m_view) UnmapViewOfFile(m_view);
    // Resetting both fields makes a repeated Close harmless and matches the state of an opened
    // empty file.
    m_view = nullptr;
    m_size = 0;
}

// Replaces each byte outside the plain set with '_', so "a b@c" gives "a_b_c"; different names can
// therefore share a tag. A failed query or an empty name gives "user".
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
    return IsOwnDirectory(path) ? PrivateDirectoryStatus::Existing : PrivateDirectoryStatus::NotOwned;
}

// Creating the directory is itself the test for a free name, so two processes cannot both claim
// one. The ending is appended directly to prefix, which must already hold the folder part.
bool MakeUniquePrivateDirectory(const std::string& prefix, std::string* path)
{
    // Mixing in the process id makes processes that start within the same tick likely to begin at
    // different names.
    const DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 12);
    for (DWORD attempt = 0; attempt < 1000; ++attempt) {
        char ending[16];
        // The step is odd, so the 1000 attempts give distinct 24-bit values. Seed 1 gives
        // "000001", then 1 + 7919 = 7920, "001EF0".
        std::snprintf(ending, sizeof(ending), "%06lX", static_cast<unsigned long>((seed + attempt * 7919u) & 0xFFFFFFu));
        const std::string name = prefix + ending;
        if (CreateDirectoryA(name.c_str(), nullptr)) {
            *path = name;
            return true;
        }
        // Another name would not cure a different error, such as a missing parent folder.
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
    // A folder's ACL is its owner's to set: one of ours keeps out whom we
    // keep out, as the user's own temporary folder does.
    return IsOwnDirectory(path);
}

bool RemoveEmptyDirectory(const char* path)
{
    return RemoveDirectoryA(path) != FALSE;
}

// Gives bare names without the folder, skipping directories and reparse points. After a failure
// partway, names keeps what was found so far.
bool ListFiles(const char* directory, std::vector<std::string>* names)
{
    names->clear();
    std::string pattern = directory;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern.push_back('\\');
    pattern += "*";
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    // No match counts as an empty listing; a missing folder reports a different error and fails.
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            names->emplace_back(found.cFileName);
        }
    } while (FindNextFileA(search, &found));
    // The loop ends on the last entry and on a real error alike; only this code tells them apart,
    // so it is read before FindClose can change it.
    const DWORD error = GetLastError();
    FindClose(search);
    SetLastError(error);
    return error == ERROR_NO_MORE_FILES;
}

namespace {

// The whole file's first byte stands for the lock.
bool LockFirstByte(HANDLE file, bool alone)
{
    // The zeroed offset selects byte 0. Windows allows locks past the end of a file, so an empty
    // file serves too.
    OVERLAPPED at = {};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (alone ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(file, flags, 0, 1, 0, &at) != FALSE;
}

void UnlockFirstByte(HANDLE file)
{
    // An unlock must name exactly the range that was locked.
    OVERLAPPED at = {};
    UnlockFileEx(file, 0, 1, 0, &at);
}

} // namespace

bool FileLock::TryAcquire(const char* path, bool alone)
{
    Release();
    // Creates the file if it is missing. Without delete sharing, others cannot delete or rename it
    // while the handle is open.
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

// Switches between shared and exclusive on the same handle. After false the lock is shared or
// gone, even if it was exclusive before.
bool FileLock::TryChange(bool alone)
{
    if (m_handle == kNoHandle) return false;
    HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    // The old lock goes first, as it would conflict with an exclusive one on the same byte.
    // Another process may get in between, so the new lock can fail.
    UnlockFirstByte(file);
    if (LockFirstByte(file, alone)) {
        m_alone = alone;
        return true;
    }
    const DWORD saved = GetLastError();
    // Falls back to a shared lock; if that fails too, the handle is given up, so an open handle
    // does not pass for a held lock.
    if (!LockFirstByte(file, false)) Release();
    m_alone = false;
    SetLastError(saved);
    return false;
}

void FileLock::Release()
{
    if (m_handle == kNoHandle) return;
    // Closing the handle drops its lock as well.
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = kNoHandle;
    m_alone = false;
}

bool FileId(const char*, unsigned long long* device, unsigned long long* inode)
{
    *device = 0;
    *inode = 0;
    return false;
}

bool StandardErrorFileId(unsigned long long* device, unsigned long long* inode)
{
    // No journal stream here: every line carries its time.
    *device = 0;
    *inode = 0;
    return false;
}

} // namespace platform
