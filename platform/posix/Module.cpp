// The module's own file on POSIX: the executable through /proc, a shared
// object through the dynamic loader.
#include "platform/Module.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<void*> g_instance{nullptr};

// The loader keeps the name a library was opened by, which may be relative;
// the kernel's map of the process has the absolute path of each file.
std::string MappedFileOf(const void* address)
{
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return std::string();
    const std::uintptr_t target = reinterpret_cast<std::uintptr_t>(address);
    std::string found;
    char line[4096 + 128];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        int pathAt = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &start, &end, &pathAt) < 2 ||
            pathAt == 0)
            continue;
        if (target < start || target >= end) continue;
        if (line[pathAt] == '/') {
            found = line + pathAt;
            while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
        }
        break;
    }
    std::fclose(maps);
    return found;
}

unsigned long CopyOut(const std::string& path, char* buffer, unsigned long size)
{
    // As GetModuleFileNameA: a short buffer gets the cut path and the full size back.
    if (size == 0) {
        errno = ENAMETOOLONG;
        return 0;
    }
    if (path.size() + 1 > size) {
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
        errno = ENAMETOOLONG;
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<unsigned long>(path.size());
}

} // namespace

void RecordModuleInstance(void* instance)
{
    g_instance.store(instance, std::memory_order_release);
}

void* ModuleInstance()
{
    return g_instance.load(std::memory_order_acquire);
}

unsigned long ModuleFileName(void* instance, char* buffer, unsigned long size)
{
    std::string path;
    if (instance == nullptr) {
        char target[4096];
        ssize_t length = readlink("/proc/self/exe", target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
            if (length > 0) errno = ENAMETOOLONG;
            return 0;
        }
        path.assign(target, static_cast<std::size_t>(length));
    } else {
        Dl_info info;
        if (dladdr(instance, &info) == 0) {
            errno = EINVAL;
            return 0;
        }
        if (info.dli_fname != nullptr && info.dli_fname[0] == '/')
            path = info.dli_fname;
        else
            path = MappedFileOf(instance);
        if (path.empty()) {
            errno = ENOENT;
            return 0;
        }
    }
    return CopyOut(path, buffer, size);
}

} // namespace platform
