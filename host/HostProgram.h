// dodarar: the program that stands in for the proxy host. It listens for mail
// clients and hands every accepted connection to the module on a thread of
// its own, with the server's address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/HostServices.h"
#include "lib/HostInterface.h"
#include "platform/DynamicLibrary.h"
#include "platform/Files.h"
#include "platform/Sockets.h"
#include "platform/Threads.h"

namespace host {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1; // the module, the listener or the server address
constexpr int kExitUsage = 2;   // the command line
constexpr int kExitForced = 130; // a second Ctrl-C: quit at once, as the shell reports SIGINT

// What the client of a connection that cannot be served hears before the close.
constexpr const char* kRefusalBusy = "-ERR dodarar: too many connections, try again later\r\n";
constexpr const char* kRefusalStopping = "-ERR dodarar: stopping\r\n";
constexpr const char* kRefusalNotTaken = "-ERR dodarar: cannot serve this connection\r\n";

// The folder of its own that dodarar holds messages in without --temp-dir,
// under the system's temporary folder.
std::string PrivateFolderName();
// Whether a file name is one of the module's message files ("tpx*.tmp").
bool IsMessageFileName(const std::string& name);

// GetTempFileNameA wants room for 14 characters after the folder.
constexpr std::size_t kMaxTempDirectoryLength = 245;

struct ProgramOptions {
    std::string listenHost;
    int listenPort = -1;
    std::string serverHost;
    int serverPort = -1;
    std::string modulePath; // empty: the module next to the executable
    int backlog = 0;        // pending connections the listener queues; 0: the system's largest
    HostSettings settings;  // an empty tempDirectory: a folder of dodarar's own
    std::string privateFolderParent; // where that folder goes; empty: the system's temporary folder
};

enum class ParseStatus { Run, Help, Error };

// The arguments after the program name. On Error, *error says what is wrong.
ParseStatus ParseCommandLine(const std::vector<std::string>& arguments, ProgramOptions* options, std::string* error);
std::string UsageText();

// "HOST:PORT" or "[IPv6]:PORT"; the port must be a number from 0 to 65535.
bool SplitHostPort(const std::string& text, std::string* host, int* port);

// The module file beside the running executable.
std::string DefaultModulePath();

class HostProgram final : private ScanObserver {
public:
    explicit HostProgram(ProgramOptions options, LineSink messages = StandardErrorSink());
    // Shuts down whatever Start set up and Serve did not.
    ~HostProgram();
    HostProgram(const HostProgram&) = delete;
    HostProgram& operator=(const HostProgram&) = delete;

    // Loads the module, resolves its exports, gives it the function table
    // and opens the listener. False with *error set; nothing stays open.
    bool Start(std::string* error);
    // The port the listener is bound to (useful with port 0).
    int ListenPort() const { return m_listenPort; }

    // Accepts and serves until RequestStop or externalStop() says so, then
    // breaks every connection, lets the module exit and waits for the
    // connection threads. Returns the exit code. The wait for clients ends
    // at once when StopWake() is signalled, else it looks at externalStop()
    // every few seconds: whatever sets it signals the wake too.
    int Serve(const std::function<bool()>& externalStop = {});
    // From any thread.
    void RequestStop()
    {
        m_stopRequested.store(true);
        m_stopWake.Signal();
    }
    platform::SocketWake* StopWake() { return &m_stopWake; }

    HostServices& Services() { return m_services; }
    int ConnectionsAccepted() const { return m_accepted.load(); }
    int ConnectionsRunning() const { return m_running.load(); }
    int ConnectionsRefused() const { return m_refused.load(); }
    int MessagesScanned() const { return m_messagesScanned.load(); }
    std::uint64_t BytesScanned() const { return m_bytes.load(); }
    int ScanErrors() const { return m_scanErrors.load(); }
    // How many connections the descriptor limit leaves room for; 0: no limit.
    unsigned long ConnectionCapacity() const { return m_capacity; }
    int Backlog() const { return m_backlog; }

    // For a quit that cannot wait: removes the message files the scans have
    // named and, in dodarar's own folder, every "tpx*.tmp". Returns how many
    // went. From any thread, while connections still run.
    int RemoveHeldFiles();
    // The one line of totals said on the way out.
    std::string SummaryLine();

private:
    struct Connection {
        // Started with the small stack of a session: thousands may be open.
        platform::ScopedHandle thread;
        std::atomic<bool> finished{false};
        // What the thread is started with.
        HostProgram* program = nullptr;
        SOCKET client = INVALID_SOCKET;
        int serial = 0;
    };
    // What one connection has seen; touched by its own thread only.
    struct ConnectionRecord {
        int serial = 0;
        std::string client;
        std::uint64_t startedMs = 0;
        int messages = 0;
        std::uint64_t bytes = 0;
        int detections = 0;
        int scanErrors = 0;
        std::vector<std::string> files;
    };

    bool PrepareTempFolder(std::string* error);
    int RemoveStaleFiles(const std::string& folder);
    void RemoveFreshFolder();
    void RefuseOnSpareDescriptor();
    bool Refuse(SOCKET client, const char* answer);
    void ScanStarted(const std::string& path) override;
    void ScanFinished(const ScanNote& note) override;
    void Forget(const ConnectionRecord& record);

    bool LoadModule(std::string* error);
    void UnloadModule();
    void StartConnection(SOCKET client);
    void ServeConnection(SOCKET client, int serial, Connection* connection);
    static unsigned RunConnection(void* connection);
    void ReapFinished(bool all);
    bool AllConnectionsFinished();
    void Shutdown();
    void Say(const std::string& line);

    ProgramOptions m_options;
    LineSink m_messages;
    HostServices m_services;

    platform::LibraryHandle m_library = nullptr;
    PFN_ZuzaInit m_zuzaInit = nullptr;
    PFN_ZuzaExit m_zuzaExit = nullptr;
    PFN_ZuzaMain m_zuzaMain = nullptr;
    PFN_ZuzaMainEx m_zuzaMainEx = nullptr;
    PFN_ZuzaDisconnectAllSessions m_zuzaDisconnectAll = nullptr;
    bool m_moduleInitialised = false;

    platform::SocketAddress m_serverAddress;
    platform::ScopedSocket m_listener;
    int m_listenPort = -1;
    int m_backlog = 0;
    unsigned long m_capacity = 0;
    // Kept for the moment there is no other: it lets a refused client hear why.
    platform::ScopedSocket m_spare;
    std::uint64_t m_lastShortageReportMs = 0;
    int m_shortages = 0;

    bool m_privateFolder = false; // the folder is dodarar's own (no --temp-dir)
    std::string m_freshFolder;    // made for this run alone, removed at the end when empty
    platform::FileLock m_folderLock;

    std::mutex m_heldLock;
    std::multiset<std::string> m_heldFiles; // named by scans of connections still running

    std::atomic<bool> m_stopRequested{false};
    // Ends the accept loop's wait, so that it need not wake to look for a stop.
    platform::SocketWake m_stopWake;
    std::mutex m_connectionsLock;
    bool m_stopping = false; // under m_connectionsLock: no new connection enters the module
    std::list<Connection> m_connections;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_running{0};
    std::atomic<int> m_refused{0};
    std::atomic<int> m_messagesScanned{0};
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<int> m_scanErrors{0};
};

// The whole program: parses the command line, serves until Ctrl-C (or
// SIGTERM), returns the exit code.
int RunDodarar(int argc, char** argv);

} // namespace host
