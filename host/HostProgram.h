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
#include <string>
#include <thread>
#include <vector>

#include "host/HostServices.h"
#include "lib/HostInterface.h"
#include "platform/DynamicLibrary.h"
#include "platform/Sockets.h"

namespace host {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1; // the module, the listener or the server address
constexpr int kExitUsage = 2;   // the command line

// GetTempFileNameA wants room for 14 characters after the folder.
constexpr std::size_t kMaxTempDirectoryLength = 245;

struct ProgramOptions {
    std::string listenHost;
    int listenPort = -1;
    std::string serverHost;
    int serverPort = -1;
    std::string modulePath; // empty: the module next to the executable
    HostSettings settings;
};

enum class ParseStatus { Run, Help, Error };

// The arguments after the program name. On Error, *error says what is wrong.
ParseStatus ParseCommandLine(const std::vector<std::string>& arguments, ProgramOptions* options, std::string* error);
std::string UsageText();

// "HOST:PORT" or "[IPv6]:PORT"; the port must be a number from 0 to 65535.
bool SplitHostPort(const std::string& text, std::string* host, int* port);

// The module file beside the running executable.
std::string DefaultModulePath();

class HostProgram {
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
    // connection threads. Returns the exit code.
    int Serve(const std::function<bool()>& externalStop = {});
    // From any thread.
    void RequestStop() { m_stopRequested.store(true); }

    HostServices& Services() { return m_services; }
    int ConnectionsAccepted() const { return m_accepted.load(); }
    int ConnectionsRunning() const { return m_running.load(); }

private:
    struct Connection {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    bool LoadModule(std::string* error);
    void UnloadModule();
    void StartConnection(SOCKET client);
    void ServeConnection(SOCKET client, int serial, Connection* connection);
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

    std::atomic<bool> m_stopRequested{false};
    std::mutex m_connectionsLock;
    bool m_stopping = false; // under m_connectionsLock: no new connection enters the module
    std::list<Connection> m_connections;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_running{0};
};

// The whole program: parses the command line, serves until Ctrl-C (or
// SIGTERM), returns the exit code.
int RunDodarar(int argc, char** argv);

} // namespace host
