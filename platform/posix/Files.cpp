// Files and directories on POSIX, with the Win32 behaviour the store and the
// common library rely on (attributes, temp-file names and their creation).
#include "platform/Files.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

const unsigned long kErrorFileNotFound = ENOENT;
const unsigned long kErrorPathNotFound = ENOENT;
const unsigned long kErrorInvalidData = EINVAL;
const unsigned long kErrorAlreadyExists = EEXIST;

namespace {

// The Win32 attribute bits a POSIX file maps onto.
constexpr unsigned long kAttributeReadOnly = 0x1;
constexpr unsigned long kAttributeDevice = 0x40;
constexpr unsigned long kAttributeNormal = 0x80;

constexpr std::size_t kMaxPath = 260;

// 64 random bits a name: in a folder others can write, nobody can guess
// the next name or take them all beforehand.
bool RandomUnique(std::uint64_t* value)
{
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof(bytes)) {
        const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    std::uint64_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    *value = v;
    return true;
}

std::atomic<TempNameSource> g_TempNameSource{RandomUnique};

// The descriptor as a stream; closed, its error kept, when that fails.
std::FILE* StreamOf(int fd, const char* mode)
{
    std::FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

} // namespace

char PathSeparator()
{
    return '/';
}

unsigned long FileAttributes(const char* path)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        // A file where a directory was expected is a path that is not there.
        if (errno == ENOTDIR) errno = ENOENT;
        return kInvalidFileAttributes;
    }
    if (S_ISDIR(info.st_mode)) return kFileAttributeDirectory;
    if (!S_ISREG(info.st_mode)) return kAttributeDevice;
    return (info.st_mode & S_IWUSR) ? kAttributeNormal : kAttributeReadOnly;
}

bool MakeDirectory(const char* path)
{
    return mkdir(path, 0777) == 0;
}

bool PathExists(const char* path)
{
    return access(path, F_OK) == 0;
}

bool FileSize(const char* path, unsigned long long* size)
{
    struct stat info;
    if (stat(path, &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    *size = static_cast<unsigned long long>(info.st_size);
    return true;
}

bool RemoveFile(const char* path)
{
    return unlink(path) == 0;
}

std::FILE* OpenFileStream(const char* path, const char* mode)
{
    char closeOnExec[16];
    if (mode == nullptr || std::strlen(mode) + 2 > sizeof(closeOnExec)) {
        errno = EINVAL;
        return nullptr;
    }
    std::snprintf(closeOnExec, sizeof(closeOnExec), "%se", mode);
    return std::fopen(path, closeOnExec);
}

std::FILE* OpenOwnFile(const char* path, bool forWriting)
{
    // Non-blocking: a FIFO in its place must not hang the open.
    const int fd = open(path, (forWriting ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (forWriting && ftruncate(fd, 0) != 0)) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    return StreamOf(fd, forWriting ? "wb" : "rb");
}

std::FILE* CreateNewFile(const char* path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // Exactly the owner's, whatever the umask left.
    if (fchmod(fd, 0600) != 0) {
        const int error = errno;
        close(fd);
        unlink(path);
        errno = error;
        return nullptr;
    }
    return StreamOf(fd, "wb");
}

bool FlushToDisk(std::FILE* file)
{
    return file != nullptr && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

std::FILE* OpenSettingsFile(const char* path, std::string* why)
{
    // Non-blocking: a FIFO in its place must not hang the open.
    const int fd = path != nullptr ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        *why = std::string("cannot be opened: ") + std::strerror(path != nullptr ? errno : EINVAL);
        return nullptr;
    }
    struct stat info;
    const char* problem = nullptr;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "is not a plain file";
    } else if (info.st_uid != geteuid() && info.st_uid != 0) {
        problem = "belongs to another user, who could change what this program does";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = "may be written by its group or by others, who could change what this program does; "
                  "allow writing to its owner only";
    }
    const int flags = problem ? 0 : fcntl(fd, F_GETFL);
    if (!problem && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) problem = "cannot be read";
    if (problem) {
        close(fd);
        *why = problem;
        return nullptr;
    }
    std::FILE* stream = StreamOf(fd, "rb");
    if (!stream) *why = "cannot be read";
    return stream;
}

std::FILE* OpenLogForAppend(const char* path)
{
    const int fd =
        path != nullptr ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    if (fd < 0) {
        if (path == nullptr) errno = EINVAL;
        return nullptr;
    }
    return StreamOf(fd, "ab");
}

bool OthersMayWriteIn(const char* folder)
{
    struct stat info;
    if (folder == nullptr || stat(folder, &info) != 0) return false;
    return (info.st_mode & S_IWOTH) != 0 || (info.st_uid != geteuid() && info.st_uid != 0);
}

bool StreamInherited(std::FILE* file)
{
    const int fd = file != nullptr ? fileno(file) : -1;
    const int flags = fd >= 0 ? fcntl(fd, F_GETFD) : -1;
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

void SetTempNameSource(TempNameSource source)
{
    g_TempNameSource.store(source != nullptr ? source : RandomUnique);
}

bool CreateTempFile(const char* directory, const char* prefix, char name[260], std::FILE** stream)
{
    name[0] = '\0';
    if (stream != nullptr) *stream = nullptr;
    if (directory == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (prefix == nullptr) prefix = "";
    const std::size_t directoryLength = std::strlen(directory);
    const bool addSeparator = directoryLength > 0 && directory[directoryLength - 1] != '/';
    const int prefixLength = static_cast<int>(strnlen(prefix, 3));
    // Room for the name: separator, prefix, sixteen hex digits, ".tmp", NUL.
    if (directoryLength + (addSeparator ? 1 : 0) + prefixLength + 16 + 4 + 1 > kMaxPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    // A taken name is tried again with another; a few takes in a row would
    // take an attacker who can guess the generator.
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
        std::uint64_t unique = 0;
        if (!g_TempNameSource.load()(&unique)) break;
        std::snprintf(name, kMaxPath, "%s%s%.*s%016llX.tmp", directory, addSeparator ? "/" : "", prefixLength,
                      prefix, static_cast<unsigned long long>(unique));
        // It will hold somebody's mail: readable by its owner only, and
        // made here, never through a link in its place.
        int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (stream == nullptr) {
                close(fd);
                return true;
            }
            *stream = StreamOf(fd, "r+b");
            if (*stream != nullptr) return true;
            const int error = errno;
            unlink(name);
            errno = error;
            break;
        }
        if (errno != EEXIST) break;
    }
    int saved = errno;
    name[0] = '\0';
    errno = saved;
    return false;
}

bool IsAbsolutePath(const char* path)
{
    return path != nullptr && path[0] == '/';
}

bool SystemTempDirectory(char* buffer, unsigned long size)
{
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp/";
    const std::size_t length = std::strlen(directory);
    const bool addSeparator = directory[length - 1] != '/';
    if (length + (addSeparator ? 1 : 0) + 1 > size) {
        errno = ERANGE;
        return false;
    }
    std::memcpy(buffer, directory, length);
    if (addSeparator) buffer[length] = '/';
    buffer[length + (addSeparator ? 1 : 0)] = '\0';
    return true;
}

bool MappedFile::Open(const char* path)
{
    Close();
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok && info.st_size > 0) {
        const std::size_t size = static_cast<std::size_t>(info.st_size);
        // Populated at once: one call maps what the page cache holds, instead
        // of a fault for every page.
        void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        ok = view != MAP_FAILED;
        if (ok) {
            m_view = view;
            m_size = size;
        }
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

void MappedFile::Close()
{
    if (m_view) munmap(m_view, m_size);
    m_view = nullptr;
    m_size = 0;
}

std::string UserNameTag()
{
    return std::to_string(static_cast<unsigned long>(geteuid()));
}

PrivateDirectoryStatus MakePrivateDirectory(const char* path)
{
    if (mkdir(path, 0700) == 0) {
        // The umask may have taken rights away, never added any; still, say it plainly.
        return chmod(path, 0700) == 0 ? PrivateDirectoryStatus::Created : PrivateDirectoryStatus::Failed;
    }
    if (errno != EEXIST) return PrivateDirectoryStatus::Failed;
    struct stat info;
    // lstat: a link planted by someone else must not lead us elsewhere.
    if (lstat(path, &info) != 0) return PrivateDirectoryStatus::Failed;
    if (!S_ISDIR(info.st_mode)) return PrivateDirectoryStatus::NotADirectory;
    if (info.st_uid != geteuid()) return PrivateDirectoryStatus::NotOwned;
    if ((info.st_mode & 077) != 0) return PrivateDirectoryStatus::OpenToOthers;
    return PrivateDirectoryStatus::Existing;
}

bool MakeUniquePrivateDirectory(const std::string& prefix, std::string* path)
{
    std::string name = prefix + "XXXXXX";
    if (name.size() >= kMaxPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return false; // made with mode 0700
    *path = buffer.data();
    return true;
}

bool WritableByOthersWithoutSticky(const char* path)
{
    struct stat info;
    // stat, not lstat: what counts is the folder the files go into.
    if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
}

bool IsPrivateFolder(const char* path)
{
    if (path == nullptr) return false;
    // lstat on the name without its separator: with one, a link is followed.
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    struct stat info;
    if (lstat(name.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
    return (info.st_mode & 077) == 0 || (info.st_mode & S_ISVTX) != 0;
}

bool RemoveEmptyDirectory(const char* path)
{
    return rmdir(path) == 0;
}

bool ListFiles(const char* directory, std::vector<std::string>* names)
{
    names->clear();
    DIR* dir = opendir(directory);
    if (dir == nullptr) return false;
    const int dirFd = dirfd(dir);
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        struct stat info;
        if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            names->emplace_back(entry->d_name);
        }
        errno = 0;
    }
    const int saved = errno;
    closedir(dir);
    errno = saved;
    return saved == 0;
}

bool FileLock::TryAcquire(const char* path, bool alone)
{
    Release();
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (flock(fd, (alone ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    m_handle = fd;
    m_alone = alone;
    return true;
}

bool FileLock::TryChange(bool alone)
{
    if (m_handle == kNoHandle) return false;
    const int fd = static_cast<int>(m_handle);
    if (flock(fd, (alone ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
        m_alone = alone;
        return true;
    }
    // A refused conversion may have let go of the shared lock on the way.
    const int saved = errno;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) Release();
    m_alone = false;
    errno = saved;
    return false;
}

void FileLock::Release()
{
    if (m_handle == kNoHandle) return;
    close(static_cast<int>(m_handle)); // lets go of the lock too
    m_handle = kNoHandle;
    m_alone = false;
}

bool FileId(const char* path, unsigned long long* device, unsigned long long* inode)
{
    struct stat info;
    if (stat(path, &info) != 0) return false;
    *device = static_cast<unsigned long long>(info.st_dev);
    *inode = static_cast<unsigned long long>(info.st_ino);
    return true;
}

bool StandardErrorFileId(unsigned long long* device, unsigned long long* inode)
{
    struct stat info;
    if (fstat(STDERR_FILENO, &info) != 0) return false;
    *device = static_cast<unsigned long long>(info.st_dev);
    *inode = static_cast<unsigned long long>(info.st_ino);
    return true;
}

} // namespace platform
