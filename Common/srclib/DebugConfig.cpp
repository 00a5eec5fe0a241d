/*
 * Fills the debug log's settings record from an INI file and converts it to the UTF-16 record that
 * the trace library takes. ReadDebugConfig first stamps the time, session kind and module name,
 * then picks the INI section by whether the process runs as a service and reads the values, each
 * with a default. The service question is settled by the Windows version and then by the session
 * number or local-system membership, through functions looked up at run time. WidenDebugConfig
 * expects a record that is already filled.
 */
#include "Common/srclib/DebugConfig.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Common/srclib/Library.h"
#include "Common/srclib/RiVevo_IniFile.h"
#include "platform/OsVersion.h"
#include "platform/Text.h"
#include "platform/Threads.h"

namespace VaDadavu {

const char kInteractiveSection[] = "InteractiveSession";
const char kServiceSection[] = "ServiceSession";

namespace {

// Equals LogLevel::Error, so without a Level setting only error lines pass the mask: 256 & 256 is
// nonzero, while 1 (Warning) and 16 (Trace) give 0.
constexpr std::int32_t kDefaultLevel = 256;
const char kDefaultLogFolder[] = "c:\\temp\\";
const char kDefaultLogPrefix[] = "LUM_";
const char kDefaultLogFile[] = "DoDarar";
const char kDefaultLogExtension[] = "log";

// System functions that not every Windows version offers.
extern "C" {
typedef int (*PFN_ProcessIdToSessionId)(std::uint32_t processId, std::uint32_t* sessionId);
typedef int (*PFN_CreateWellKnownSid)(int type, void* domainSid, void* sid, std::uint32_t* size);
typedef int (*PFN_CheckTokenMembership)(void* token, void* sid, int* isMember);
}
constexpr int kWinLocalSystemSid = 22;
constexpr std::uint32_t kMaxSidSize = 68;

// The version is read once per process; an error in reading it stays.
struct OsVersionState {
    std::uint32_t error = 0;
    platform::OsVersionInfo basic{};
    platform::OsVersionInfoEx extended{};
};

const OsVersionState& OsVersion()
{
    // The static's initializer runs once even when threads race here. A failure whose system code
    // is 0 is stored as InvalidData, because the version tests take error == 0 as success.
    static const OsVersionState state = [] {
        OsVersionState s;
        s.basic.size = sizeof(s.basic);
        if (!platform::GetOsVersion(&s.basic)) {
            s.error = static_cast<std::uint32_t>(platform::LastErrorCode());
            if (s.error == 0) s.error = ErrorCode::InvalidData;
            return s;
        }
        s.extended.size = sizeof(s.extended);
        // A failure of this second query also sets error, so both version tests then answer false
        // although basic is filled.
        if (!platform::GetOsVersion(&s.extended)) {
            s.error = static_cast<std::uint32_t>(platform::LastErrorCode());
            if (s.error == 0) s.error = ErrorCode::InvalidData;
        }
        return s;
    }();
    return state;
}

bool IsWindows2000OrLater()
{
    const OsVersionState& v = OsVersion();
    // NT major version 5 begins with Windows 2000 and 6 with Vista; a version that could not be
    // read counts as older than both.
    return v.error == 0 && v.basic.platformId == platform::kPlatformWin32Nt && v.basic.majorVersion >= 5;
}

bool IsVistaOrLater()
{
    const OsVersionState& v = OsVersion();
    return v.error == 0 && v.basic.platformId == platform::kPlatformWin32Nt && v.basic.majorVersion >= 6;
}

void ReadSettings(Storage::Base& storage, NarrowDebugConfig& record)
{
    // A nonzero value becomes exactly 1, because DebugLog::Trace logs only when the byte equals 1:
    // Enable=5 in the file is stored as 1.
    record.Enable = storage.GetInteger("Enable", 0) != 0 ? 1 : 0;
    record.Level = static_cast<std::int32_t>(storage.GetInteger("Level", kDefaultLevel));
    record.LogProcess = storage.GetInteger("LogProcess", 0);
    record.LogUnitType = storage.GetInteger("LogUnitType", 0);
    CopyCut(record.LogFolder, sizeof(record.LogFolder), storage.GetString("LogFolder", kDefaultLogFolder).c_str());
    CopyCut(record.LogPrefix, sizeof(record.LogPrefix), storage.GetString("LogPrefix", kDefaultLogPrefix).c_str());
    // Every unit selector defaults to the same file name.
    CopyCut(record.LogFile, sizeof(record.LogFile), storage.GetString("LogFile", kDefaultLogFile).c_str());
    CopyCut(record.LogExtension, sizeof(record.LogExtension),
            storage.GetString("LogExtension", kDefaultLogExtension).c_str());
    record.Robust = storage.GetInteger("Robust", 0) != 0 ? 1 : 0;
    record.Debugger = storage.GetInteger("Debugger", 0) != 0 ? 1 : 0;
}

// UTF-16 copy of an 8-bit field, cut to count - 1 units without splitting a
// surrogate pair.
void Widen(char16_t* out, std::size_t count, const char* text)
{
    std::memset(out, 0, count * sizeof(char16_t));
    const std::size_t length = std::strlen(text);
    if (length == 0) return;
    // Room for one unit per byte plus the terminator; the length -1 makes the conversion run up to
    // the NUL. If it fails, the field stays zeroed, an empty string.
    std::vector<char16_t> units(length + 1, u'\0');
    const int written = platform::AnsiToUtf16(text, -1, units.data(), static_cast<int>(units.size()));
    if (written <= 0) return;
    std::size_t n = std::char_traits<char16_t>::length(units.data());
    if (n > count - 1) {
        n = count - 1;
        // With count 32 and 40 units, n becomes 31; if units[30] is a high surrogate, its partner
        // would be cut off, so n drops to 30. The memset above has already supplied the
        // terminator.
        if (units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF) --n;
    }
    std::memcpy(out, units.data(), n * sizeof(char16_t));
}

} // namespace

void CopyCut(char* field, std::size_t size, const char* text)
{
    if (size == 0) return;
    // Zeroing the whole field first terminates the text wherever the copy ends and leaves no old
    // bytes behind it. A null text therefore gives an empty field.
    std::memset(field, 0, size);
    if (text == nullptr) return;
    const std::size_t length = std::strlen(text);
    // With size 32 and a 40-byte text, n starts at 31 and byte 31 is the first one dropped. If it
    // is a trail byte, n moves down to the start of its character, which is then left out whole. A
    // text that fits has n == length and skips the loop.
    std::size_t n = length < size - 1 ? length : size - 1;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    // Step back over the rest of a character that the cut would split.
    while (n > 0 && n < length && platform::IsTrailByte(bytes, n)) --n;
    std::memcpy(field, text, n);
}

// UnitSelector is left as the caller set it. Time, ServiceSession and ModuleName are filled even
// when the result is false.
bool ReadDebugConfig(const Storage::Key& key, NarrowDebugConfig& record, const char* moduleName)
{
    platform::LocalTime(&record.Time);
    bool serviceSession = false;
    // When no decision can be made, serviceSession stays false and the interactive section is
    // read.
    IsServiceSession(serviceSession);
    record.ServiceSession = serviceSession ? 1 : 0;
    CopyCut(record.ModuleName, sizeof(record.ModuleName), moduleName);

    // Only INI files are built; registry kinds (0 and 4) have no storage here.
    if (key.Kind() != Storage::KeyKind::IniFile) return false;
    Storage::IniFile* storage = new (std::nothrow) Storage::IniFile;
    if (storage == nullptr) return false;

    // Preset before the try because opening or reading may throw: logging then stays off at level
    // 256 unless those values were already read, and the function still returns true.
    record.Enable = 0;
    record.Level = kDefaultLevel;
    try {
        storage->Open(key, serviceSession ? kServiceSection : kInteractiveSection);
        ReadSettings(*storage, record);
        storage->Close(nullptr);
    } catch (Storage::Exception* e) {
        // What was read so far stays; the rest keeps its preset.
        delete e;
    }
    delete storage;
    return true;
}

void WidenDebugConfig(const NarrowDebugConfig& narrow, WideDebugConfig& wide)
{
    wide.ServiceSession = narrow.ServiceSession;
    wide.Robust = narrow.Robust;
    wide.Debugger = narrow.Debugger;
    wide.Enable = narrow.Enable;
    wide.Time = narrow.Time;
    wide.LogProcess = narrow.LogProcess;
    wide.LogUnitType = narrow.LogUnitType;
    wide.UnitSelector = narrow.UnitSelector;
    wide.Level = narrow.Level;
    // The counts must match the array sizes in WideDebugConfig, since Widen clears that many units
    // and cannot see the real size.
    Widen(wide.ModuleName, 32, narrow.ModuleName);
    Widen(wide.LogFolder, 260, narrow.LogFolder);
    Widen(wide.LogPrefix, 256, narrow.LogPrefix);
    Widen(wide.LogFile, 256, narrow.LogFile);
    Widen(wide.LogExtension, 256, narrow.LogExtension);
}

bool QuerySessionId(std::uint32_t& sessionId)
{
    // Early failures leave this value, so that they cannot be mistaken for session 0.
    sessionId = 0xFFFFFFFFu;
    if (!IsWindows2000OrLater()) return false;
    Library::Base kernel;
    PFN_ProcessIdToSessionId query = nullptr;
    if (!kernel.Load("kernel32.dll") || !kernel.GetFunction(&query, "ProcessIdToSessionId", nullptr) ||
        query == nullptr)
        return false;
    // The library object must outlive this call, because its destructor releases the library that
    // query points into.
    return query(static_cast<std::uint32_t>(platform::CurrentProcessId()), &sessionId) != 0;
}

bool IsLocalSystemMember(bool& member)
{
    member = false;
    if (!IsWindows2000OrLater()) return false;
    Library::Base advapi;
    PFN_CreateWellKnownSid createSid = nullptr;
    PFN_CheckTokenMembership checkMembership = nullptr;
    if (!advapi.Load("advapi32.dll") || !advapi.GetFunction(&createSid, "CreateWellKnownSid", nullptr) ||
        !advapi.GetFunction(&checkMembership, "CheckTokenMembership", nullptr) || createSid == nullptr ||
        checkMembership == nullptr)
        return false;

    unsigned char* sid = new (std::nothrow) unsigned char[kMaxSidSize];
    if (sid == nullptr) return false;
    std::uint32_t sidSize = kMaxSidSize;
    int isMember = 0;
    // The SID must be built before it can be checked, and || stops at the first failure. sidSize
    // passes in the buffer's capacity; the null token selects the calling thread's own identity.
    if (createSid(kWinLocalSystemSid, nullptr, sid, &sidSize) == 0 || checkMembership(nullptr, sid, &isMember) == 0) {
        delete[] sid;
        return false;
    }
    delete[] sid;
    member = isMember == 1;
    return true;
}

bool IsServiceSession(bool& serviceSession)
{
    serviceSession = false;
    if (!IsWindows2000OrLater()) return false;
    // From Vista on, session 0 is reserved for services, so the session number decides. On earlier
    // versions a logged-on user can share session 0, so local-system membership is used instead.
    if (IsVistaOrLater()) {
        std::uint32_t sessionId = 0;
        if (!QuerySessionId(sessionId)) return false;
        serviceSession = sessionId == 0;
        return true;
    }
    bool member = false;
    if (!IsLocalSystemMember(member)) return false;
    serviceSession = member;
    return true;
}

} // namespace VaDadavu
