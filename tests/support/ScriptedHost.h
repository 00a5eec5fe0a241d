// A host for tests: the module loaded through its exports, exactly as a host
// loads it, and a function table that records every call and answers as the
// test scripts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/HostInterface.h"
#include "platform/DynamicLibrary.h"

namespace testing_support {

// The module under test, loaded from the folder of the test program.
class Module {
public:
    static Module& Get();

    PFN_ZuzaInit Init = nullptr;
    PFN_ZuzaExit Exit = nullptr;
    PFN_ZuzaMain Main = nullptr;
    PFN_ZuzaMainEx MainEx = nullptr;
    PFN_ZuzaDisconnectAllSessions DisconnectAll = nullptr;

    std::string Path() const { return m_Path; }

private:
    Module();
    platform::LibraryHandle m_Library = nullptr;
    std::string m_Path;
};

// The folder of the running test program, ending in a separator.
std::string ProgramFolder();

struct ErrorReport {
    std::int32_t protocolId;
    std::int32_t code;
};

struct Notification {
    SOCKET socket;
    std::uint32_t cookie;
};

// What the scripted table records and how it answers. One per process: the
// module keeps the table for its whole life.
class ScriptedHost {
public:
    static ScriptedHost& Get();
    HostFunctionTable* Table() { return &m_Table; }

    // Back to the default answers, records emptied.
    void Reset();

    // Answers.
    std::atomic<bool> createContextFails{false};
    // The scan-context entry throws std::bad_alloc, as a host's C++ may.
    std::atomic<bool> createContextThrows{false};
    std::atomic<std::int32_t> configurationResult{0};
    Pop3Configuration configuration{10240, 15000, 0};
    std::string tempDirectory;
    // Called for the scan entry; the default leaves the file alone.
    std::function<std::int32_t(void* context, ScanRequest* request)> scan;

    // Records (guarded by Lock()).
    std::mutex& Lock() { return m_Mutex; }
    std::vector<ErrorReport> errors;
    std::vector<Notification> notifications;
    std::vector<std::string> calls; // names of the entries in call order
    std::atomic<int> contextsCreated{0};
    std::atomic<int> contextsReleased{0};
    std::atomic<int> scans{0};

    std::vector<ErrorReport> Errors();
    std::vector<std::string> Calls();

private:
    ScriptedHost();
    void Record(const char* name);

    static void ReportError(std::int32_t protocolId, std::int32_t code);
    static void GetTempDirectory(char* buffer, std::int32_t size);
    static std::int32_t GetConfiguration(std::int32_t kind, std::int32_t reserved, void* record,
                                         std::uint64_t* size);
    static void Reserved();
    static void* CreateScanContext(std::int32_t protocolId);
    static void ReleaseScanContext(void* context);
    static std::int32_t Scan(void* context, ScanRequest* request);
    static void NotifyRemoteSocket(SOCKET socket, std::uint32_t cookie);

    HostFunctionTable m_Table;
    std::mutex m_Mutex;
    int m_ContextTag = 0;
};

// A connection record with a recognisable pattern and the given value at
// offset 164.
ProxyConnectionInfo MakeConnectionInfo(std::uint32_t cookie = 0xC0FFEE01u);

} // namespace testing_support
