// Files and directories as the store and the common library use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// '\\' on Windows, '/' on POSIX.
char PathSeparator();

constexpr unsigned long kFileAttributeDirectory = 16;
constexpr unsigned long kInvalidFileAttributes = 0xFFFFFFFFu;

// System error codes portable code compares with (Win32 values on Windows,
// the matching errno values on POSIX).
extern const unsigned long kErrorFileNotFound;
extern const unsigned long kErrorPathNotFound;
extern const unsigned long kErrorInvalidData;
extern const unsigned long kErrorAlreadyExists;

// GetFileAttributesA: kFileAttributeDirectory for a plain directory, other
// bits for other kinds, kInvalidFileAttributes when the path is missing.
unsigned long FileAttributes(const char* path);
// CreateDirectoryA with default security; false with the last error set.
bool MakeDirectory(const char* path);
// _access(path, 0) == 0.
bool PathExists(const char* path);
// The size of the file at path in bytes; false when it is missing or no
// plain file.
bool FileSize(const char* path, unsigned long long* size);
// DeleteFileA.
bool RemoveFile(const char* path);
// fopen, except that no child process inherits the file: close-on-exec on
// POSIX, a handle without inheritance on Windows. Every file the module
// holds is opened so.
std::FILE* OpenFileStream(const char* path, const char* mode);
// A file that is there already, opened as OpenFileStream does but never
// through a link, and never made: on POSIX a plain file of the running user
// with no other name, on Windows a disk file of the user with no other name
// that is no reparse point, checked on the handle it is then read through. For writing it is
// emptied first (only once it passed). Null when it is missing or no such
// file.
std::FILE* OpenOwnFile(const char* path, bool forWriting);
// A new file for writing, made exclusively: a name that is taken, also by
// a link, fails with kErrorAlreadyExists as the last error, so nothing is
// ever written through a link. Its owner's only (mode 0600 on POSIX; on
// Windows the rights of the user's folder), and no child inherits it. Null
// with the last error set on failure.
std::FILE* CreateNewFile(const char* path);
// Writes what the stream holds through to the disk. False when it cannot.
bool FlushToDisk(std::FILE* file);
// Opens a file of settings for reading, as OpenFileStream does, only when
// nobody but its owner could have written it: on POSIX a plain file that
// the running user or root owns, with no write right for group or others,
// checked on the handle it is then read through. Windows leaves that to the
// file's ACL. Null with *why saying what is wrong.
std::FILE* OpenSettingsFile(const char* path, std::string* why);
// Opens a log file for appending, made if missing (on POSIX its owner's
// only), never through a link; no child inherits it.
std::FILE* OpenLogForAppend(const char* path);
// Whether somebody else may put names into the folder: on POSIX a folder
// anybody may write, or one another user owns (root aside); Windows
// leaves that to the folder's ACL, and this says false.
bool OthersMayWriteIn(const char* folder);
// Whether a child process started now would inherit the stream's file.
bool StreamInherited(std::FILE* file);
// GetTempFileNameA(directory, prefix, 0, name): creates a new empty file
// with a unique name in the directory and writes its full path, at most
// 259 characters and a NUL, into name. On POSIX the name carries 64 random
// bits (sixteen hex digits, a taken one tried again), so that another user
// of a shared folder can neither guess nor exhaust the names, and the file
// is its owner's only and never made through a link. False with the last
// error set on failure.
// With stream, the file comes back open for reading and writing through
// the handle that made it, so that nothing can be put in its place between
// its making and its first write.
bool CreateTempFile(const char* directory, const char* prefix, char name[260], std::FILE** stream = nullptr);
// Where CreateTempFile's 64 bits come from on POSIX; tests give a source
// that repeats taken names, null gives the system's random source back.
// Windows names its files through GetTempFileNameA and ignores it.
using TempNameSource = bool (*)(std::uint64_t* value);
void SetTempNameSource(TempNameSource source);
// A path that names the same place whatever the working directory: on
// Windows a drive, a colon and a separator, or a UNC path (two separators first);
// on POSIX a leading '/'. False for null and "".
bool IsAbsolutePath(const char* path);
// The system's folder for temporary files, ending in a separator.
bool SystemTempDirectory(char* buffer, unsigned long size);

// A file mapped whole for reading, unmapped when its owner goes. Reading it
// costs no copy; an empty file maps as no bytes. Only a plain file, never
// through a link (on POSIX).
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // False when the file cannot be opened or mapped (then nothing is held).
    bool Open(const char* path);
    void Close();
    const char* Data() const { return static_cast<const char*>(m_view); }
    std::size_t Size() const { return m_size; }

private:
    void* m_view = nullptr;
    std::size_t m_size = 0;
};

// The running user as a part of a file name: the numeric user id on POSIX,
// the account name on Windows (only letters, digits, '-', '_' and '.').
std::string UserNameTag();

// What MakePrivateDirectory found.
enum class PrivateDirectoryStatus {
    Created,       // made now, for the user alone
    Existing,      // was there and is the user's alone
    NotADirectory, // something else has that name (a file, a link)
    NotOwned,      // a directory of another user
    OpenToOthers,  // the user's, but others may read or write in it
    Failed,        // neither there nor made; the last error tells why
};
// A directory only the running user may use: made with mode 0700 on POSIX
// (the user's default rights on Windows), or checked when it is there (a
// directory, not a link to one, owned by the user; on POSIX no rights for
// group or others).
PrivateDirectoryStatus MakePrivateDirectory(const char* path);
// A new private directory named prefix and a unique ending; *path receives
// its name. False with the last error set.
bool MakeUniquePrivateDirectory(const std::string& prefix, std::string* path);
// A directory other users may write in without the sticky bit (as /tmp
// has), so that they could remove or replace the files others put there.
// Always false on Windows, where folder rights are left to the system.
bool WritableByOthersWithoutSticky(const char* path);
// Whether a folder may hold somebody's mail: a directory, not a link, of
// the running user, and closed to others (no rights for group or others)
// or sticky, so that nobody else can put a name into it or take one away.
// On Windows a directory, no reparse point, whose owner (and so whoever sets
// its ACL) is the user.
bool IsPrivateFolder(const char* path);
// RemoveDirectoryA: only an empty one.
bool RemoveEmptyDirectory(const char* path);
// The names (no folder) of the plain files in a directory; links and
// directories are left out. False when it cannot be read.
bool ListFiles(const char* directory, std::vector<std::string>* names);

// A file held open and locked for the owner's life, so that other processes
// can tell who else is still running; the system lets go of it when the
// process ends, however it ends. Many may share it; one may hold it alone.
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { Release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Creates the file if missing and locks it without waiting, alone or
    // shared. False when another process holds it the other way (or alone),
    // or with the last error set on failure.
    bool TryAcquire(const char* path, bool alone = true);
    // Changes a held lock to alone or shared without waiting. False when it
    // cannot be had alone now; the lock is then still held shared.
    bool TryChange(bool alone);
    void Release();
    bool Held() const { return m_handle != kNoHandle; }
    bool HeldAlone() const { return Held() && m_alone; }

private:
    static constexpr long long kNoHandle = -1;
    long long m_handle = kNoHandle; // a descriptor on POSIX, a HANDLE on Windows
    bool m_alone = false;
};

// The device and inode number of what standard error is open on, as a
// systemd journal names its stream (JOURNAL_STREAM). False where there is
// none (Windows) or it cannot be asked.
bool StandardErrorFileId(unsigned long long* device, unsigned long long* inode);
// The same of a file by its path (its link, if it is one, followed).
bool FileId(const char* path, unsigned long long* device, unsigned long long* inode);

} // namespace platform
