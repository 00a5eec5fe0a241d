/*
 * Loads the module under test from the program's folder and supplies the function table that the
 * module calls back into. Both objects are singletons built on first use. The table's entries are
 * static functions, so each finds its state through Get(), records its own name and then answers
 * from the fields a test has set. One mutex guards the records and the answers that are not
 * atomic. Reset puts the default answers back between tests.
 */
#include "tests/support/ScriptedHost.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/Files.h"
#include "platform/Module.h"

namespace testing_support {

// Gives an empty string when the path holds no separator; otherwise the separator is kept, so that
// callers can append a file name directly.
std::string ProgramFolder()
{
    char path[4096] = {};
    unsigned long length = platform::ModuleFileName(nullptr, path, sizeof(path));
    std::string folder(path, length);
    std::size_t cut = folder.find_last_of(platform::PathSeparator());
    return cut == std::string::npos ? std::string() : folder.substr(0, cut + 1);
}

Module& Module::Get()
{
    // When the constructor throws, the static stays uninitialised, so the next Get() tries the
    // load again.
    static Module module;
    return module;
}

Module::Module()
{
    m_Path = ProgramFolder() + platform::LibraryPrefix() + "VedaDiz3" + platform::LibrarySuffix();
    m_Library = platform::LoadLibraryPath(m_Path.c_str());
    if (!m_Library) throw std::runtime_error("cannot load " + m_Path);
    Init = reinterpret_cast<PFN_ZuzaInit>(platform::FindFunction(m_Library, "ZuzaInit"));
    Exit = reinterpret_cast<PFN_ZuzaExit>(platform::FindFunction(m_Library, "ZuzaExit"));
    Main = reinterpret_cast<PFN_ZuzaMain>(platform::FindFunction(m_Library, "ZuzaMain"));
    MainEx = reinterpret_cast<PFN_ZuzaMainEx>(platform::FindFunction(m_Library, "ZuzaMainEx"));
    DisconnectAll = reinterpret_cast<PFN_ZuzaDisconnectAllSessions>(
        platform::FindFunction(m_Library, "ZuzaDisconnectAllSessions"));
    // All five exports are required here, so tests can call the pointers without checking them.
    if (!Init || !Exit || !Main || !MainEx || !DisconnectAll) throw std::runtime_error("missing export");
}

ScriptedHost& ScriptedHost::Get()
{
    static ScriptedHost host;
    return host;
}

ScriptedHost::ScriptedHost()
{
    m_Table.ReportError = &ReportError;
    m_Table.GetTempDirectory = &GetTempDirectory;
    m_Table.GetConfiguration = &GetConfiguration;
    // Every reserved slot gets a working function, so a call to one shows up in Calls() as
    // "Reserved" instead of jumping through an unset pointer.
    for (auto& entry : m_Table.Reserved) entry = &Reserved;
    m_Table.CreateScanContext = &CreateScanContext;
    m_Table.ReleaseScanContext = &ReleaseScanContext;
    m_Table.Scan = &Scan;
    m_Table.NotifyRemoteSocket = &NotifyRemoteSocket;
    Reset();
}

namespace {

// A folder of the test program's own, as the module holds mail only in a
// folder of the user's alone; removed at the end when the module left it
// empty, as it must.
struct OwnTempFolder {
    // When no private folder can be made, path falls back to the system's temporary directory and
    // own stays false, so that the destructor does not try to remove that one.
    OwnTempFolder()
    {
        char temp[260] = {};
        platform::SystemTempDirectory(temp, sizeof(temp));
        std::string made;
        path = platform::MakeUniquePrivateDirectory(std::string(temp) + "scripted-host-", &made)
                   ? made + platform::PathSeparator()
                   : std::string(temp);
        own = path != temp;
    }
    ~OwnTempFolder()
    {
        // The substr drops the trailing separator that path carries.
        if (own) platform::RemoveEmptyDirectory(path.substr(0, path.size() - 1).c_str());
    }
    std::string path;
    bool own = false;
};

const std::string& DefaultTempDirectory()
{
    static OwnTempFolder folder;
    return folder.path;
}

} // namespace

void ScriptedHost::Reset()
{
    // Not to be called while holding Lock(): it is the same mutex, and std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> hold(m_Mutex);
    createContextFails = false;
    createContextThrows = false;
    configurationResult = 0;
    configuration = Pop3Configuration{10240, 15000, 0};
    tempDirectory = DefaultTempDirectory();
    scan = nullptr;
    errors.clear();
    notifications.clear();
    calls.clear();
    contextsCreated = 0;
    contextsReleased = 0;
    scans = 0;
}

std::vector<ErrorReport> ScriptedHost::Errors()
{
    std::lock_guard<std::mutex> hold(m_Mutex);
    return errors;
}

std::vector<std::string> ScriptedHost::Calls()
{
    std::lock_guard<std::mutex> hold(m_Mutex);
    return calls;
}

// Takes the mutex itself, so the table entries call it before they lock for their own work; the
// other way round would deadlock.
void ScriptedHost::Record(const char* name)
{
    std::lock_guard<std::mutex> hold(m_Mutex);
    calls.emplace_back(name);
}

void ScriptedHost::ReportError(std::int32_t protocolId, std::int32_t code)
{
    ScriptedHost& host = Get();
    host.Record("ReportError");
    std::lock_guard<std::mutex> hold(host.m_Mutex);
    host.errors.push_back({protocolId, code});
}

void ScriptedHost::GetTempDirectory(char* buffer, std::int32_t size)
{
    ScriptedHost& host = Get();
    host.Record("GetTempDirectory");
    std::lock_guard<std::mutex> hold(host.m_Mutex);
    // strncpy writes no terminator when the directory is cut short, hence the explicit one at the
    // end. The size must be at least 1.
    std::strncpy(buffer, host.tempDirectory.c_str(), static_cast<std::size_t>(size) - 1);
    buffer[size - 1] = '\0';
}

std::int32_t ScriptedHost::GetConfiguration(std::int32_t kind, std::int32_t reserved, void* record,
                                            std::uint64_t* size)
{
    ScriptedHost& host = Get();
    host.Record("GetConfiguration");
    // A request that differs in kind, reserved value or record size gets 87 and an untouched
    // record; a scripted non-zero result leaves the record untouched too.
    if (kind != 1 || reserved != 0 || !size || *size != sizeof(Pop3Configuration)) return 87;
    std::int32_t result = host.configurationResult;
    if (result == 0) {
        std::lock_guard<std::mutex> hold(host.m_Mutex);
        std::memcpy(record, &host.configuration, sizeof(Pop3Configuration));
    }
    return result;
}

void ScriptedHost::Reserved()
{
    Get().Record("Reserved");
}

void* ScriptedHost::CreateScanContext(std::int32_t protocolId)
{
    ScriptedHost& host = Get();
    host.Record("CreateScanContext");
    // The call is already recorded here, but contextsCreated rises only when a context is really
    // handed out.
    if (host.createContextThrows) throw std::bad_alloc();
    if (protocolId != kPop3ProtocolId || host.createContextFails) return nullptr;
    host.contextsCreated++;
    // The context is just the address of a member. ReleaseScanContext counts only that pointer, so
    // equal counters mean that each context came back.
    return &host.m_ContextTag;
}

void ScriptedHost::ReleaseScanContext(void* context)
{
    ScriptedHost& host = Get();
    host.Record("ReleaseScanContext");
    if (context == &host.m_ContextTag) host.contextsReleased++;
}

std::int32_t ScriptedHost::Scan(void* context, ScanRequest* request)
{
    ScriptedHost& host = Get();
    host.Record("Scan");
    host.scans++;
    std::function<std::int32_t(void*, ScanRequest*)> scan;
    {
        // The script is copied under the lock and called without it, so it may itself use
        // Errors(), Calls() or Reset(), and scans on several threads can overlap.
        std::lock_guard<std::mutex> hold(host.m_Mutex);
        scan = host.scan;
    }
    return scan ? scan(context, request) : 0;
}

void ScriptedHost::NotifyRemoteSocket(SOCKET socket, std::uint32_t cookie)
{
    ScriptedHost& host = Get();
    host.Record("NotifyRemoteSocket");
    std::lock_guard<std::mutex> hold(host.m_Mutex);
    host.notifications.push_back({socket, cookie});
}

ProxyConnectionInfo MakeConnectionInfo(std::uint32_t cookie)
{
    ProxyConnectionInfo info;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&info);
    // Byte i holds (i * 7 + 3) mod 256: 3, 10, 17 and so on, with byte 37 wrapping from 262 to 6.
    // As 7 is odd, no value repeats within 256 bytes, so a shifted copy shows. The cookie must be
    // set after this loop, which would overwrite it.
    for (std::size_t i = 0; i < sizeof(info); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    info.remoteSocketCookie = cookie;
    return info;
}

} // namespace testing_support
