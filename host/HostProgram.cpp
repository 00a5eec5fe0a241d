#include "host/HostProgram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Module.h"
#include "platform/OpenFiles.h"
#include "platform/Signals.h"
#include "platform/Threads.h"

namespace host {
namespace {

// How often the accept loop looks for a stop and reaps finished threads:
// seldom when a stop wakes it (under Wine every wait that ends costs the
// wineserver), often when the system gave it no wake.
constexpr unsigned kAcceptSliceUs = 100000;
constexpr unsigned kWokenAcceptSliceUs = 5000000;
constexpr unsigned kDisconnectRetryMs = 50;
constexpr unsigned kShortagePauseMs = 100;   // after accept found no descriptor left
constexpr unsigned kShortageReportMs = 1000; // at most one line per second about it
// Descriptors besides the connections': standard streams, the listener, the
// spare, the folder lock, the libraries, the trace log.
constexpr unsigned long kReservedDescriptors = 32;
// A connection holds the client's socket, the server's and a message file.
constexpr unsigned long kDescriptorsPerConnection = 3;
constexpr std::uint32_t kMaxBacklog = 0x7FFFFFFFu;
constexpr unsigned kQuitPollMs = 20;
// Held by the running dodarar in its own folder.
constexpr const char* kLockFileName = "dodarar.lock";
constexpr unsigned kShareLockWaitMs = 2000; // another run's tidying at its start

thread_local void* t_connection = nullptr; // the record of the connection this thread serves

bool ParseUnsigned(const std::string& text, std::uint32_t maximum, std::uint32_t* out)
{
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > maximum) return false;
    *out = static_cast<std::uint32_t>(value);
    return true;
}

std::string FolderOf(const std::string& path)
{
    std::size_t cut = path.find_last_of("/\\");
    return (cut == std::string::npos) ? std::string() : path.substr(0, cut + 1);
}

struct NumberOption {
    const char* name;
    std::uint32_t HostSettings::*field;
    std::uint32_t maximum;
};

const NumberOption kNumberOptions[] = {
    {"--limit-kib", &HostSettings::limitKib, kMaxLimitKib},
    {"--interval-ms", &HostSettings::intervalMs, 0xFFFFFFFFu},
    {"--send-delay-ms", &HostSettings::sendDelayMs, 0xFFFFFFFFu},
    {"--scan-delay-ms", &HostSettings::scanDelayMs, 0xFFFFFFFFu},
};

bool IsScannerOption(const std::string& name)
{
    return name == "--clamd" || name == "--scan-command" || name == "--scan-timeout-ms" || name == "--scan-error";
}

bool ParseScannerOption(const std::string& name, const std::string& value, ScannerSettings* scanner,
                        std::string* error)
{
    if (name == "--clamd") {
        scanner->engine = ScanEngine::Clamd;
        return ParseClamdAddress(value, &scanner->clamd, error);
    }
    if (name == "--scan-command") {
        scanner->engine = ScanEngine::Command;
        std::string why;
        if (SplitCommandWords(value, &scanner->command, &why)) return true;
        *error = "invalid value for --scan-command: " + why;
        return false;
    }
    if (name == "--scan-timeout-ms") {
        if (ParseUnsigned(value, 0x7FFFFFFFu, &scanner->timeoutMs) && scanner->timeoutMs > 0) return true;
        *error = "invalid value '" + value + "' for --scan-timeout-ms: expected a whole number from 1 to 2147483647";
        return false;
    }
    // --scan-error
    if (value == "drop" || value == "pass") {
        scanner->onError = value == "drop" ? ScanErrorAction::Drop : ScanErrorAction::Pass;
        return true;
    }
    *error = "invalid value '" + value + "' for --scan-error: expected drop or pass";
    return false;
}

} // namespace

bool SplitHostPort(const std::string& text, std::string* host, int* port)
{
    std::string hostPart;
    std::string portPart;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
    } else {
        std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        // A bare IPv6 address needs brackets to tell its colons from the port's.
        if (hostPart.find(':') != std::string::npos) return false;
    }
    std::uint32_t value = 0;
    if (hostPart.empty() || !ParseUnsigned(portPart, 65535, &value)) return false;
    *host = hostPart;
    *port = static_cast<int>(value);
    return true;
}

std::string UsageText()
{
    return "Usage: dodarar --listen ADDR:PORT --server HOST:PORT [options]\n"
           "\n"
           "Stands in for the mail proxy host: accepts POP3 clients on ADDR:PORT and\n"
           "relays each connection through the POP3 handler module to HOST:PORT,\n"
           "scanning every retrieved message.\n"
           "\n"
           "Options:\n"
           "  --listen ADDR:PORT    address to accept mail clients on (port 0: any free\n"
           "                        port); IPv6 addresses in brackets: [::1]:1110\n"
           "  --server HOST:PORT    the POP3 server to relay to\n"
           "  --module PATH         the handler module to load (default: VedaDiz3 next\n"
           "                        to this program)\n"
           "  --temp-dir DIR        folder for the module's message files (default: a\n"
           "                        folder of dodarar's own, dodarar-USER in the system's\n"
           "                        temporary folder, where files an earlier run left\n"
           "                        are removed at start)\n"
           "  --backlog N           connections the listener queues before they are\n"
           "                        accepted (default: the system's largest)\n"
           "  --limit-kib N         largest message that is held and scanned, in KiB\n"
           "                        (default 10240)\n"
           "  --interval-ms N       keep-alive interval while a message is held, in ms\n"
           "                        (default 15000; 0: no keep-alive)\n"
           "  --send-delay-ms N     pause before each send to the client, in ms\n"
           "                        (default 0)\n"
           "  --scan-delay-ms N     pause inside each scan, in ms (default 0)\n"
           "  --clamd unix:PATH | HOST:PORT\n"
           "                        scan with clamd at its local socket (not on\n"
           "                        Windows) or TCP address\n"
           "  --scan-command 'CMD ARGS {}'\n"
           "                        scan by running CMD, no shell, {} standing for the\n"
           "                        file (one argument; at the end when missing); exit\n"
           "                        0 clean, 1 infected, else an error\n"
           "  --scan-timeout-ms N   longest wait for clamd or the command (default\n"
           "                        30000)\n"
           "  --scan-error drop|pass\n"
           "                        without a verdict: drop the connection, so the\n"
           "                        message stays on the server for a later fetch\n"
           "                        (default), or deliver it unscanned\n"
           "  -h, --help            show this help and exit\n"
           "\n"
           "Without --clamd or --scan-command the built-in scanner looks for the EICAR\n"
           "antivirus test file. Infected messages are replaced by a short notice.\n"
           "One line per connection tells when it ends, and a summary when dodarar\n"
           "exits. Ctrl-C (or SIGTERM) breaks all connections and exits; a second\n"
           "Ctrl-C quits at once, after removing the held message files.\n"
           "\n"
           "Exit status: 0 after a stop request, 1 when the module, the listener or\n"
           "the server address fails, 2 for a bad command line, 130 after a second\n"
           "Ctrl-C.\n";
}

ParseStatus ParseCommandLine(const std::vector<std::string>& arguments, ProgramOptions* options, std::string* error)
{
    ProgramOptions parsed;
    bool haveListen = false;
    bool haveServer = false;
    std::string engineOption;
    auto fail = [error](const std::string& why) {
        *error = why;
        return ParseStatus::Error;
    };

    for (const std::string& argument : arguments) {
        if (argument == "-h" || argument == "--help") return ParseStatus::Help;
    }

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
            return fail("unexpected argument '" + argument + "'");
        }
        std::string name = argument;
        std::string value;
        std::size_t equals = argument.find('=');
        if (equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }

        const NumberOption* number = nullptr;
        for (const NumberOption& candidate : kNumberOptions) {
            if (name == candidate.name) number = &candidate;
        }
        bool known = number || name == "--listen" || name == "--server" || name == "--module" || name == "--temp-dir" ||
                     name == "--backlog" || IsScannerOption(name);
        if (!known) return fail("unknown option '" + name + "'");
        if (equals == std::string::npos) {
            if (i + 1 >= arguments.size()) return fail("option '" + name + "' needs a value");
            value = arguments[++i];
        }

        if (number) {
            if (!ParseUnsigned(value, number->maximum, &(parsed.settings.*(number->field)))) {
                return fail("invalid value '" + value + "' for " + name + ": expected a whole number from 0 to " +
                            std::to_string(number->maximum));
            }
        } else if (name == "--listen") {
            if (!SplitHostPort(value, &parsed.listenHost, &parsed.listenPort)) {
                return fail("invalid address '" + value + "' for --listen: expected ADDR:PORT");
            }
            haveListen = true;
        } else if (name == "--server") {
            if (!SplitHostPort(value, &parsed.serverHost, &parsed.serverPort) || parsed.serverPort == 0) {
                return fail("invalid address '" + value + "' for --server: expected HOST:PORT with a port from 1 to 65535");
            }
            haveServer = true;
        } else if (IsScannerOption(name)) {
            std::string why;
            if (!ParseScannerOption(name, value, &parsed.settings.scanner, &why)) return fail(why);
            if (name == "--clamd" || name == "--scan-command") {
                if (!engineOption.empty() && engineOption != name) {
                    return fail("--clamd and --scan-command exclude each other: choose one engine");
                }
                engineOption = name;
            }
        } else if (name == "--backlog") {
            std::uint32_t backlog = 0;
            if (!ParseUnsigned(value, kMaxBacklog, &backlog) || backlog == 0) {
                return fail("invalid value '" + value + "' for --backlog: expected a whole number from 1 to " +
                            std::to_string(kMaxBacklog));
            }
            parsed.backlog = static_cast<int>(backlog);
        } else if (name == "--module") {
            if (value.empty()) return fail("option '--module' needs a path");
            parsed.modulePath = value;
        } else { // --temp-dir
            if (value.empty()) return fail("option '--temp-dir' needs a folder");
            if (value.size() > kMaxTempDirectoryLength) {
                return fail("the folder for --temp-dir is longer than " + std::to_string(kMaxTempDirectoryLength) +
                            " characters");
            }
            parsed.settings.tempDirectory = value;
        }
    }
    if (!haveListen) return fail("--listen ADDR:PORT is required");
    if (!haveServer) return fail("--server HOST:PORT is required");
    *options = parsed;
    return ParseStatus::Run;
}

std::string DefaultModulePath()
{
    char self[1024] = {};
    unsigned long length = platform::ModuleFileName(nullptr, self, sizeof(self));
    std::string folder = (length > 0 && length < sizeof(self)) ? FolderOf(std::string(self, length)) : std::string();
    return folder + platform::LibraryPrefix() + "VedaDiz3" + platform::LibrarySuffix();
}

std::string PrivateFolderName()
{
    return "dodarar-" + platform::UserNameTag();
}

bool IsMessageFileName(const std::string& name)
{
    // Windows file names ignore case, so the match does too.
    auto matches = [&name](std::size_t at, const char* lower) {
        for (std::size_t i = 0; lower[i]; ++i) {
            char c = name[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lower[i]) return false;
        }
        return true;
    };
    return name.size() > 7 && matches(0, "tpx") && matches(name.size() - 4, ".tmp");
}

namespace {

// Lines come from the accept loop, the connection threads and the scans: one
// at a time, so that they never interleave.
LineSink Serialised(LineSink sink)
{
    if (!sink) return sink;
    auto lock = std::make_shared<std::mutex>();
    return [lock, sink](const std::string& line) {
        std::lock_guard<std::mutex> hold(*lock);
        sink(line);
    };
}

} // namespace

HostProgram::HostProgram(ProgramOptions options, LineSink messages)
    : m_options(std::move(options)),
      m_messages(Serialised(std::move(messages))),
      m_services(m_options.settings, m_messages)
{
}

HostProgram::~HostProgram()
{
    if (m_moduleInitialised) Shutdown();
    UnloadModule();
    RemoveFreshFolder();
}

void HostProgram::Say(const std::string& line)
{
    if (m_messages) m_messages("dodarar: " + line);
}

bool HostProgram::LoadModule(std::string* error)
{
    const std::string path = m_options.modulePath.empty() ? DefaultModulePath() : m_options.modulePath;
    m_library = platform::LoadLibraryPath(path.c_str());
    if (!m_library) {
        *error = "cannot load the module " + path + " (error " + std::to_string(platform::LastErrorCode()) + ")";
        return false;
    }
    struct Export {
        const char* name;
        platform::Function* slot;
    };
    platform::Function found[5] = {};
    const Export exports[] = {
        {"ZuzaInit", &found[0]},
        {"ZuzaExit", &found[1]},
        {"ZuzaMain", &found[2]},
        {"ZuzaMainEx", &found[3]},
        {"ZuzaDisconnectAllSessions", &found[4]},
    };
    for (const Export& entry : exports) {
        *entry.slot = platform::FindFunction(m_library, entry.name);
        if (!*entry.slot) {
            *error = "the module " + path + " does not export " + entry.name;
            UnloadModule();
            return false;
        }
    }
    m_zuzaInit = reinterpret_cast<PFN_ZuzaInit>(found[0]);
    m_zuzaExit = reinterpret_cast<PFN_ZuzaExit>(found[1]);
    m_zuzaMain = reinterpret_cast<PFN_ZuzaMain>(found[2]);
    m_zuzaMainEx = reinterpret_cast<PFN_ZuzaMainEx>(found[3]);
    m_zuzaDisconnectAll = reinterpret_cast<PFN_ZuzaDisconnectAllSessions>(found[4]);
    return true;
}

void HostProgram::UnloadModule()
{
    if (m_library) platform::FreeLibraryHandle(m_library);
    m_library = nullptr;
    m_zuzaInit = nullptr;
    m_zuzaExit = nullptr;
    m_zuzaMain = nullptr;
    m_zuzaMainEx = nullptr;
    m_zuzaDisconnectAll = nullptr;
}

// A folder made for one run goes with it, unless mail is still in it.
void HostProgram::RemoveFreshFolder()
{
    if (m_freshFolder.empty()) return;
    const std::string lock = m_services.TempDirectory() + kLockFileName;
    m_folderLock.Release();
    platform::RemoveFile(lock.c_str());
    platform::RemoveEmptyDirectory(m_freshFolder.c_str());
    m_freshFolder.clear();
}

int HostProgram::RemoveStaleFiles(const std::string& folder)
{
    std::vector<std::string> names;
    if (!platform::ListFiles(folder.c_str(), &names)) return 0;
    int removed = 0;
    for (const std::string& name : names) {
        if (IsMessageFileName(name) && platform::RemoveFile((folder + name).c_str())) ++removed;
    }
    return removed;
}

bool HostProgram::PrepareTempFolder(std::string* error)
{
    if (!m_options.settings.tempDirectory.empty()) {
        const std::string& folder = m_services.TempDirectory();
        unsigned long attributes = platform::FileAttributes(folder.c_str());
        if (attributes == platform::kInvalidFileAttributes || !(attributes & platform::kFileAttributeDirectory)) {
            *error = "the temporary folder " + folder + " does not exist or is no folder";
            return false;
        }
        if (platform::WritableByOthersWithoutSticky(folder.c_str())) {
            *error = "the temporary folder " + folder +
                     " may be written by other users and is not sticky, so they could replace the held mail; "
                     "name a folder only this user may write, or make it sticky";
            return false;
        }
        // The module holds mail only in a folder that is the user's alone.
        if (!platform::IsPrivateFolder(folder.c_str())) {
            *error = "the temporary folder " + folder +
                     " is not this user's alone (a folder of its own, no rights for group or others, or sticky); "
                     "the module would hold no mail there";
            return false;
        }
        return true;
    }

    std::string parent = m_options.privateFolderParent;
    if (parent.empty()) {
        char system[260] = {};
        if (!platform::SystemTempDirectory(system, sizeof(system))) {
            *error = "cannot find the system's temporary folder; name one with --temp-dir";
            return false;
        }
        parent = system;
    }
    if (parent.back() != platform::PathSeparator() && parent.back() != '/') parent.push_back(platform::PathSeparator());
    std::string folder = parent + PrivateFolderName();
    const char* problem = PrivateFolderProblem(platform::MakePrivateDirectory(folder.c_str()));
    if (problem) {
        // Somebody else's folder under that name must not receive the mail.
        std::string fresh;
        if (!platform::MakeUniquePrivateDirectory(folder + "-", &fresh)) {
            *error = "the folder " + folder + " " + problem + ", and no other could be made in " + parent +
                     " (error " + std::to_string(platform::LastErrorCode()) + "); name one with --temp-dir";
            return false;
        }
        Say("the folder " + folder + " " + problem + "; using " + fresh + " for this run");
        folder = fresh;
        m_freshFolder = fresh;
    }
    if (folder.size() + 1 > kMaxTempDirectoryLength) {
        *error = "the folder " + folder + " is longer than " + std::to_string(kMaxTempDirectoryLength) +
                 " characters; name a shorter one with --temp-dir";
        return false;
    }
    m_services.UseTempDirectory(folder);
    m_privateFolder = true;
    const std::string& withSeparator = m_services.TempDirectory();
    // Every run shares the lock while it holds mail there. Files found while
    // no other run holds it are what a killed run left behind.
    const std::string lock = withSeparator + kLockFileName;
    if (m_folderLock.TryAcquire(lock.c_str(), true)) {
        const int removed = RemoveStaleFiles(withSeparator);
        m_folderLock.TryChange(false);
        Say("holding messages in " + withSeparator + "; removed " + std::to_string(removed) +
            " message file(s) an earlier run left there");
        return true;
    }
    // Another run may be tidying up just now: it shares the lock once done.
    const std::uint64_t deadline = platform::MonotonicMs() + kShareLockWaitMs;
    while (!m_folderLock.TryAcquire(lock.c_str(), false) && platform::MonotonicMs() < deadline) {
        platform::SleepMs(20);
    }
    Say("holding messages in " + withSeparator + ", which another dodarar uses too; its files stay");
    return true;
}

bool HostProgram::Start(std::string* error)
{
    if (m_library) {
        *error = "already started";
        return false;
    }
    if (!PrepareTempFolder(error)) return false;
    if (!platform::ResolveAddress(m_options.serverHost.c_str(), m_options.serverPort, &m_serverAddress)) {
        *error = "cannot resolve the server address " + m_options.serverHost;
        return false;
    }
    platform::SocketAddress listenAddress;
    if (!platform::ResolveAddress(m_options.listenHost.c_str(), m_options.listenPort, &listenAddress)) {
        *error = "cannot resolve the listen address " + m_options.listenHost;
        return false;
    }
    const unsigned long descriptors = platform::RaiseOpenFileLimit();
    m_capacity = 0;
    if (descriptors > 0) {
        m_capacity = descriptors > kReservedDescriptors + kDescriptorsPerConnection
                         ? (descriptors - kReservedDescriptors) / kDescriptorsPerConnection
                         : 1;
    }
    if (!LoadModule(error)) return false;

    m_backlog = m_options.backlog > 0 ? m_options.backlog : platform::MaxListenBacklog();
    platform::ScopedSocket listener(platform::SocketListen(listenAddress, m_backlog));
    if (!listener.Valid()) {
        *error = "cannot listen on " + m_options.listenHost + ":" + std::to_string(m_options.listenPort) +
                 " (error " + std::to_string(platform::SocketLastError()) + ")";
        UnloadModule();
        return false;
    }
    m_services.SetScanObserver(this);
    if (m_zuzaInit(InstallHostServices(&m_services), nullptr) != 0) {
        *error = "the module refused to start (ZuzaInit failed)";
        InstallHostServices(nullptr);
        m_services.SetScanObserver(nullptr);
        UnloadModule();
        return false;
    }
    m_moduleInitialised = true;
    m_listenPort = platform::SocketLocalPort(listener.Get());
    m_spare.Reset(platform::SocketCreate(platform::SocketAddressFamily(listenAddress.Get())));
    m_listener = std::move(listener);
    Say("listening on " + m_options.listenHost + ":" + std::to_string(m_listenPort) + ", relaying to " +
        m_options.serverHost + ":" + std::to_string(m_options.serverPort) + ", backlog " + std::to_string(m_backlog));
    if (m_capacity > 0) {
        Say("open descriptors limited to " + std::to_string(descriptors) + ": room for about " +
            std::to_string(m_capacity) + " connections at once");
    }
    return true;
}

bool HostProgram::Refuse(SOCKET client, const char* answer)
{
    m_refused.fetch_add(1);
    const int length = static_cast<int>(std::strlen(answer));
    // A fresh connection takes a line this short at once: the send never waits.
    return platform::SocketSend(client, answer, length) == length;
}

void HostProgram::StartConnection(SOCKET client)
{
    const int serial = m_accepted.fetch_add(1) + 1;
    std::unique_lock<std::mutex> hold(m_connectionsLock);
    if (m_capacity > 0 && m_connections.size() >= m_capacity) {
        hold.unlock();
        platform::ScopedSocket refused(client);
        const bool told = Refuse(refused.Get(), kRefusalBusy);
        Say("connection " + std::to_string(serial) + " from " + platform::SocketPeerAddress(refused.Get()) +
            " refused: " + std::to_string(m_capacity) + " connections are open" + (told ? "" : " (the client was gone)"));
        return;
    }
    m_connections.emplace_back();
    Connection* connection = &m_connections.back();
    connection->program = this;
    connection->client = client;
    connection->serial = serial;
    connection->thread.Reset(platform::StartThread(&HostProgram::RunConnection, connection));
    if (!connection->thread) {
        m_connections.pop_back();
        hold.unlock();
        platform::ScopedSocket refused(client);
        const bool told = Refuse(refused.Get(), kRefusalBusy);
        Say("cannot start a thread for connection " + std::to_string(serial) + "; refused" +
            (told ? "" : " (the client was gone)"));
    }
}

unsigned HostProgram::RunConnection(void* raw)
{
    Connection* connection = static_cast<Connection*>(raw);
    connection->program->ServeConnection(connection->client, connection->serial, connection);
    return 0;
}

void HostProgram::ServeConnection(SOCKET client, int serial, Connection* connection)
{
    platform::ScopedSocket owned(client);
    ConnectionRecord record;
    record.serial = serial;
    record.client = platform::SocketPeerAddress(owned.Get());
    record.startedMs = platform::MonotonicMs();
    const std::string name = "connection " + std::to_string(serial) + " from " + record.client;
    bool enter = false;
    {
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        enter = !m_stopping;
        if (enter) m_running.fetch_add(1);
    }
    if (!enter) {
        const bool told = Refuse(owned.Get(), kRefusalStopping);
        Say(name + " refused: stopping" + (told ? "" : " (the client was gone)"));
    } else {
        t_connection = &record;
        ProxyConnectionInfo info = {};
        std::snprintf(reinterpret_cast<char*>(info.hostData), sizeof(info.hostData), "dodarar connection %d", serial);
        info.remoteSocketCookie = static_cast<std::uint32_t>(serial);
        std::int32_t result = m_zuzaMain(owned.Get(), m_serverAddress.Get(), m_serverAddress.length, &info);
        t_connection = nullptr;
        if (result == 0) {
            owned.Release(); // the module has closed it
            const std::uint64_t elapsed = platform::MonotonicMs() - record.startedMs;
            Say(name + " to " + m_options.serverHost + ":" + std::to_string(m_options.serverPort) + " ended: " +
                std::to_string(record.messages) + " message(s) of " + std::to_string(record.bytes) +
                " bytes scanned, " + std::to_string(record.detections) + " detection(s), " +
                std::to_string(record.scanErrors) + " scan error(s), " + std::to_string(elapsed) + " ms");
        } else {
            const bool told = Refuse(owned.Get(), kRefusalNotTaken);
            Say("the module did not take " + name + " (result " + std::to_string(result) + "); refused" +
                (told ? "" : " (the client was gone)"));
        }
        Forget(record);
        m_running.fetch_sub(1);
    }
    connection->finished.store(true);
}

void HostProgram::ScanStarted(const std::string& path)
{
    if (path.empty()) return;
    {
        std::lock_guard<std::mutex> hold(m_heldLock);
        m_heldFiles.insert(path);
    }
    if (ConnectionRecord* record = static_cast<ConnectionRecord*>(t_connection)) record->files.push_back(path);
}

void HostProgram::ScanFinished(const ScanNote& note)
{
    m_messagesScanned.fetch_add(1);
    m_bytes.fetch_add(note.bytes);
    if (note.failed) m_scanErrors.fetch_add(1);
    if (ConnectionRecord* record = static_cast<ConnectionRecord*>(t_connection)) {
        record->messages += 1;
        record->bytes += note.bytes;
        if (note.detected) record->detections += 1;
        if (note.failed) record->scanErrors += 1;
    }
}

// The module deletes a connection's files before the connection ends.
void HostProgram::Forget(const ConnectionRecord& record)
{
    std::lock_guard<std::mutex> hold(m_heldLock);
    for (const std::string& path : record.files) {
        auto it = m_heldFiles.find(path);
        if (it != m_heldFiles.end()) m_heldFiles.erase(it);
    }
}

int HostProgram::RemoveHeldFiles()
{
    std::set<std::string> paths;
    {
        std::lock_guard<std::mutex> hold(m_heldLock);
        paths.insert(m_heldFiles.begin(), m_heldFiles.end());
    }
    int removed = 0;
    for (const std::string& path : paths) {
        if (platform::RemoveFile(path.c_str())) ++removed;
    }
    // In a folder of its own, a file the scans have not named yet is held mail too.
    // ... unless another run still holds mail there too.
    if (m_privateFolder && m_folderLock.Held() && m_folderLock.TryChange(true)) {
        removed += RemoveStaleFiles(m_services.TempDirectory());
    }
    return removed;
}

std::string HostProgram::SummaryLine()
{
    return "stopped after " + std::to_string(m_accepted.load()) + " connection(s) (" +
           std::to_string(m_refused.load()) + " refused), " + std::to_string(m_messagesScanned.load()) + " message(s) of " +
           std::to_string(m_bytes.load()) + " bytes scanned, " + std::to_string(m_services.Detections()) +
           " detection(s), " + std::to_string(m_scanErrors.load()) + " scan error(s)";
}

void HostProgram::ReapFinished(bool all)
{
    std::list<Connection> done;
    {
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            auto next = std::next(it);
            if (all || it->finished.load()) done.splice(done.end(), m_connections, it);
            it = next;
        }
    }
    for (Connection& connection : done) {
        if (connection.thread) platform::WaitHandle(connection.thread.Get(), platform::kInfinite);
    }
}

bool HostProgram::AllConnectionsFinished()
{
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    for (const Connection& connection : m_connections) {
        if (!connection.finished.load()) return false;
    }
    return true;
}

// accept found no descriptor for the waiting client. The spare one lets it
// hear "-ERR" instead of nothing; the pause keeps the loop from spinning
// while the shortage lasts.
void HostProgram::RefuseOnSpareDescriptor()
{
    ++m_shortages;
    const int error = platform::SocketLastError();
    bool told = false;
    if (m_spare.Valid()) {
        m_spare.Reset();
        SOCKET listener = m_listener.Get();
        bool ready = false;
        if (platform::SocketSelectRead(&listener, &ready, 1, 0, 0) == 1 && ready) {
            platform::ScopedSocket refused(platform::SocketAccept(listener));
            if (refused.Valid()) {
                m_accepted.fetch_add(1);
                told = Refuse(refused.Get(), kRefusalBusy);
            }
        }
        m_spare.Reset(platform::SocketCreate(platform::SocketAddressFamily(m_serverAddress.Get())));
    }
    const std::uint64_t now = platform::MonotonicMs();
    if (m_lastShortageReportMs == 0 || now - m_lastShortageReportMs >= kShortageReportMs) {
        m_lastShortageReportMs = now;
        Say("no descriptor left to accept a client (error " + std::to_string(error) + ", " +
            std::to_string(m_shortages) + " time(s) so far)" + (told ? "; refused one" : "") + "; " +
            std::to_string(m_running.load()) + " connection(s) open");
    }
    platform::SleepMs(kShortagePauseMs);
}

int HostProgram::Serve(const std::function<bool()>& externalStop)
{
    if (!m_moduleInitialised || !m_listener.Valid()) return kExitFailure;
    int exitCode = kExitOk;
    bool reportedSelectFailure = false;
    const long slice = m_stopWake.Valid() ? kWokenAcceptSliceUs : kAcceptSliceUs;
    while (!m_stopRequested.load() && !(externalStop && externalStop())) {
        SOCKET listener = m_listener.Get();
        bool ready = false;
        int count = platform::SocketSelectRead(&listener, &ready, 1, slice / 1000000, slice % 1000000, &m_stopWake);
        ReapFinished(false);
        if (count == platform::kWaitWoken) continue;
        if (count == SOCKET_ERROR) {
            if (!reportedSelectFailure) {
                Say("waiting for clients failed (error " + std::to_string(platform::SocketLastError()) + ")");
                reportedSelectFailure = true;
            }
            platform::SleepMs(kAcceptSliceUs / 1000);
            continue;
        }
        if (count <= 0 || !ready) continue;
        SOCKET client = platform::SocketAccept(m_listener.Get());
        if (client != INVALID_SOCKET) {
            StartConnection(client);
        } else if (platform::SocketOutOfDescriptors(platform::SocketLastError())) {
            RefuseOnSpareDescriptor();
        }
    }
    Say("stopping: breaking " + std::to_string(m_running.load()) + " open connection(s)");
    Shutdown();
    Say(SummaryLine());
    return exitCode;
}

void HostProgram::Shutdown()
{
    m_listener.Reset();
    m_spare.Reset();
    {
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        m_stopping = true;
    }
    // A scan that pauses must not hold a connection open.
    m_services.CancelScanDelays();
    // A thread may enter the module after a pass of ZuzaDisconnectAllSessions
    // has found the session list empty; ask again until every thread is out.
    for (;;) {
        m_zuzaDisconnectAll();
        if (AllConnectionsFinished()) break;
        platform::SleepMs(kDisconnectRetryMs);
    }
    m_zuzaExit();
    ReapFinished(true);
    m_moduleInitialised = false;
    InstallHostServices(nullptr);
    m_services.SetScanObserver(nullptr);
    UnloadModule();
    RemoveFreshFolder();
}

int RunDodarar(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

    ProgramOptions options;
    std::string error;
    switch (ParseCommandLine(arguments, &options, &error)) {
    case ParseStatus::Help:
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    case ParseStatus::Error:
        std::fprintf(stderr, "dodarar: %s\nTry 'dodarar --help' for more information.\n", error.c_str());
        return kExitUsage;
    case ParseStatus::Run:
        break;
    }

    if (!platform::SocketsStartup()) {
        std::fprintf(stderr, "dodarar: cannot start the socket library\n");
        return kExitFailure;
    }
    // Before the listener opens, so that a stop request never finds the
    // default handler once clients can connect.
    if (!platform::InstallStopSignalHandler()) {
        std::fprintf(stderr, "dodarar: warning: cannot catch Ctrl-C; it will end the program at once\n");
    }
    int exitCode = kExitFailure;
    {
        HostProgram program(options);
        platform::SetStopSignalWake(program.StopWake());
        if (program.Start(&error)) {
            // A second Ctrl-C must not wait for a shutdown that hangs, nor
            // leave mail behind in the held files.
            std::atomic<bool> served{false};
            auto quitIfAsked = [&program] {
                if (!platform::QuitAtOnceRequested()) return;
                const int removed = program.RemoveHeldFiles();
                std::fprintf(stderr, "dodarar: quitting at once: removed %d held message file(s)\n", removed);
                std::fprintf(stderr, "dodarar: %s\n", program.SummaryLine().c_str());
                std::fflush(stderr);
                std::_Exit(kExitForced);
            };
            std::thread watcher([&served, &quitIfAsked] {
                while (!served.load()) {
                    quitIfAsked();
                    platform::SleepMs(kQuitPollMs);
                }
            });
            exitCode = program.Serve([] { return platform::StopSignalReceived(); });
            served.store(true);
            watcher.join();
            quitIfAsked();
        } else {
            std::fprintf(stderr, "dodarar: %s\n", error.c_str());
        }
        platform::SetStopSignalWake(nullptr);
    }
    platform::RemoveStopSignalHandler();
    platform::SocketsCleanup();
    return exitCode;
}

} // namespace host
