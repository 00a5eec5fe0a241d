// The trace library: keeps the configuration that the module starts it
// with, answers it back in the narrow layout, and appends every line it is
// handed, as UTF-8, to <LogFolder><LogPrefix><LogFile>[_<pid>].<LogExtension>.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "Common/srclib/DebugConfig.h"
#include "Common/srclib/Library.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/WideText.h"

namespace {

using VaDadavu::NarrowDebugConfig;
using VaDadavu::WideDebugConfig;

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kFailed = 1;

struct TraceState {
    NarrowDebugConfig config;
    std::FILE* file = nullptr;
    bool refusalTold = false; // the log folder was refused, and said so
};

// One lock for the whole library: a line is written whole and flushed before
// the next one starts, whichever handle and thread it comes from.
std::mutex g_lock;

// Fills a fixed field of a configuration. The field is zeroed first, so the text is terminated and
// the rest is clear, and a failed conversion leaves it empty.
void Narrow(char* field, std::size_t size, const char16_t* text)
{
    std::memset(field, 0, size);
    std::vector<char> bytes(4 * 260 + 1, '\0');
    if (platform::Utf16ToAnsi(text, bytes.data(), static_cast<int>(bytes.size())) <= 0) return;
    const std::size_t length = std::strlen(bytes.data());
    // Only a text too long for the field is cut, and then the cut moves back to the start of a
    // character. With UTF-8, a field of 4 and the bytes 61 62 C3 A9, n starts at 3, the byte there
    // is a trail byte, and n drops to 2: "ab" is stored and no half character.
    std::size_t n = length < size - 1 ? length : size - 1;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    while (n > 0 && n < length && platform::IsTrailByte(raw, n)) --n;
    std::memcpy(field, bytes.data(), n);
}

// Clears the whole structure before copying, so padding and unused text bytes are zero as well
// when ZuZavGetDebugConfig hands it out.
void NarrowConfig(const WideDebugConfig& wide, NarrowDebugConfig& narrow)
{
    std::memset(&narrow, 0, sizeof(narrow));
    narrow.ServiceSession = wide.ServiceSession;
    narrow.Robust = wide.Robust;
    narrow.Debugger = wide.Debugger;
    narrow.Enable = wide.Enable;
    narrow.Time = wide.Time;
    narrow.LogProcess = wide.LogProcess;
    narrow.LogUnitType = wide.LogUnitType;
    narrow.UnitSelector = wide.UnitSelector;
    narrow.Level = wide.Level;
    Narrow(narrow.ModuleName, sizeof(narrow.ModuleName), wide.ModuleName);
    Narrow(narrow.LogFolder, sizeof(narrow.LogFolder), wide.LogFolder);
    Narrow(narrow.LogPrefix, sizeof(narrow.LogPrefix), wide.LogPrefix);
    Narrow(narrow.LogFile, sizeof(narrow.LogFile), wide.LogFile);
    Narrow(narrow.LogExtension, sizeof(narrow.LogExtension), wide.LogExtension);
}

// Creates the missing levels of an absolute folder that ends in a separator;
// a folder whose root does not exist is left alone.
bool EnsureFolder(const std::string& folder)
{
    if (platform::PathExists(folder.c_str())) return true;
    const char separator = platform::PathSeparator();
    // The root runs up to and including the first separator, such as "C:\" or "/".
    const std::string::size_type root = folder.find(separator);
    if (root == std::string::npos || !platform::PathExists(folder.substr(0, root + 1).c_str())) return false;
    // Tries each level from the top down: "/logs/app/" gives "/logs/" and then "/logs/app/". The
    // last level is reached only because the folder ends in a separator.
    for (std::string::size_type i = folder.find(separator, root + 1); i != std::string::npos;
         i = folder.find(separator, i + 1))
        platform::MakeDirectory(folder.substr(0, i + 1).c_str());
    // The results of MakeDirectory are ignored, as upper levels may exist already. Whether the
    // folder is there in the end is what counts.
    return platform::PathExists(folder.c_str());
}

// With folder "/logs", prefix "a", file "b", extension "log" and process 42 the result is
// "/logs/ab_42.log". The process part appears only when LogProcess is exactly 1, and the dot is
// added even before an empty extension.
std::string LogPath(const NarrowDebugConfig& config)
{
    std::string folder = config.LogFolder;
    if (!folder.empty() && folder.back() != platform::PathSeparator()) folder += platform::PathSeparator();
    std::string path = folder + config.LogPrefix + config.LogFile;
    if (config.LogProcess == 1) {
        char id[32];
        std::snprintf(id, sizeof(id), "_%lu", platform::CurrentProcessId());
        path += id;
    }
    path += ".";
    path += config.LogExtension;
    return path;
}

bool OpenLog(TraceState& state)
{
    if (state.file) return true;
    std::string folder = state.config.LogFolder;
    if (folder.empty()) return false;
    if (folder.back() != platform::PathSeparator()) folder += platform::PathSeparator();
    if (!EnsureFolder(folder)) return false;
    // Another user who may put names there could make the log write into
    // a file of theirs choosing.
    if (platform::OthersMayWriteIn(folder.c_str())) {
        if (!state.refusalTold)
            std::fprintf(stderr, "RiZizOru: other users can write in the log folder %s: nothing is logged there\n",
                         folder.c_str());
        state.refusalTold = true;
        return false;
    }
    state.file = platform::OpenLogForAppend(LogPath(state.config).c_str());
    return state.file != nullptr;
}

// May be called with no file open. Resetting the pointer is what makes OpenLog open the file
// again.
void CloseLog(TraceState& state)
{
    if (state.file) std::fclose(state.file);
    state.file = nullptr;
}

// A handle is the address of its TraceState, and 0 becomes null. Any other value has to come from
// ZuZavInitialize and must not have been uninitialized yet.
TraceState* FromHandle(std::uint64_t handle)
{
    return reinterpret_cast<TraceState*>(static_cast<std::uintptr_t>(handle));
}

} // namespace

extern "C" {

// Creates no file, so a bad folder shows up only with the first traced line. The handle is written
// only on success, and the caller gives it back through ZuZavUninitialize.
ZUZAV_EXPORT std::int32_t ZuZavInitialize(std::uint64_t* handle, const WideDebugConfig* config)
{
    if (handle == nullptr || config == nullptr) return kFailed;
    TraceState* state = new (std::nothrow) TraceState;
    if (state == nullptr) return kFailed;
    NarrowConfig(*config, state->config);
    *handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(state));
    return kOk;
}

ZUZAV_EXPORT std::int32_t ZuZavUninitialize(std::uint64_t handle)
{
    TraceState* state = FromHandle(handle);
    if (state == nullptr) return kFailed;
    {
        // Waits for a line being written before the file is closed. The state is deleted after the
        // lock is gone, so no other call may still be using this handle.
        std::lock_guard<std::mutex> hold(g_lock);
        CloseLog(*state);
    }
    delete state;
    return kOk;
}

ZUZAV_EXPORT std::int32_t ZuZavTrace(std::uint64_t handle, const void* /*localTime*/, const char16_t* line)
{
    TraceState* state = FromHandle(handle);
    if (state == nullptr || line == nullptr) return kFailed;
    std::size_t units = 0;
    while (line[units] != 0) ++units;
    // A UTF-16 unit needs at most 3 bytes in UTF-8, and a surrogate pair needs 4 for its two
    // units, so three per unit plus the NUL is enough. Converting before the lock is taken keeps
    // other threads from waiting for it.
    std::vector<char> text(units * 3 + 1, '\0');
    const int bytes = platform::Utf16ToUtf8(line, text.data(), static_cast<int>(text.size()));
    if (bytes <= 0) return kFailed;

    std::lock_guard<std::mutex> hold(g_lock);
    if (!OpenLog(*state)) return kFailed;
    // The byte count includes the NUL, which must not reach the file: "ab" converts to 3 bytes and
    // 2 are written. No line end is added, so the caller supplies it.
    const std::size_t length = static_cast<std::size_t>(bytes - 1);
    if (std::fwrite(text.data(), 1, length, state->file) != length || std::fflush(state->file) != 0) {
        // Start afresh with the next line.
        CloseLog(*state);
        return kFailed;
    }
    return kOk;
}

ZUZAV_EXPORT std::int32_t ZuZavSetDebugConfig(std::uint64_t handle, const NarrowDebugConfig* config)
{
    TraceState* state = FromHandle(handle);
    if (state == nullptr || config == nullptr) return kFailed;
    // Holding the lock across the copy and the close keeps a line from being written with a
    // half-replaced configuration or to a file being closed.
    std::lock_guard<std::mutex> hold(g_lock);
    state->config = *config;
    // The file name may have changed: the next line opens it anew.
    CloseLog(*state);
    return kOk;
}

ZUZAV_EXPORT std::int32_t ZuZavGetDebugConfig(std::uint64_t handle, NarrowDebugConfig* config)
{
    TraceState* state = FromHandle(handle);
    if (state == nullptr || config == nullptr) return kFailed;
    std::lock_guard<std::mutex> hold(g_lock);
    *config = state->config;
    return kOk;
}

} // extern "C"

namespace VaDadavu {
namespace Library {
// These checks tie each exported function to the pointer type declared for it in the shared
// header. Changing a signature on one side only stops the build instead of failing at the call.
static_assert(std::is_same<decltype(&ZuZavInitialize), PFN_ZuZavInitialize>::value, "ZuZavInitialize");
static_assert(std::is_same<decltype(&ZuZavUninitialize), PFN_ZuZavUninitialize>::value, "ZuZavUninitialize");
static_assert(std::is_same<decltype(&ZuZavTrace), PFN_ZuZavTrace>::value, "ZuZavTrace");
static_assert(std::is_same<decltype(&ZuZavSetDebugConfig), PFN_ZuZavSetDebugConfig>::value, "ZuZavSetDebugConfig");
static_assert(std::is_same<decltype(&ZuZavGetDebugConfig), PFN_ZuZavGetDebugConfig>::value, "ZuZavGetDebugConfig");
} // namespace Library
} // namespace VaDadavu
