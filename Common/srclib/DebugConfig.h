// The debug log's configuration: the narrow record read from the
// configuration store (and filled by the trace library on request) and the
// wide record handed to the trace library when it starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Clock.h"

namespace VaDadavu {

namespace Storage {
class Key;
}

// Little-endian, 1096 bytes.
struct NarrowDebugConfig {
    std::uint8_t ServiceSession;
    std::uint8_t Robust;
    std::uint8_t Debugger;
    std::uint8_t Enable;
    platform::SystemTime Time;
    std::uint32_t LogProcess;
    std::uint32_t LogUnitType;
    std::int32_t UnitSelector;
    std::int32_t Level;
    char ModuleName[32];
    char LogFolder[260];
    char LogPrefix[256];
    char LogFile[256];
    char LogExtension[256];
};

// Little-endian, 2156 bytes; the strings as UTF-16.
struct WideDebugConfig {
    std::uint8_t ServiceSession;
    std::uint8_t Robust;
    std::uint8_t Debugger;
    std::uint8_t Enable;
    platform::SystemTime Time;
    std::uint32_t LogProcess;
    std::uint32_t LogUnitType;
    std::int32_t UnitSelector;
    std::int32_t Level;
    char16_t ModuleName[32];
    char16_t LogFolder[260];
    char16_t LogPrefix[256];
    char16_t LogFile[256];
    char16_t LogExtension[256];
};

static_assert(sizeof(NarrowDebugConfig) == 1096, "narrow record size");
static_assert(offsetof(NarrowDebugConfig, Enable) == 3, "narrow Enable");
static_assert(offsetof(NarrowDebugConfig, Time) == 4, "narrow time");
static_assert(offsetof(NarrowDebugConfig, LogProcess) == 20, "narrow LogProcess");
static_assert(offsetof(NarrowDebugConfig, LogUnitType) == 24, "narrow LogUnitType");
static_assert(offsetof(NarrowDebugConfig, UnitSelector) == 28, "narrow unit selector");
static_assert(offsetof(NarrowDebugConfig, Level) == 32, "narrow Level");
static_assert(offsetof(NarrowDebugConfig, ModuleName) == 36, "narrow module name");
static_assert(offsetof(NarrowDebugConfig, LogFolder) == 68, "narrow LogFolder");
static_assert(offsetof(NarrowDebugConfig, LogPrefix) == 328, "narrow LogPrefix");
static_assert(offsetof(NarrowDebugConfig, LogFile) == 584, "narrow LogFile");
static_assert(offsetof(NarrowDebugConfig, LogExtension) == 840, "narrow LogExtension");

static_assert(sizeof(WideDebugConfig) == 2156, "wide record size");
static_assert(offsetof(WideDebugConfig, Level) == 32, "wide Level");
static_assert(offsetof(WideDebugConfig, ModuleName) == 36, "wide module name");
static_assert(offsetof(WideDebugConfig, LogFolder) == 100, "wide LogFolder");
static_assert(offsetof(WideDebugConfig, LogPrefix) == 620, "wide LogPrefix");
static_assert(offsetof(WideDebugConfig, LogFile) == 1132, "wide LogFile");
static_assert(offsetof(WideDebugConfig, LogExtension) == 1644, "wide LogExtension");

// Section names of the configuration.
extern const char kInteractiveSection[];
extern const char kServiceSection[];

// Reads the ten settings into a record that the caller zeroed and whose unit
// selector it set; the module name goes into the record as well. False for a
// key of a kind that names no usable storage.
bool ReadDebugConfig(const Storage::Key& key, NarrowDebugConfig& record, const char* moduleName);

// Builds the wide record from the narrow one.
void WidenDebugConfig(const NarrowDebugConfig& narrow, WideDebugConfig& wide);

// Copies text into a field of size bytes: cut to size - 1 bytes without
// splitting a multibyte character, always NUL-terminated.
void CopyCut(char* field, std::size_t size, const char* text);

// Whether the process runs as a service. False when no decision could be
// made; serviceSession is then false as well.
bool IsServiceSession(bool& serviceSession);
// The session of the current process, bound at run time.
bool QuerySessionId(std::uint32_t& sessionId);
// Whether the calling thread's token belongs to the local-system account,
// bound at run time.
bool IsLocalSystemMember(bool& member);

} // namespace VaDadavu
