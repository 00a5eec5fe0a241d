// Files and directories as the store and the common library use them.
#pragma once

#include <cstddef>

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
// GetTempFileNameA(directory, prefix, 0, name): creates a new empty file
// with a unique name in the directory (on POSIX readable by its owner
// only) and writes its full path, at most 259 characters and a NUL, into
// name. False with the last error set on failure.
bool CreateTempFile(const char* directory, const char* prefix, char name[260]);
// A path that names the same place whatever the working directory: on
// Windows a drive, a colon and a separator, or a UNC path (two separators first);
// on POSIX a leading '/'. False for null and "".
bool IsAbsolutePath(const char* path);
// The system's folder for temporary files, ending in a separator.
bool SystemTempDirectory(char* buffer, unsigned long size);

// A file mapped whole for reading, unmapped when its owner goes. Reading it
// costs no copy; an empty file maps as no bytes.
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

} // namespace platform
