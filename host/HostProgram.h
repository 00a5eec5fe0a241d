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
#include "host/Limits.h"
#include "host/Report.h"
#include "host/ServerTls.h"
#include "lib/HostInterface.h"
#include "platform/DynamicLibrary.h"
#include "platform/Files.h"
#include "platform/Sockets.h"
#include "platform/Tls.h"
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
constexpr const char* kRefusalUnreachable = "-ERR dodarar: cannot reach the server\r\n";
constexpr const char* kRefusalPerClient = "-ERR dodarar: too many connections from your address, try again later\r\n";

// Where the system sets no limit on open descriptors (Windows), the
// connections served at once unless --max-connections says otherwise.
constexpr unsigned long kConnectionsWithoutLimit = 1024;

// The folder of its own that dodarar holds messages in without --temp-dir,
// under the system's temporary folder.
std::string PrivateFolderName();
// Whether a file name is one of the module's message files ("tpx*.tmp").
bool IsMessageFileName(const std::string& name);

// GetTempFileNameA wants room for 14 characters after the folder.
constexpr std::size_t kMaxTempDirectoryLength = 245;
// A kept message's name takes up to about 100 characters more.
constexpr std::size_t kMaxQuarantineLength = 150;
// Why a folder named for mail (--temp-dir, --quarantine) cannot hold it:
// missing, open to others or not the user's alone. Empty when it can.
std::string MailFolderProblem(const std::string& folder);

struct ProgramOptions {
    std::string listenHost;
    int listenPort = -1;
    std::string serverHost;
    int serverPort = -1;
    std::string modulePath; // empty: the module next to the executable
    int backlog = 0;        // pending connections the listener queues; 0: the system's largest
    HostSettings settings;  // an empty tempDirectory: a folder of dodarar's own
    std::string privateFolderParent; // where that folder goes; empty: the system's temporary folder
    unsigned maxPerClient = 32;            // connections at once from one client address; 0: no cap
    std::uint32_t idleTimeoutMs = 600000;  // a session that moves nothing this long is closed; 0: never
    unsigned long maxConnections = 0;      // 0: as many as the descriptors leave room for
    std::string user;                // run as this user once the listener is bound; empty: stay
    ServerTlsSettings serverTls;
    ServerTlsTimings tlsTimings;
};

enum class ParseStatus { Run, Help, Error };

// The arguments after the program name. On Error, *error says what is wrong.
ParseStatus ParseCommandLine(const std::vector<std::string>& arguments, ProgramOptions* options, std::string* error);
std::string UsageText();
// Every long option ("--listen", ...); a configuration file takes each of
// them too, as "listen = VALUE".
std::vector<std::string> LongOptionNames();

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
    int IdleConnectionsClosed() const { return m_idleClosed.load(); }
    int MessagesScanned() const { return m_messagesScanned.load(); }
    std::uint64_t BytesScanned() const { return m_bytes.load(); }
    int ScanErrors() const { return m_scanErrors.load(); }
    // How many connections are served at once: what the descriptor limit
    // leaves room for, or kConnectionsWithoutLimit, or --max-connections.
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
        std::string peer;    // "ADDR:PORT"
        std::string address; // what the per-client count goes by
        // The idle time-out's own handle to the client's socket: the module
        // closes its own, and a handle number is soon given to another.
        platform::ScopedSocket watch;
        IdleWatch idle;           // under m_connectionsLock
        bool idleClosed = false;  // under m_connectionsLock
        std::atomic<int> scansOpen{0};
        // Ends the connection's own waits before the module has it; under
        // m_connectionsLock, null once the module runs it.
        platform::SocketWake* wake = nullptr;
        // Its place in m_connections, so that it moves to m_finished
        // without a walk of the list; set under m_connectionsLock.
        std::list<Connection>::iterator self;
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
        bool withheld = false;               // a scan took the message away
        std::vector<std::int32_t> errorCodes; // error reports made on this connection
        std::vector<std::string> files;
        Connection* connection = nullptr;
    };
    // How far dodarar got with the server and the client's first bytes
    // before the module takes the connection.
    enum class Opening { Ready, Unreachable, ClientLeft, ClientSpokeTls, Stopped };

    bool PrepareTempFolder(std::string* error);
    int RemoveStaleFiles(const std::string& folder);
    void RemoveFreshFolder();
    void RefuseOnSpareDescriptor();
    bool Refuse(SOCKET client, const char* answer);
    void ScanStarted(const std::string& path) override;
    void ScanFinished(const ScanNote& note) override;
    void ErrorReported(std::int32_t code) override;
    Opening ConnectServer(SOCKET client, const platform::SocketWake& wake, platform::ScopedSocket* server,
                          std::string* why);
    Opening AwaitFirstBytes(SOCKET client, SOCKET server, const platform::SocketWake& wake);
    ConnectionEnd EndOf(const ConnectionRecord& record, std::string* detail);
    void SayScanner();
    void Forget(const ConnectionRecord& record);
    void LeaveClientCount(const Connection& connection);
    void MarkFinished(Connection* connection);

    bool LoadModule(std::string* error);
    void UnloadModule();
    void StartConnection(SOCKET client);
    bool WatchForIdleness(SOCKET client, Connection* connection);
    void CloseIdleConnections();
    void ServeConnection(SOCKET client, int serial, Connection* connection);
    // Over TLS: dodarar opens the server's connection, the module gets one
    // end of a socket pair. The result is ZuzaMainEx's, or -1 with the
    // client refused (*refusal says why).
    std::int32_t ServeOverTls(SOCKET client, const std::string& name, const ProxyConnectionInfo& info,
                              std::string* refusal);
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
    platform::TlsTrust m_tlsTrust;
    std::string m_tlsName; // the name the server's certificate must carry
    platform::ScopedSocket m_listener;
    int m_listenPort = -1;
    int m_backlog = 0;
    unsigned long m_capacity = 0;
    // Kept for the moment there is no other: it lets a refused client hear why.
    platform::ScopedSocket m_spare;
    std::uint64_t m_lastShortageReportMs = 0;
    int m_shortages = 0;
    ClientCounts m_clientCounts; // under m_connectionsLock
    BiteReport m_perClientReport{kBiteReportMs};
    bool m_idleWatched = false;        // a connection has been watched for idleness
    bool m_idleUncountedSaid = false;  // that the system counts no bytes has been said
    std::uint64_t m_nextIdleSweepMs = 0;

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
    std::list<Connection> m_connections; // the connections whose thread still serves them
    std::list<Connection> m_finished;    // those whose thread is done, to be joined
    // Under m_connectionsLock: the waits of TLS set-ups under way, which a
    // stop ends (each connection's own: on Windows a wake keeps the events
    // of the sockets it waits on).
    std::set<platform::SocketWake*> m_setupWakes;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_running{0};
    std::atomic<int> m_refused{0};
    std::atomic<int> m_idleClosed{0};
    std::atomic<int> m_messagesScanned{0};
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<int> m_scanErrors{0};
};

// The whole program: parses the command line, serves until Ctrl-C (or
// SIGTERM), returns the exit code.
int RunDodarar(int argc, char** argv);

} // namespace host
