/*
 * Runs a POP3 relay host: it reads options from the command line and an optional file, binds a
 * listener, loads a handler module and starts a thread per accepted client, which hands the
 * client's and the server's socket to that module. RunDodarar sets the order: parse, sockets, stop
 * signals, HostProgram::Start, Serve, and Shutdown at the end. The accept loop and the connection
 * threads share the connection lists and the stopping flag under m_connectionsLock, and the held
 * file paths under m_heldLock. Scan callbacks find their connection through a thread-local record.
 * Shutdown waits until no thread is inside the module before it unloads it.
 */
#include "host/HostProgram.h"

#include <algorithm>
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
#include "platform/Users.h"

namespace host {
namespace {

// How often the accept loop looks for a stop and reaps finished threads:
// seldom when a stop wakes it (under Wine every wait that ends costs the
// wineserver), often when the system gave it no wake.
constexpr unsigned kAcceptSliceUs = 100000;
// Five seconds, the same as the longest idle sweep: with a time-out of 600 s Serve keeps this
// slice, with a shorter one it may cut it down.
constexpr unsigned kWokenAcceptSliceUs = 5000000;
// Gives the connection threads time to leave the module between two passes of
// ZuzaDisconnectAllSessions in Shutdown.
constexpr unsigned kDisconnectRetryMs = 50;
constexpr unsigned kShortagePauseMs = 100;   // after accept found no descriptor left
constexpr unsigned kShortageReportMs = 1000; // at most one line per second about it
// Descriptors besides the connections': standard streams, the listener, the
// spare, the folder lock, the libraries, the trace log.
constexpr unsigned long kReservedDescriptors = 32;
// A connection holds the client's socket and the server's; a message file
// only while it holds one, which the holds' share below leaves room for.
constexpr unsigned long kDescriptorsPerConnection = 2;
// At most one connection in this many holds a message file at once when
// all the room is taken; a hold past that fails and its message stays on
// the server.
constexpr unsigned long kConnectionsPerHeldFile = 16;
// The largest value a 32-bit int holds, because ParseCommandLine casts the parsed number to int.
constexpr std::uint32_t kMaxBacklog = 0x7FFFFFFFu;
// A second stop request waits about this long at most before the watcher thread in RunDodarar
// begins to remove the held files.
constexpr unsigned kQuitPollMs = 20;
// The idle time-out's own handle to a client's socket.
constexpr unsigned long kIdleWatchDescriptors = 1;
// Connections are looked at for idleness a few times per time-out, at most
// every few seconds, so that one closes within a quarter beyond its time.
constexpr std::uint64_t kLongestIdleSweepMs = 5000;
// Keeps a tiny time-out from making the accept loop spin: 40 ms would ask for a sweep after 10 ms
// and gets 20.
constexpr std::uint64_t kShortestIdleSweepMs = 20;
constexpr std::uint32_t kMaxPerClient = 1000000;
constexpr std::uint32_t kMaxConnections = 1000000;
// Held by the running dodarar in its own folder.
constexpr const char* kLockFileName = "dodarar.lock";
constexpr unsigned kShareLockWaitMs = 2000; // another run's tidying at its start

// ServeConnection sets this around the call into the module and clears it afterwards. The scan
// callbacks take null as "no connection" and then update the program-wide totals alone. Being
// thread-local, it is also null for a callback made on a thread that serves no connection.
thread_local void* t_connection = nullptr; // the record of the connection this thread serves

// Takes plain decimal digits: no sign, blank or hexadecimal. Ten digits at most keep the 64-bit
// sum far from overflow, but leading zeros count too, so 00000000001 is refused. On failure *out
// keeps its old value, which lets callers pass a setting directly.
bool ParseUnsigned(const std::string& text, std::uint32_t maximum, std::uint32_t* out)
{
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // 4294967296 has ten digits and gets past the length check, so the range must be settled here,
    // before the cast to 32 bits would turn it into 0.
    if (value > maximum) return false;
    *out = static_cast<std::uint32_t>(value);
    return true;
}

// Keeps the trailing separator, so that a file name can be appended as it stands: "/opt/d/dodarar"
// gives "/opt/d/", and a bare name gives an empty string.
std::string FolderOf(const std::string& path)
{
    std::size_t cut = path.find_last_of("/\\");
    return (cut == std::string::npos) ? std::string() : path.substr(0, cut + 1);
}

// A whole-number option that lands in HostSettings. The member pointer lets ParseCommandLine check
// and store these in one place. A new one needs an entry in kNumberOptions and one in
// kLongOptions, which decides whether the name is accepted at all.
struct NumberOption {
    const char* name;
    std::uint32_t HostSettings::*field;
    // Inclusive. Zero passes for the options of this table, since ParseUnsigned knows no lower
    // bound.
    std::uint32_t maximum;
};

const NumberOption kNumberOptions[] = {
    {"--limit-kib", &HostSettings::limitKib, kMaxLimitKib},
    {"--interval-ms", &HostSettings::intervalMs, 0xFFFFFFFFu},
    {"--send-delay-ms", &HostSettings::sendDelayMs, 0xFFFFFFFFu},
    {"--scan-delay-ms", &HostSettings::scanDelayMs, 0xFFFFFFFFu},
    {"--max-held-mib", &HostSettings::maxHeldMib, kMaxHeldMib},
};

// Must list exactly the options that ParseScannerOption handles, because that function treats a
// name it does not recognise as --scan-error.
bool IsScannerOption(const std::string& name)
{
    return name == "--clamd" || name == "--scan-command" || name == "--scan-timeout-ms" || name == "--scan-error";
}

// Sets the engine before it has checked the engine's address or command, so a failed call may
// leave *scanner half changed. ParseCommandLine can live with that: it works on a local copy and
// drops it on an error.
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
        // Zero gets through ParseUnsigned, so it is refused by the second test.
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

// Splits an address from its port and drops the brackets of an IPv6 address: "[::1]:1110" gives
// "::1" and 1110, "mail:110" gives "mail" and 110. Port 0 passes, and a caller that cannot use it
// checks for itself, as --server does. Both outputs are written after both halves have proved
// valid, so a failed call changes neither.
bool SplitHostPort(const std::string& text, std::string* host, int* port)
{
    std::string hostPart;
    std::string portPart;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        // The size is tested before the character after the bracket is read. "[::1]" is refused
        // for its missing port, and "[::1]1110" for its missing colon.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
    } else {
        // Splitting at the last colon leaves the others in the host part, where the test below
        // finds them: "::1:1110" gives the host "::1" and is refused.
        std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        // A bare IPv6 address needs brackets to tell its colons from the port's.
        if (hostPart.find(':') != std::string::npos) return false;
    }
    std::uint32_t value = 0;
    // A missing port, as in "mail:", fails inside ParseUnsigned, and "[]:25" fails for its empty
    // host.
    if (hostPart.empty() || !ParseUnsigned(portPart, 65535, &value)) return false;
    *host = hostPart;
    *port = static_cast<int>(value);
    return true;
}

// The names, defaults and limits in this text are written by hand, so a change to an option's
// table entry, range or default needs the same change here.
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
           "  --server-tls          speak TLS with the server from the start (POP3S,\n"
           "                        port 995); the clients still speak plain POP3\n"
           "  --server-starttls     upgrade the server's connection with STLS after its\n"
           "                        greeting\n"
           "  --server-ca FILE      trust the CA certificates in FILE (PEM) besides the\n"
           "                        system's\n"
           "  --server-name NAME    the name the server's certificate must carry, also\n"
           "                        sent as SNI (default: the host of --server)\n"
           "  --module PATH         the handler module to load (default: VedaDiz3 next\n"
           "                        to this program)\n"
           "  --temp-dir DIR        folder for the module's message files (default: a\n"
           "                        folder of dodarar's own, dodarar-USER in the system's\n"
           "                        temporary folder, where files an earlier run left\n"
           "                        are removed at start)\n"
           "  --quarantine DIR      keep each infected message in DIR (a folder of this\n"
           "                        user's alone) before the notice replaces it; one\n"
           "                        that cannot be kept is not replaced but dropped\n"
           "  --backlog N           connections the listener queues before they are\n"
           "                        accepted (default: the system's largest)\n"
           "  --max-connections N   connections served at once (default: as many as\n"
           "                        the open-descriptor limit leaves room for; 1024\n"
           "                        where there is no such limit)\n"
           "  --max-per-client N    connections at once from one client address\n"
           "                        (default 32; 0: no cap)\n"
           "  --idle-timeout T      close a session that has moved no byte for T\n"
           "                        seconds, or T milliseconds written as 1500ms, while\n"
           "                        no message is scanned (default 600; 0: never)\n"
           "  --max-held-mib N      name no temporary folder (the module drops that\n"
           "                        RETR, the message stays on the server) while the\n"
           "                        held message files come to N MiB (default 1024;\n"
           "                        0: no cap)\n"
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
           "  --user NAME           once the listener is bound, run as user NAME and\n"
           "                        its group, with no other groups (not on Windows)\n"
           "  --config FILE         read options from FILE first, one 'name = value'\n"
           "                        a line ('#' begins a comment line); options given\n"
           "                        here override the file's\n"
           "  -h, --help            show this help and exit\n"
           "\n"
           "Without --clamd or --scan-command the built-in scanner looks for the EICAR\n"
           "antivirus test file. Infected messages are replaced by a short notice.\n"
           "One line per connection tells when it ends, and a summary when dodarar\n"
           "exits. Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) breaks all connections and\n"
           "exits; a second one quits at once, after removing the held message\n"
           "files. SIGUSR1, SIGUSR2, SIGPIPE and SIGALRM are ignored.\n"
           "\n"
           "Exit status: 0 after a stop request, 1 when the module, the listener or\n"
           "the server address fails, 2 for a bad command line, 130 after a second\n"
           "Ctrl-C.\n";
}

namespace {

// Every long option, once: the command line and the configuration file both
// take exactly these. A flag takes no value.
struct LongOption {
    const char* name;
    bool takesValue;
};

// An option needs an entry here to be accepted and a branch in ParseCommandLine to have an effect.
// An entry without a branch ends in the error "is not handled" as soon as somebody uses it.
const LongOption kLongOptions[] = {
    {"--listen", true},        {"--server", true},          {"--module", true},
    {"--temp-dir", true},      {"--backlog", true},         {"--limit-kib", true},
    {"--interval-ms", true},   {"--send-delay-ms", true},   {"--scan-delay-ms", true},
    {"--clamd", true},         {"--scan-command", true},    {"--scan-timeout-ms", true},
    {"--scan-error", true},    {"--user", true},            {"--config", true},
    {"--quarantine", true},    {"--max-connections", true}, {"--max-per-client", true},
    {"--idle-timeout", true},  {"--max-held-mib", true},     {"--server-tls", false},
    {"--server-starttls", false}, {"--server-ca", true},     {"--server-name", true},
};

const LongOption* FindLongOption(const std::string& name)
{
    for (const LongOption& option : kLongOptions) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

// One option as given: its name with the dashes, its value ("" for a flag)
// and where it was written ("" for the command line, else "FILE:LINE").
struct GivenOption {
    std::string name;
    std::string value;
    std::string where;
};

constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// A carriage return counts as a blank, so a file with CRLF line ends reads like one with LF: "user
// = mail\r" gives the value "mail". Newlines are not in the set, because ReadConfigFile has
// already cut the text at them.
std::string Trimmed(const std::string& text)
{
    const char* blanks = " \t\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// "name = value" lines, a flag as its name alone; blank lines and lines
// that begin with '#' say nothing. False with *error naming file and line.
bool ReadConfigFile(const std::string& path, std::vector<GivenOption>* given, std::string* error)
{
    std::string why;
    std::FILE* file = platform::OpenSettingsFile(path.c_str(), &why);
    if (!file) {
        *error = "the configuration file " + path + " " + why;
        return false;
    }
    std::string text;
    char chunk[4096];
    std::size_t got = 0;
    // The size test ends the reading once the text is over the limit, so even an endless file
    // leaves at most one chunk beyond 1 MiB in memory. The test after the loop then tells the file
    // is too large.
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() <= kMaxConfigBytes) {
        text.append(chunk, got);
    }
    // fread returns 0 at the end of the file and on an error alike. ferror tells the two apart and
    // must be asked before fclose, after which the stream may not be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        *error = "cannot read the configuration file " + path;
        return false;
    }
    if (text.size() > kMaxConfigBytes) {
        *error = "the configuration file " + path + " is larger than 1 MiB";
        return false;
    }
    std::size_t at = 0;
    // Blank lines and comments are counted as well, so that the number in an error message matches
    // what an editor shows.
    for (int number = 1; at < text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        // A last line without a newline runs to the end of the text. The next start is then one
        // past the size, which ends the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = Trimmed(text.substr(at, end - at));
        at = end + 1;
        const std::string where = path + ":" + std::to_string(number);
        if (line.empty() || line[0] == '#') continue;
        // The first '=' splits the line, so a value may contain more of them: "scan-command = scan
        // --x=1 {}" keeps "--x=1" whole. Without one, substr(0, npos) takes the whole line as the
        // key.
        const std::size_t equals = line.find('=');
        const std::string key = Trimmed(line.substr(0, equals));
        // Names are written without dashes in a file: "listen" is looked up as "--listen". A key
        // that begins with a dash is refused, so "--listen = ..." is an unknown option here.
        const LongOption* option = key.empty() || key[0] == '-' ? nullptr : FindLongOption("--" + key);
        // A file may not name a further file. ParseCommandLine reads one file, and the loop that
        // applies the options has no branch for --config.
        if (!option || std::string(option->name) == "--config") {
            *error = where + ": unknown option '" + key + "'";
            return false;
        }
        GivenOption one{option->name, std::string(), where};
        if (equals != std::string::npos) one.value = Trimmed(line.substr(equals + 1));
        // In a file an empty value is refused at once. On the command line "--listen=" gets as far
        // as the option's own branch, which judges the empty text itself.
        if (option->takesValue && one.value.empty()) {
            *error = where + ": option '" + key + "' needs a value: " + key + " = VALUE";
            return false;
        }
        // Without this, "server-tls = no" would switch TLS on, because nothing looks at a flag's
        // value.
        if (!option->takesValue && equals != std::string::npos) {
            *error = where + ": option '" + key + "' is a flag: write its name alone";
            return false;
        }
        given->push_back(one);
    }
    return true;
}

} // namespace

std::vector<std::string> LongOptionNames()
{
    std::vector<std::string> names;
    for (const LongOption& option : kLongOptions) names.emplace_back(option.name);
    return names;
}

// Works on a local copy and writes *options just before it returns Run, so Help and Error leave it
// untouched. It first looks for a help request, then splits the arguments into names and values,
// reads the configuration file, and applies the file's options followed by the command line's,
// where a later value overwrites an earlier one. Rules that concern several options are checked
// last, when the order they were given in no longer matters.
ParseStatus ParseCommandLine(const std::vector<std::string>& arguments, ProgramOptions* options, std::string* error)
{
    ProgramOptions parsed;
    bool haveListen = false;
    bool haveServer = false;
    // The engine option seen last in the current source. It is cleared when the loop passes from
    // the file to the command line, so the two engines exclude each other within one source alone.
    std::string engineOption;
    // Tells whether the TLS mode now in effect came from the file, since one from there may be
    // overridden by the command line.
    bool tlsModeFromFile = false;
    std::string where; // of the option being applied
    // Holds where by reference, so the message names the file and line of the option being applied
    // at the time of the call. With where empty it is the bare reason.
    auto fail = [error, &where](const std::string& why) {
        *error = where.empty() ? why : where + ": " + why;
        return ParseStatus::Error;
    };

    // Help is looked for before anything is checked, so it is shown even beside a mistake. The
    // search does not tell options from values: "--user -h" shows the help too.
    for (const std::string& argument : arguments) {
        if (argument == "-h" || argument == "--help") return ParseStatus::Help;
    }

    std::vector<GivenOption> commandLine;
    std::string configPath;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // At least one character must follow the two dashes, so a bare "--" and single-dash
        // arguments other than -h end here.
        if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
            return fail("unexpected argument '" + argument + "'");
        }
        GivenOption one{argument, std::string(), std::string()};
        std::size_t equals = argument.find('=');
        if (equals != std::string::npos) {
            one.name = argument.substr(0, equals);
            one.value = argument.substr(equals + 1);
        }
        const LongOption* option = FindLongOption(one.name);
        if (!option) return fail("unknown option '" + one.name + "'");
        if (option->takesValue && equals == std::string::npos) {
            if (i + 1 >= arguments.size()) return fail("option '" + one.name + "' needs a value");
            // The next argument is the value whatever it looks like: "--user --backlog" takes
            // "--backlog" as the user's name. Moving i on keeps the value from being read as an
            // option in the next round.
            one.value = arguments[++i];
        }
        if (!option->takesValue && equals != std::string::npos) {
            return fail("option '" + one.name + "' takes no value");
        }
        if (one.name == "--config") {
            if (one.value.empty()) return fail("option '--config' needs a file");
            // A second --config replaces the first, so the file named last is the one that is
            // read.
            configPath = one.value;
            continue;
        }
        commandLine.push_back(one);
    }
    // The file first: what the command line says overrides it.
    std::vector<GivenOption> given;
    if (!configPath.empty()) {
        std::string why;
        if (!ReadConfigFile(configPath, &given, &why)) return fail(why);
    }
    // The file's options all stand before the command line's, so the loop below sees the source
    // change at most once. The resets at that change rely on it.
    given.insert(given.end(), commandLine.begin(), commandLine.end());

    for (const GivenOption& one : given) {
        const std::string& name = one.name;
        const std::string& value = one.value;
        // The command line may choose the other engine than the file.
        if (one.where.empty() && !where.empty()) engineOption.clear();
        where = one.where;

        if (name == "--server-tls" || name == "--server-starttls") {
            const ServerTlsMode mode = name == "--server-tls" ? ServerTlsMode::Implicit : ServerTlsMode::StartTls;
            // The command line may choose the other mode than the file.
            if (parsed.serverTls.mode != ServerTlsMode::Off && parsed.serverTls.mode != mode &&
                tlsModeFromFile == !one.where.empty()) {
                // Reached when both modes come from the same source. With --server-tls in the file
                // and --server-starttls on the command line the test fails and the second mode
                // stands.
                return fail("--server-tls and --server-starttls exclude each other: choose one");
            }
            parsed.serverTls.mode = mode;
            tlsModeFromFile = !one.where.empty();
            continue;
        }

        const NumberOption* number = nullptr;
        for (const NumberOption& candidate : kNumberOptions) {
            if (name == candidate.name) number = &candidate;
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
            // Port 0 asks for a free port when listening but names nothing to connect to, so it is
            // refused for the server alone.
            if (!SplitHostPort(value, &parsed.serverHost, &parsed.serverPort) || parsed.serverPort == 0) {
                return fail("invalid address '" + value + "' for --server: expected HOST:PORT with a port from 1 to 65535");
            }
            haveServer = true;
        } else if (IsScannerOption(name)) {
            std::string why;
            if (!ParseScannerOption(name, value, &parsed.settings.scanner, &why)) return fail(why);
            if (name == "--clamd" || name == "--scan-command") {
                // The same engine option given twice is no conflict, and the later value stands.
                // --scan-timeout-ms and --scan-error leave engineOption alone because they go with
                // either engine.
                if (!engineOption.empty() && engineOption != name) {
                    return fail("--clamd and --scan-command exclude each other: choose one engine");
                }
                engineOption = name;
            }
        } else if (name == "--backlog") {
            std::uint32_t backlog = 0;
            // Zero is refused because Start reads a backlog that is not above 0 as a request for
            // the system's largest.
            if (!ParseUnsigned(value, kMaxBacklog, &backlog) || backlog == 0) {
                return fail("invalid value '" + value + "' for --backlog: expected a whole number from 1 to " +
                            std::to_string(kMaxBacklog));
            }
            parsed.backlog = static_cast<int>(backlog);
        } else if (name == "--max-per-client") {
            std::uint32_t most = 0;
            if (!ParseUnsigned(value, kMaxPerClient, &most)) {
                return fail("invalid value '" + value + "' for --max-per-client: expected a whole number from 0 to " +
                            std::to_string(kMaxPerClient));
            }
            parsed.maxPerClient = most;
        } else if (name == "--max-connections") {
            std::uint32_t most = 0;
            // Zero is refused here because Start takes a maxConnections of 0 to mean that no limit
            // was given.
            if (!ParseUnsigned(value, kMaxConnections, &most) || most == 0) {
                return fail("invalid value '" + value + "' for --max-connections: expected a whole number from 1 to " +
                            std::to_string(kMaxConnections));
            }
            parsed.maxConnections = most;
        } else if (name == "--idle-timeout") {
            if (!ParseIdleTimeout(value, &parsed.idleTimeoutMs)) {
                return fail("invalid value '" + value +
                            "' for --idle-timeout: expected whole seconds, or milliseconds as in 1500ms, "
                            "at most 2147483647ms");
            }
        } else if (name == "--quarantine") {
            if (value.empty()) return fail("option '--quarantine' needs a folder");
            if (value.size() > kMaxQuarantineLength) {
                return fail("the folder for --quarantine is longer than " + std::to_string(kMaxQuarantineLength) +
                            " characters");
            }
            parsed.settings.quarantineDirectory = value;
        } else if (name == "--server-ca") {
            if (value.empty()) return fail("option '--server-ca' needs a file");
            parsed.serverTls.caFile = value;
        } else if (name == "--server-name") {
            if (value.empty() || value.find_first_of(" \t\r\n") != std::string::npos) {
                return fail("invalid value '" + value + "' for --server-name: expected a host name or address");
            }
            parsed.serverTls.serverName = value;
        } else if (name == "--module") {
            if (value.empty()) return fail("option '--module' needs a path");
            parsed.modulePath = value;
        } else if (name == "--user") {
            std::string why;
            // Asking now makes a bad name a command-line error with exit status 2, told before the
            // listener is bound.
            if (!platform::CheckUserName(value, &why)) return fail("invalid value '" + value + "' for --user: " + why);
            parsed.user = value;
        } else if (name == "--temp-dir") {
            if (value.empty()) return fail("option '--temp-dir' needs a folder");
            if (value.size() > kMaxTempDirectoryLength) {
                return fail("the folder for --temp-dir is longer than " + std::to_string(kMaxTempDirectoryLength) +
                            " characters");
            }
            parsed.settings.tempDirectory = value;
        } else {
            // Reached when kLongOptions has a name for which this chain has no branch.
            return fail("option '" + name + "' is not handled");
        }
    }
    where.clear();
    // The checks from here on concern the options as a whole, so their messages name no file and
    // line.
    if (!haveListen) return fail("--listen ADDR:PORT is required");
    if (!haveServer) return fail("--server HOST:PORT is required");
    // Without this check a forgotten --server-tls would go unnoticed: the CA file or the name
    // would be accepted, and the server's connection would run in plain text.
    if (parsed.serverTls.mode == ServerTlsMode::Off &&
        (!parsed.serverTls.caFile.empty() || !parsed.serverTls.serverName.empty())) {
        return fail("--server-ca and --server-name need --server-tls or --server-starttls");
    }
    if (parsed.serverTls.mode != ServerTlsMode::Off && !platform::TlsAvailable()) {
        return fail(std::string(parsed.serverTls.mode == ServerTlsMode::Implicit ? "--server-tls" : "--server-starttls") +
                    " is not available in this build: it has no TLS yet");
    }
    *options = parsed;
    return ParseStatus::Run;
}

// Builds the path from the program's own location, so the current folder plays no part. A length
// of 0, or one that fills the buffer and may mean a name cut short, is treated as no folder, and
// the bare file name remains.
std::string DefaultModulePath()
{
    char self[1024] = {};
    unsigned long length = platform::ModuleFileName(nullptr, self, sizeof(self));
    std::string folder = (length > 0 && length < sizeof(self)) ? FolderOf(std::string(self, length)) : std::string();
    return folder + platform::LibraryPrefix() + "VedaDiz3" + platform::LibrarySuffix();
}

// PrepareTempFolder relies on getting the same name in a later run of the same user, because that
// is how it finds the files a killed run left behind.
std::string PrivateFolderName()
{
    return "dodarar-" + platform::UserNameTag();
}

// Decides what RemoveStaleFiles may delete, so it must match neither the lock file in the same
// folder nor a stranger's file. "TPX1.TMP" and "tpxab.tmp" match, "dodarar.lock" does not.
bool IsMessageFileName(const std::string& name)
{
    // Windows file names ignore case, so the match does too.
    auto matches = [&name](std::size_t at, const char* lower) {
        for (std::size_t i = 0; lower[i]; ++i) {
            char c = name[at + i];
            // Lower-cases ASCII letters by hand, so the answer does not depend on the locale.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lower[i]) return false;
        }
        return true;
    };
    // The length is tested first, which keeps both matches inside the name. It also asks for at
    // least one character between the two parts: "tpx.tmp" has seven and is no message file.
    return name.size() > 7 && matches(0, "tpx") && matches(name.size() - 4, ".tmp");
}

namespace {

// Lines come from the accept loop, the connection threads and the scans: one
// at a time, so that they never interleave.
LineSink Serialised(LineSink sink)
{
    // An empty sink must stay empty: Say tests for that, and a wrapper around an empty function
    // would pass the test and throw when called.
    if (!sink) return sink;
    // Copying a std::function copies what its lambda captured. The shared pointer makes the copies
    // lock one and the same mutex. The mutex is not recursive, so a sink must not send a line
    // through the wrapper itself.
    auto lock = std::make_shared<std::mutex>();
    return [lock, sink](const std::string& line) {
        std::lock_guard<std::mutex> hold(*lock);
        sink(line);
    };
}

} // namespace

// Members are initialised in the order of their declaration, so m_options and m_messages must be
// declared before m_services, which is built from them and not from the parameters that were moved
// away.
HostProgram::HostProgram(ProgramOptions options, LineSink messages)
    : m_options(std::move(options)),
      m_messages(Serialised(std::move(messages))),
      m_services(m_options.settings, m_messages)
{
}

// Shutdown is due here when Start succeeded and Serve did not run to its end. After Serve the flag
// is already false. The other two calls may come a second time, because each clears what it has
// dealt with.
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

// Finds the five exports before it stores one, so a module that lacks a function leaves no usable
// pointer behind. On failure m_library is null again, which Start reads as "not started".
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
    // The places in this array tie the name table to the casts below: an export added or moved in
    // one needs the same change in the other.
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

// No thread may be inside the module when this runs, since its code goes away with the library.
// Shutdown waits for that first. A second call finds a null handle and changes nothing.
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
    // Set when PrepareTempFolder could not use the usual folder and made another. The usual one
    // stays in place for later runs.
    if (m_freshFolder.empty()) return;
    const std::string lock = m_services.TempDirectory() + kLockFileName;
    m_folderLock.Release();
    // The lock file itself would keep the folder from being empty, so it goes first. A message
    // file left inside has the same effect, and then folder and mail both stay.
    platform::RemoveFile(lock.c_str());
    platform::RemoveEmptyDirectory(m_freshFolder.c_str());
    m_freshFolder.clear();
}

// The folder must end in a separator, because names are appended to it as they stand. The caller
// must hold the folder's lock exclusively, or mail that another run is holding would be deleted
// along with the leftovers. The result counts removals that succeeded, and a folder that cannot be
// listed gives 0.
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

// Why a folder named for mail cannot hold it; empty when it can.
std::string MailFolderProblem(const std::string& folder)
{
    unsigned long attributes = platform::FileAttributes(folder.c_str());
    // The invalid value is ruled out before the directory bit is looked at, since the bits mean
    // nothing in it.
    if (attributes == platform::kInvalidFileAttributes || !(attributes & platform::kFileAttributeDirectory)) {
        return "does not exist or is no folder";
    }
    if (platform::WritableByOthersWithoutSticky(folder.c_str())) {
        return "may be written by other users and is not sticky, so they could replace the mail in it; "
               "name a folder only this user may write, or make it sticky";
    }
    if (!platform::IsPrivateFolder(folder.c_str())) {
        return "is not this user's alone (a folder of its own, no rights for group or others, or sticky)";
    }
    return std::string();
}

// Settles where messages are held. A folder named with --temp-dir is checked and used as it is,
// without a lock or any tidying. Without one the program makes its own folder, takes the lock in
// it and removes leftovers. Start calls this after the switch to --user, so the folder is made and
// judged with that user's rights.
bool HostProgram::PrepareTempFolder(std::string* error)
{
    if (!m_options.settings.tempDirectory.empty()) {
        const std::string& folder = m_services.TempDirectory();
        // The module holds no mail in a folder that depends on where it runs.
        if (!platform::IsAbsolutePath(m_options.settings.tempDirectory.c_str())) {
            *error = "the temporary folder " + m_options.settings.tempDirectory +
                     " is a relative path; the module would hold no mail there: name it from the root";
            return false;
        }
        // The module holds mail only in a folder that is the user's alone.
        const std::string problem = MailFolderProblem(folder);
        if (!problem.empty()) *error = "the temporary folder " + folder + " " + problem;
        // This way out leaves m_privateFolder unset and takes no lock, so RemoveHeldFiles deletes
        // in a named folder just the paths that scans have told it.
        return problem.empty();
    }

    // ParseCommandLine has no option for this parent, so a run from the command line goes on to
    // the system's temporary folder. A caller that fills ProgramOptions itself can name another.
    std::string parent = m_options.privateFolderParent;
    if (parent.empty()) {
        char system[260] = {};
        if (!platform::SystemTempDirectory(system, sizeof(system))) {
            *error = "cannot find the system's temporary folder; name one with --temp-dir";
            return false;
        }
        parent = system;
    }
    // A plain slash is accepted besides the platform's own separator, as Windows takes both.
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
        // Remembered so that RemoveFreshFolder can take it away at the end. A later run looks
        // under the usual name and would not find leftovers in this one.
        m_freshFolder = fresh;
    }
    // The extra character is the separator the folder gets behind its name.
    if (folder.size() + 1 > kMaxTempDirectoryLength) {
        *error = "the folder " + folder + " is longer than " + std::to_string(kMaxTempDirectoryLength) +
                 " characters; name a shorter one with --temp-dir";
        return false;
    }
    m_services.UseTempDirectory(folder);
    // Tells RemoveHeldFiles that files with a message file's name in this folder belong to this
    // program, even those no scan has named yet.
    m_privateFolder = true;
    const std::string& withSeparator = m_services.TempDirectory();
    // Every run shares the lock while it holds mail there. Files found while
    // no other run holds it are what a killed run left behind.
    const std::string lock = withSeparator + kLockFileName;
    // Tried exclusively first: success shows that no other run shares the folder now, so the
    // message files found in it belong to nobody.
    if (m_folderLock.TryAcquire(lock.c_str(), true)) {
        const int removed = RemoveStaleFiles(withSeparator);
        // Back to a shared hold, so that another run can use the folder at the same time. Its own
        // exclusive try then fails as long as this run lives, which protects the mail held here.
        m_folderLock.TryChange(false);
        Say("holding messages in " + withSeparator + "; removed " + std::to_string(removed) +
            " message file(s) an earlier run left there");
        return true;
    }
    // Another run may be tidying up just now: it shares the lock once done.
    const std::uint64_t deadline = platform::MonotonicMs() + kShareLockWaitMs;
    // Tries again about every 20 ms for at most two seconds. The run goes on even without the
    // lock, and RemoveHeldFiles then sees that it is not held and leaves files it does not know
    // alone.
    while (!m_folderLock.TryAcquire(lock.c_str(), false) && platform::MonotonicMs() < deadline) {
        platform::SleepMs(20);
    }
    Say("holding messages in " + withSeparator + ", which another dodarar uses too; its files stay");
    return true;
}

// Binds the listener early but keeps it in a local variable until the module has accepted its
// start, so each failure in between closes it on return. Clients that connect meanwhile wait in
// the backlog until Serve accepts them. When this fails, *error holds the reason and Serve refuses
// to run.
bool HostProgram::Start(std::string* error)
{
    if (m_library) {
        *error = "already started";
        return false;
    }
    // Resolved once for the whole run. A server that moves to another address is not found again
    // until the program is restarted.
    if (!platform::ResolveAddress(m_options.serverHost.c_str(), m_options.serverPort, &m_serverAddress)) {
        *error = "cannot resolve the server address " + m_options.serverHost;
        return false;
    }
    platform::SocketAddress listenAddress;
    if (!platform::ResolveAddress(m_options.listenHost.c_str(), m_options.listenPort, &listenAddress)) {
        *error = "cannot resolve the listen address " + m_options.listenHost;
        return false;
    }
    const bool overTls = m_options.serverTls.mode != ServerTlsMode::Off;
    if (overTls) {
        // Runs before the switch to --user, so with the rights the program was started with.
        if (!m_tlsTrust.Open(m_options.serverTls.caFile, error)) return false;
        m_tlsName = m_options.serverTls.serverName.empty() ? m_options.serverHost : m_options.serverTls.serverName;
    }
    // A result of 0 stands for a system without such a limit, and the code below then falls back
    // to a fixed number of connections.
    const unsigned long descriptors = platform::RaiseOpenFileLimit();
    // Over TLS a connection also holds the two ends of its socket pair and
    // the bridge's wake.
    const unsigned long perConnection = kDescriptorsPerConnection +
                                        (m_options.idleTimeoutMs > 0 ? kIdleWatchDescriptors : 0) + (overTls ? 3 : 0);
    unsigned long room = kConnectionsWithoutLimit;
    if (descriptors > 0) {
        // With 1024 descriptors, no TLS and the idle time-out on, a connection takes 2 + 1 = 3.
        // The reserve is 32 + 1024 / 16 = 96, which leaves room for (1024 - 96) / 3 = 309
        // connections. TLS makes it 6 for each and room for 154.
        const unsigned long reserved = kReservedDescriptors + descriptors / kConnectionsPerHeldFile;
        // The comparison keeps the unsigned subtraction from wrapping round when the limit is
        // smaller than the reserve. Such a limit still gives room for one connection.
        room = descriptors > reserved + perConnection ? (descriptors - reserved) / perConnection : 1;
    }
    m_capacity = room;
    // --max-connections can lower the room worked out from the descriptors but not raise it. Where
    // there is no descriptor limit it replaces the default outright, by a larger number too.
    if (m_options.maxConnections > 0 && (descriptors == 0 || m_options.maxConnections < room)) {
        m_capacity = m_options.maxConnections;
    }
    m_backlog = m_options.backlog > 0 ? m_options.backlog : platform::MaxListenBacklog();
    platform::ScopedSocket listener(platform::SocketListen(listenAddress, m_backlog));
    if (!listener.Valid()) {
        *error = "cannot listen on " + m_options.listenHost + ":" + std::to_string(m_options.listenPort) +
                 " (error " + std::to_string(platform::SocketLastError()) + ")";
        return false;
    }
    // The port may need root; nothing after it does. The held-mail folder
    // and the module are the user's.
    if (!m_options.user.empty()) {
        std::string why;
        if (!platform::SwitchToUser(m_options.user, &why)) {
            *error = "cannot run as user " + m_options.user + ": " + why;
            return false;
        }
        Say("running as user " + m_options.user + " (" + platform::CurrentUserIds() + ")");
    }
    if (!PrepareTempFolder(error)) return false;
    const std::string& quarantine = m_options.settings.quarantineDirectory;
    if (!quarantine.empty()) {
        const std::string problem = MailFolderProblem(quarantine);
        if (!problem.empty()) {
            *error = "the quarantine folder " + quarantine + " " + problem;
            return false;
        }
        Say("keeping infected messages in " + quarantine);
    }
    if (!LoadModule(error)) return false;
    m_services.SetScanObserver(this);
    // The observer is set before the module gets the services, so that even the first scan is
    // counted. A result other than 0 means the module refuses, and the steps are then undone so
    // that nothing points to a module that is gone.
    if (m_zuzaInit(InstallHostServices(&m_services), nullptr) != 0) {
        *error = "the module refused to start (ZuzaInit failed)";
        InstallHostServices(nullptr);
        m_services.SetScanObserver(nullptr);
        UnloadModule();
        return false;
    }
    // From here on the module is owed a ZuzaExit, so the destructor goes through Shutdown if Serve
    // does not.
    m_moduleInitialised = true;
    // Asked of the socket itself, because with port 0 the system has chosen the number.
    m_listenPort = platform::SocketLocalPort(listener.Get());
    // Keeps one descriptor in reserve. When accept finds none left, RefuseOnSpareDescriptor gives
    // this one up for a moment to accept a client and refuse it.
    m_spare.Reset(platform::SocketCreate(platform::SocketAddressFamily(listenAddress.Get())));
    m_listener = std::move(listener);
    std::string tlsNote;
    if (overTls) {
        tlsNote = std::string(m_options.serverTls.mode == ServerTlsMode::Implicit ? " over TLS" : " over TLS after STLS") +
                  " (certificate checked for " + m_tlsName +
                  (m_options.serverTls.caFile.empty() ? "" : ", also trusting " + m_options.serverTls.caFile) + ")";
    }
    Say("listening on " + m_options.listenHost + ":" + std::to_string(m_listenPort) + ", relaying to " +
        m_options.serverHost + ":" + std::to_string(m_options.serverPort) + tlsNote + ", backlog " +
        std::to_string(m_backlog));
    if (descriptors > 0) {
        Say("open descriptors limited to " + std::to_string(descriptors) + ": room for about " +
            std::to_string(room) + " connections at once");
    }
    // Said when the cap differs from the room in the line above, or when there was no such line
    // because the system has no limit.
    if (m_capacity != room || descriptors == 0) {
        Say("serving at most " + std::to_string(m_capacity) + " connections at once" +
            (m_options.maxConnections > 0 ? " (--max-connections)" : ""));
    }
    SayScanner();
    return true;
}

// A clamd that does not answer should show at the start, not at the first mail.
constexpr std::uint32_t kPingTimeoutMs = 5000;

// Sends clamd a single ping and reports how it went. A failed ping does not stop the start. The
// wait is the smaller of the scan time-out and 5 s: a time-out of 30000 ms waits at most 5000, one
// of 2000 ms waits 2000.
void HostProgram::SayScanner()
{
    const ScannerSettings& scanner = m_options.settings.scanner;
    bool answered = false;
    std::string why;
    if (scanner.engine == ScanEngine::Clamd) {
        ClamdScanner probe(scanner.clamd, std::min(scanner.timeoutMs, kPingTimeoutMs));
        answered = probe.Ping(&why);
    }
    Say(ScannerStartLine(scanner, answered, why));
}

// Sends the refusal line on a socket that still belongs to the caller, who also closes it. The
// refusal is counted before the send, so it is in the summary even when the client has gone. True
// means the whole line was taken, and callers add a remark to their log line otherwise.
bool HostProgram::Refuse(SOCKET client, const char* answer)
{
    m_refused.fetch_add(1);
    const int length = static_cast<int>(std::strlen(answer));
    // A fresh connection takes a line this short at once: the send never waits.
    return platform::SocketSend(client, answer, length) == length;
}

// A connection whose bytes the system counts gets a handle of the host's
// own to watch it by; one it does not count (none under Wine) goes
// unwatched, and the first such is said while no connection was counted.
bool HostProgram::WatchForIdleness(SOCKET client, Connection* connection)
{
    if (m_options.idleTimeoutMs == 0) return true;
    std::uint64_t bytes = 0;
    if (!platform::SocketByteCount(client, &bytes)) {
        if (!m_idleWatched && !m_idleUncountedSaid) {
            m_idleUncountedSaid = true;
            Say("the system keeps no count of a connection's bytes here: no idle time-out (--idle-timeout)");
        }
        return true;
    }
    m_idleWatched = true;
    // The module closes the client's socket itself, and the system may then give the same number
    // to a new connection. A handle of the host's own keeps the idle sweep from looking at the
    // wrong one.
    connection->watch.Reset(platform::SocketDuplicate(client));
    if (!connection->watch.Valid()) return false;
    connection->idle.Start(platform::MonotonicMs(), bytes);
    return true;
}

// Runs on the accept loop's thread and takes over the client: either a new thread gets the socket,
// or it is refused and closed here. Each refusal unlocks m_connectionsLock before it sends and
// logs, so that the running connections are not held up by it.
void HostProgram::StartConnection(SOCKET client)
{
    const int serial = m_accepted.fetch_add(1) + 1;
    const std::string peer = platform::SocketPeerAddress(client);
    const std::string address = ClientAddressOf(peer);
    std::unique_lock<std::mutex> hold(m_connectionsLock);
    // Finished connections count until ReapFinished has joined them, because their entries still
    // own a thread handle and the descriptor of their watch.
    if (m_capacity > 0 && m_connections.size() + m_finished.size() >= m_capacity) {
        hold.unlock();
        platform::ScopedSocket refused(client);
        const bool told = Refuse(refused.Get(), kRefusalBusy);
        Say("connection " + std::to_string(serial) + " from " + peer + " refused: " + std::to_string(m_capacity) +
            " connections are open" + (told ? "" : " (the client was gone)"));
        return;
    }
    // Success takes a place for this address, and it must be given back on each way out: by the
    // two failure branches below, or by the connection's own thread in LeaveClientCount.
    if (!m_clientCounts.TryEnter(address, m_options.maxPerClient)) {
        hold.unlock();
        platform::ScopedSocket refused(client);
        const bool told = Refuse(refused.Get(), kRefusalPerClient);
        std::uint64_t unsaid = 0;
        // Limits the log when one address keeps knocking. unsaid is the number of refusals passed
        // over since the last line, so none is lost from the account.
        if (m_perClientReport.Bite(platform::MonotonicMs(), &unsaid)) {
            Say("connection " + std::to_string(serial) + " from " + peer + " refused: " +
                std::to_string(m_options.maxPerClient) + " connections from " + address +
                " are open (--max-per-client)" + (told ? "" : " (the client was gone)") +
                (unsaid > 0 ? "; " + std::to_string(unsaid) + " more refused since the last such line" : ""));
        }
        return;
    }
    m_connections.emplace_back();
    // A std::list keeps the addresses and iterators of its elements valid while others come and
    // go, and even when an element is spliced into another list. The thread can therefore keep
    // this pointer, and MarkFinished can move the entry without a search.
    Connection* connection = &m_connections.back();
    connection->self = std::prev(m_connections.end());
    connection->serial = serial;
    connection->peer = peer;
    connection->address = address;
    if (!WatchForIdleness(client, connection)) {
        // Read at once, since the clean-up below may change the last error.
        const int error = platform::SocketLastError();
        m_clientCounts.Leave(address);
        // The new entry is still the last one, because the lock has been held since it was added.
        m_connections.pop_back();
        hold.unlock();
        platform::ScopedSocket refused(client);
        const bool told = Refuse(refused.Get(), kRefusalBusy);
        Say("connection " + std::to_string(serial) + " from " + peer + " refused: no handle left to watch it for "
            "idleness (error " + std::to_string(error) + ")" + (told ? "" : " (the client was gone)"));
        return;
    }
    connection->program = this;
    connection->client = client;
    // The fields the thread reads are set before it starts. The lock is still held here, and the
    // thread needs it before it can enter or finish, so it cannot move its entry before the handle
    // is stored.
    connection->thread.Reset(platform::StartThread(&HostProgram::RunConnection, connection));
    if (!connection->thread) {
        m_clientCounts.Leave(address);
        m_connections.pop_back();
        hold.unlock();
        platform::ScopedSocket refused(client);
        const bool told = Refuse(refused.Get(), kRefusalBusy);
        Say("cannot start a thread for connection " + std::to_string(serial) + "; refused" +
            (told ? "" : " (the client was gone)"));
    }
}

// Like the module's own: a server that takes longer is not there.
constexpr int kServerConnectMs = 20000;
// A server greets, a TLS client speaks, at once; a silent pair goes to the
// module after this, which waits for the greeting itself.
constexpr int kFirstBytesMs = 10000;
// A ClientHello's record header and its handshake type.
constexpr int kHelloBytes = 6;

// Connects without blocking, so that a stop or a client that hangs up can end the wait, which a
// blocking connect would not notice. The server's socket stays non-blocking on return, and
// ServeConnection sets it back before the module gets it. *why is filled for Unreachable alone.
HostProgram::Opening HostProgram::ConnectServer(SOCKET client, const platform::SocketWake& wake,
                                                platform::ScopedSocket* server, std::string* why)
{
    server->Reset(platform::SocketCreate(platform::SocketAddressFamily(m_serverAddress.Get())));
    if (!server->Valid() || platform::SocketSetBlocking(server->Get(), false) != 0) {
        *why = "no socket for it (error " + std::to_string(platform::SocketLastError()) + ")";
        return Opening::Unreachable;
    }
    // Even a non-blocking connect can succeed at once, as it may on the same machine.
    if (platform::SocketConnect(server->Get(), m_serverAddress.Get(), m_serverAddress.length) == 0) {
        return Opening::Ready;
    }
    const int error = platform::SocketLastError();
    if (!platform::SocketConnectInProgress(error)) {
        *why = "error " + std::to_string(error);
        return Opening::Unreachable;
    }
    // One deadline covers the whole loop, and each pass waits for what is left of it, so a client
    // that sends bytes does not stretch the 20 s.
    const std::uint64_t deadline = platform::MonotonicMs() + kServerConnectMs;
    // A client that leaves meanwhile ends the wait; one that speaks first is
    // looked at once the server is there.
    SOCKET watch = client;
    for (;;) {
        const std::uint64_t now = platform::MonotonicMs();
        if (now >= deadline) {
            *why = "no connection within " + std::to_string(kServerConnectMs / 1000) + " s";
            return Opening::Unreachable;
        }
        int soError = 0;
        const int rc =
            platform::SocketWaitConnect(server->Get(), static_cast<int>(deadline - now), &soError, &wake, watch);
        // Of the other results, 1 means that the connect is over and soError tells how, and 2 that
        // the client's socket has something to read. When the time runs out, the test at the top
        // of the loop ends it.
        if (rc == platform::kWaitWoken) return Opening::Stopped;
        if (rc == 1 && soError == 0) return Opening::Ready;
        if (rc == 1) {
            *why = "error " + std::to_string(soError);
            return Opening::Unreachable;
        }
        if (rc == SOCKET_ERROR) {
            *why = "error " + std::to_string(platform::SocketLastError());
            return Opening::Unreachable;
        }
        if (rc == 2) {
            // A peek leaves the bytes in place for the module. 0 means the client has closed in
            // order, and an error other than "would block" means a broken connection.
            const int peeked = platform::SocketPeek(client);
            if (peeked == 0 || (peeked < 0 && !platform::SocketWouldBlock(platform::SocketLastError()))) {
                return Opening::ClientLeft;
            }
            // Bytes that stay unread would end each further wait at once, so the client is no
            // longer watched and the loop waits for the server alone.
            watch = INVALID_SOCKET;
        }
    }
}

// Waits up to 10 s until one side has sent something. In POP3 the server speaks first, so a client
// that has already sent bytes may be starting TLS on the plain port, and a peek at them tells. A
// time-out, a failed wait or a word from the server alone gives Ready, and the module deals with
// the connection from there.
HostProgram::Opening HostProgram::AwaitFirstBytes(SOCKET client, SOCKET server, const platform::SocketWake& wake)
{
    const SOCKET sockets[2] = {client, server};
    bool ready[2] = {false, false};
    const int rc = platform::SocketSelectRead(sockets, ready, 2, kFirstBytesMs / 1000, (kFirstBytesMs % 1000) * 1000L,
                                              &wake);
    if (rc == platform::kWaitWoken) return Opening::Stopped;
    if (rc <= 0 || !ready[0]) return Opening::Ready;
    char first[kHelloBytes];
    // Fewer than six bytes may have arrived, so the test is given the number that was really seen.
    // The bytes stay queued, and a client that speaks plain POP3 loses nothing.
    const int got = platform::SocketPeekData(client, first, sizeof(first));
    if (got > 0 && LooksLikeTlsClientHello(std::string_view(first, static_cast<std::size_t>(got)))) {
        return Opening::ClientSpokeTls;
    }
    return Opening::Ready;
}

// Works out why a session ended from what its scans and error reports left in the record, as the
// module's return does not tell. The order decides: a withheld message comes first, then the first
// error code that counts, then a stop, and what remains is an ordinary close.
ConnectionEnd HostProgram::EndOf(const ConnectionRecord& record, std::string* detail)
{
    // A withheld message is the cause; the module's report that it cannot
    // open the file (-10) only follows from it.
    if (record.withheld) {
        *detail = "a scan withheld the message, which stays on the server";
        return ConnectionEnd::DroppedByModule;
    }
    for (std::int32_t code : record.errorCodes) {
        // A configuration the host refused makes a plain relay, no drop.
        if (code == kConfigurationQueryRejected) continue;
        *detail = "after error report " + ErrorReportText(code);
        return ConnectionEnd::DroppedByModule;
    }
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    return m_stopping ? ConnectionEnd::Stopping : ConnectionEnd::Closed;
}

// The pointer leads into the connection list. It stays valid until this function returns, because
// ReapFinished waits for the thread before the entry is destroyed.
unsigned HostProgram::RunConnection(void* raw)
{
    Connection* connection = static_cast<Connection*>(raw);
    connection->program->ServeConnection(connection->client, connection->serial, connection);
    return 0;
}

// Takes one client from accept to its end on a thread of its own. For a plain server it connects
// and waits for the first bytes, over TLS it leaves that to ServeOverTls. The module call then
// lasts as long as the session. After the closing log line the file paths, the client's place and
// the list entry are given back in that order.
void HostProgram::ServeConnection(SOCKET client, int serial, Connection* connection)
{
    platform::ScopedSocket owned(client);
    // Lives on this thread's stack and is filled by callbacks on the same thread, so its counters
    // need no lock.
    ConnectionRecord record;
    record.serial = serial;
    record.connection = connection;
    // Asked now, because the module closes the socket before the last line about this client is
    // written.
    record.client = platform::SocketPeerAddress(owned.Get());
    record.startedMs = platform::MonotonicMs();
    // Made for the lines that say them: an idle connection keeps no copy.
    auto name = [&] { return "connection " + std::to_string(serial) + " from " + record.client; };
    auto route = [&] { return name() + " to " + m_options.serverHost + ":" + std::to_string(m_options.serverPort); };
    const bool overTls = m_options.serverTls.mode != ServerTlsMode::Off;
    bool enter = false;
    {
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        // Read under the lock that Shutdown holds when it sets the flag: a thread that comes later
        // refuses its client and stays out of the module.
        enter = !m_stopping;
        if (enter) m_running.fetch_add(1);
    }
    auto said = [&](ConnectionEnd end, const std::string& detail) {
        const std::uint64_t elapsed = platform::MonotonicMs() - record.startedMs;
        Say(route() + " ended (" + ConnectionEndText(end, detail) + "): " + std::to_string(record.messages) +
            " message(s) of " + std::to_string(record.bytes) + " bytes scanned, " + std::to_string(record.detections) +
            " detection(s), " + std::to_string(record.scanErrors) + " scan error(s), " + std::to_string(elapsed) +
            " ms");
    };
    if (!enter) {
        const bool told = Refuse(owned.Get(), kRefusalStopping);
        Say(name() + " refused: stopping" + (told ? "" : " (the client was gone)"));
        LeaveClientCount(*connection);
        MarkFinished(connection);
        return;
    }
    platform::ScopedSocket server;
    std::string why;
    // Over TLS the set-up connects and waits for the greeting itself.
    Opening opening = Opening::Ready;
    if (!overTls) {
        platform::SocketWake wake; // for the opening alone: it holds a descriptor
        {
            std::lock_guard<std::mutex> hold(m_connectionsLock);
            // Looking at the flag and publishing the wake must happen under one hold of the lock.
            // If a stop came between the two, Shutdown would find no wake to signal and this
            // thread would sit out its full wait.
            if (m_stopping) {
                opening = Opening::Stopped;
            } else {
                connection->wake = &wake;
            }
        }
        if (opening == Opening::Ready) opening = ConnectServer(owned.Get(), wake, &server, &why);
        if (opening == Opening::Ready) opening = AwaitFirstBytes(owned.Get(), server.Get(), wake);
        {
            std::lock_guard<std::mutex> hold(m_connectionsLock);
            // Withdrawn under the lock while the wake still exists, because Shutdown signals
            // through this pointer under the same lock.
            connection->wake = nullptr;
        }
        // The waits may have tied the sockets to the wake; the module wants
        // them plain, and blocking as a host hands them over.
        wake.Forget(owned.Get());
        if (server.Valid()) wake.Forget(server.Get());
    }
    switch (opening) {
    case Opening::Unreachable:
        // A fresh connection takes a line this short at once.
        platform::SocketSend(owned.Get(), kRefusalUnreachable, static_cast<int>(std::strlen(kRefusalUnreachable)));
        said(ConnectionEnd::ServerUnreachable, why);
        break;
    case Opening::ClientSpokeTls:
        // Nothing is sent back: a line of POP3 is no TLS record, so the client could not read it.
        said(ConnectionEnd::ClientSpokeTls, std::string());
        break;
    case Opening::ClientLeft:
        said(ConnectionEnd::Closed, std::string());
        break;
    case Opening::Stopped:
        said(ConnectionEnd::Stopping, std::string());
        break;
    case Opening::Ready: {
        platform::SocketSetBlocking(owned.Get(), true);
        if (server.Valid()) platform::SocketSetBlocking(server.Get(), true);
        t_connection = &record;
        ProxyConnectionInfo info = {};
        std::snprintf(reinterpret_cast<char*>(info.hostData), sizeof(info.hostData), "dodarar connection %d", serial);
        info.remoteSocketCookie = static_cast<std::uint32_t>(serial);
        std::string refusal;
        std::int32_t result = 0;
        if (overTls) {
            result = ServeOverTls(owned.Get(), name(), info, &refusal);
        } else {
            result = m_zuzaMainEx(owned.Get(), server.Get(), &info);
        }
        t_connection = nullptr;
        // The text is set when ServeOverTls gave up before it called the module. The client's
        // socket is then still this thread's, and the reason can be sent to it.
        if (!refusal.empty()) {
            const bool told = Refuse(owned.Get(), RefusalLine(refusal).c_str());
            Say(name() + " refused: TLS with " + m_options.serverHost + ":" + std::to_string(m_options.serverPort) +
                " failed: " + refusal + (told ? "" : " (the client was gone)"));
        } else if (result == 0) {
            // Release gives up the socket without closing it. A second close could hit a number
            // the system has meanwhile given to another connection.
            owned.Release(); // the module has closed both
            if (server.Valid()) server.Release();
            std::string detail;
            const ConnectionEnd end = EndOf(record, &detail);
            said(end, detail);
        } else {
            // A result other than 0 leaves both sockets with the host: the client gets an answer
            // here, and the ScopedSockets close them at the end.
            const bool told = Refuse(owned.Get(), kRefusalNotTaken);
            Say("the module did not take " + name() + " (result " + std::to_string(result) + "); refused" +
                (told ? "" : " (the client was gone)"));
        }
        break;
    }
    }
    Forget(record);
    LeaveClientCount(*connection);
    m_running.fetch_sub(1);
    // Comes after the module call and the clean-up, because once the running list is empty
    // Shutdown takes it that no thread needs the module any more.
    MarkFinished(connection);
}

// Hands the module one end of a local socket pair in place of the server's socket, while a second
// thread, RunBridge, carries the bytes between the other end and the TLS session. The module runs
// on the calling thread, so the scan callbacks still find their record. Returns the module's
// result, or -1 with *refusal set when the set-up failed before the module saw the client.
std::int32_t HostProgram::ServeOverTls(SOCKET client, const std::string& name, const ProxyConnectionInfo& info,
                                       std::string* refusal)
{
    platform::ScopedSocket server;
    platform::TlsClient tls;
    std::string greeting;
    bool opened = false;
    {
        platform::SocketWake setupWake; // for the set-up alone: it holds a descriptor
        {
            std::lock_guard<std::mutex> hold(m_connectionsLock);
            if (m_stopping) {
                *refusal = "stopping";
                return -1;
            }
            // Entered under the same hold of the lock that looked at the flag, so a stop either is
            // seen above or finds this wake in the set.
            m_setupWakes.insert(&setupWake);
        }
        opened = OpenServerTls(m_tlsTrust, m_serverAddress, m_options.serverTls.mode, m_tlsName,
                               m_options.tlsTimings, &setupWake, &server, &tls, &greeting, refusal);
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        // Taken out before setupWake goes out of scope, or Shutdown could signal an object that no
        // longer exists.
        m_setupWakes.erase(&setupWake);
    }
    if (!opened) return -1;
    SOCKET pair[2] = {INVALID_SOCKET, INVALID_SOCKET};
    if (!platform::SocketStreamPair(&pair[0], &pair[1])) {
        *refusal = "cannot make a socket pair (error " + std::to_string(platform::SocketLastError()) + ")";
        tls.Close();
        return -1;
    }
    platform::ScopedSocket moduleEnd(pair[0]);
    platform::ScopedSocket bridgeEnd(pair[1]);
    Say(name + ": TLS with " + m_options.serverHost + ":" + std::to_string(m_options.serverPort) + " (" +
        tls.Description() + "), certificate valid for " + m_tlsName);
    BridgeTotals totals;
    std::thread bridge;
    // The std::thread constructor throws when the system gives it no thread. That is one client's
    // bad luck and must not leave this thread's function as an exception, so it becomes a refusal.
    try {
        // The bridge closes its end as it finishes, so that the module sees
        // the server's close at once.
        bridge = std::thread([&] {
            // The set-up has already taken the server's greeting off the connection, so it is
            // passed along here for the module, which expects to read it first.
            RunBridge(bridgeEnd.Get(), server.Get(), &tls, greeting, m_options.tlsTimings, &totals);
            bridgeEnd.Reset();
        });
    } catch (const std::system_error&) {
        *refusal = "cannot start a thread for the TLS bridge";
        tls.Close();
        return -1;
    }
    const std::int32_t result = m_zuzaMainEx(client, moduleEnd.Get(), &info);
    if (result == 0) {
        moduleEnd.Release(); // the module has closed it, which ends the bridge
    } else {
        // A module that did not take the connection has left its end open. Closing it here shows
        // the bridge the end, without which the join below could wait on and on.
        moduleEnd.Reset();
    }
    // The bridge thread uses locals of this function by reference, so it must be done before they
    // go. After the join the totals can be read without a lock.
    bridge.join();
    // The two ordinary ends are known by their wording, so a change to these texts in the bridge
    // needs the same change here, or ordinary sessions would get an extra log line.
    if (totals.end != "the module closed the connection" && totals.end != "the server closed the connection") {
        Say(name + ": the TLS bridge ended: " + totals.end + " (" + std::to_string(totals.toServer) + " bytes to the server, " +
            std::to_string(totals.toModule) + " from it)");
    }
    return result;
}

// Notes an open scan, which keeps CloseIdleConnections from ending a session that is quiet because
// its message is being scanned. The path goes into the shared set, for RemoveHeldFiles on another
// thread, and into the record, by which Forget takes it out again. An empty path counts as a scan
// but leaves no file to remember.
void HostProgram::ScanStarted(const std::string& path)
{
    ConnectionRecord* record = static_cast<ConnectionRecord*>(t_connection);
    if (record) record->connection->scansOpen.fetch_add(1);
    if (path.empty()) return;
    {
        std::lock_guard<std::mutex> hold(m_heldLock);
        m_heldFiles.insert(path);
    }
    if (record) record->files.push_back(path);
}

// Must follow ScanStarted on the same thread: without it scansOpen would stay above zero, and the
// connection would count as busy for the rest of its life. Connection threads add to the
// program-wide totals at the same time, which is why these are atomic, while the record belongs to
// one thread.
void HostProgram::ScanFinished(const ScanNote& note)
{
    m_messagesScanned.fetch_add(1);
    m_bytes.fetch_add(note.bytes);
    if (note.failed) m_scanErrors.fetch_add(1);
    if (ConnectionRecord* record = static_cast<ConnectionRecord*>(t_connection)) {
        record->connection->scansOpen.fetch_sub(1);
        record->messages += 1;
        record->bytes += note.bytes;
        if (note.detected) record->detections += 1;
        if (note.failed) record->scanErrors += 1;
        // Set but not cleared by later scans, so EndOf names it as the cause even when further
        // messages went well.
        if (note.withheld) record->withheld = true;
    }
}

void HostProgram::ErrorReported(std::int32_t code)
{
    // The codes keep the order in which they came, since EndOf names the first one that counts. A
    // report from a thread that serves no connection has no record to go to and is dropped.
    if (ConnectionRecord* record = static_cast<ConnectionRecord*>(t_connection)) record->errorCodes.push_back(code);
}

// Its thread is done: the accept loop joins it with the next finished ones,
// without a walk over those still running.
void HostProgram::MarkFinished(Connection* connection)
{
    // Set before the lock is taken, so that an idle sweep that holds the lock right now can see it
    // and pass this connection over.
    connection->finished.store(true);
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    // Moves the list node itself, so the entry keeps its address. It also takes it off
    // m_connections, whose emptiness is what Shutdown waits for.
    m_finished.splice(m_finished.end(), m_connections, connection->self);
}

// Its place is free before the connection counts as gone.
void HostProgram::LeaveClientCount(const Connection& connection)
{
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    m_clientCounts.Leave(connection.address);
}

// The module deletes a connection's files before the connection ends.
void HostProgram::Forget(const ConnectionRecord& record)
{
    std::lock_guard<std::mutex> hold(m_heldLock);
    for (const std::string& path : record.files) {
        auto it = m_heldFiles.find(path);
        // Erases by iterator, one entry for one noted path. Erasing by value would take out equal
        // paths as well.
        if (it != m_heldFiles.end()) m_heldFiles.erase(it);
    }
}

// Meant for the quick exit after a second stop request, while connections may still be running. It
// copies the paths first, so that threads reporting scans are not held up while files are deleted.
// The result counts the files that were really removed.
int HostProgram::RemoveHeldFiles()
{
    // A set, so that a path noted twice is tried and counted once.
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

// Reads the counters one after another, so during a run they may belong to slightly different
// moments. Serve asks after Shutdown, when the connection threads are done and the numbers are
// final.
std::string HostProgram::SummaryLine()
{
    return "stopped after " + std::to_string(m_accepted.load()) + " connection(s) (" +
           std::to_string(m_refused.load()) + " refused), " + std::to_string(m_messagesScanned.load()) + " message(s) of " +
           std::to_string(m_bytes.load()) + " bytes scanned, " + std::to_string(m_services.Detections()) +
           " detection(s), " + std::to_string(m_scanErrors.load()) + " scan error(s)";
}

// Joins finished threads and destroys their entries, which also closes the watch handles. The
// entries are first moved to a local list, so that neither the waiting nor the destroying happens
// under the lock. With all set it takes the running list too, and Shutdown does that once the list
// is empty.
void HostProgram::ReapFinished(bool all)
{
    std::list<Connection> done;
    {
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        done.splice(done.end(), m_finished);
        if (all) done.splice(done.end(), m_connections);
    }
    for (Connection& connection : done) {
        // For an entry from m_finished the wait is short, as its thread has just its clean-up and
        // return left.
        if (connection.thread) platform::WaitHandle(connection.thread.Get(), platform::kInfinite);
    }
}

// Entries that still wait to be joined are in the other list and do not count, so true means that
// each thread has passed MarkFinished.
bool HostProgram::AllConnectionsFinished()
{
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    return m_connections.empty();
}

// accept found no descriptor for the waiting client. The spare one lets it
// hear "-ERR" instead of nothing; the pause keeps the loop from spinning
// while the shortage lasts.
void HostProgram::RefuseOnSpareDescriptor()
{
    ++m_shortages;
    // Read before the socket calls below, which would overwrite the error accept left.
    const int error = platform::SocketLastError();
    bool told = false;
    if (m_spare.Valid()) {
        m_spare.Reset();
        SOCKET listener = m_listener.Get();
        bool ready = false;
        // The waiting client may have given up meanwhile, and accept could then wait for the next
        // one. A look with no waiting time asks first.
        if (platform::SocketSelectRead(&listener, &ready, 1, 0, 0) == 1 && ready) {
            platform::ScopedSocket refused(platform::SocketAccept(listener));
            if (refused.Valid()) {
                // This client does not pass through StartConnection, so it is counted here, which
                // keeps the refused ones a part of the accepted in the summary.
                m_accepted.fetch_add(1);
                told = Refuse(refused.Get(), kRefusalBusy);
            }
        }
        // The refused client's socket was closed at the end of its block, so a descriptor is free
        // again to be held for the next shortage.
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

// Accepts clients until a stop is asked for and holds the caller for the whole run. Without a
// successful Start it returns a failure at once. It ends through Shutdown, which closes the
// listener and unloads the module, so a second call fails in the same way.
int HostProgram::Serve(const std::function<bool()>& externalStop)
{
    if (!m_moduleInitialised || !m_listener.Valid()) return kExitFailure;
    int exitCode = kExitOk;
    bool reportedSelectFailure = false;
    long slice = m_stopWake.Valid() ? kWokenAcceptSliceUs : kAcceptSliceUs;
    if (m_options.idleTimeoutMs > 0) {
        // A quarter of the time-out, within the two limits: 600000 ms gives 150000 and is cut to
        // 5000, while 1500 ms gives 375 and the loop wakes about every 375 ms.
        std::uint64_t sweepMs = m_options.idleTimeoutMs / 4;
        if (sweepMs > kLongestIdleSweepMs) sweepMs = kLongestIdleSweepMs;
        if (sweepMs < kShortestIdleSweepMs) sweepMs = kShortestIdleSweepMs;
        if (static_cast<long>(sweepMs * 1000) < slice) slice = static_cast<long>(sweepMs * 1000);
    }
    while (!m_stopRequested.load() && !(externalStop && externalStop())) {
        SOCKET listener = m_listener.Get();
        bool ready = false;
        // Ends with a client, with a signal on the stop wake or when the slice is over. The slice
        // is split into whole seconds and the rest: 5000000 us are 5 s and 0 us.
        int count = platform::SocketSelectRead(&listener, &ready, 1, slice / 1000000, slice % 1000000, &m_stopWake);
        // Stands before the tests that skip the rest of the pass, so finished threads are joined
        // and idle sessions closed even when no client comes or the wait itself fails.
        ReapFinished(false);
        if (m_idleWatched && platform::MonotonicMs() >= m_nextIdleSweepMs) {
            // Under load the loop comes by here once for each client. The stored time keeps the
            // sweeps apart all the same.
            m_nextIdleSweepMs = platform::MonotonicMs() + static_cast<std::uint64_t>(slice / 1000);
            CloseIdleConnections();
        }
        if (count == platform::kWaitWoken) continue;
        if (count == SOCKET_ERROR) {
            if (!reportedSelectFailure) {
                Say("waiting for clients failed (error " + std::to_string(platform::SocketLastError()) + ")");
                reportedSelectFailure = true;
            }
            // Without a pause a lasting failure would make the loop spin, since the wait then
            // returns at once.
            platform::SleepMs(kAcceptSliceUs / 1000);
            continue;
        }
        if (count <= 0 || !ready) continue;
        // The client may be gone again by now. An error other than a shortage of descriptors is
        // passed over, and the loop waits for the next client.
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

// A session that moved no byte either way for the time-out, while no scan
// was open, is ended: the shutdown through the host's own handle shows the
// module the client's end, and the server, which saw no QUIT, keeps the mail.
void HostProgram::CloseIdleConnections()
{
    const std::uint64_t now = platform::MonotonicMs();
    // Lines are gathered under the lock and said after it, so that a slow sink does not hold up
    // threads that want to finish.
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        for (Connection& connection : m_connections) {
            if (!connection.watch.Valid() || connection.idleClosed || connection.finished.load()) continue;
            std::uint64_t bytes = 0;
            // No count this time tells nothing: the next sweep looks again.
            if (!platform::SocketByteCount(connection.watch.Get(), &bytes)) continue;
            const std::uint64_t quiet = connection.idle.Observe(now, bytes, connection.scansOpen.load() > 0);
            if (quiet < m_options.idleTimeoutMs) continue;
            // Set even when the shutdown below fails, so a connection is counted and reported as
            // idle once and later sweeps skip it.
            connection.idleClosed = true;
            // Counted before the shutdown: whoever sees the connection end
            // finds it counted.
            m_idleClosed.fetch_add(1);
            // Closing the host's handle would not be enough: the connection lives on while the
            // module's handle to it is open, whereas a shutdown acts on the connection itself.
            const bool shut = platform::SocketShutdown(connection.watch.Get()) == 0;
            const int error = shut ? 0 : platform::SocketLastError();
            lines.push_back("connection " + std::to_string(connection.serial) + " from " + connection.peer +
                            " closed: idle for " + std::to_string(quiet) + " ms (--idle-timeout)" +
                            (shut ? "" : " (the shutdown failed, error " + std::to_string(error) + ")"));
        }
    }
    for (const std::string& line : lines) Say(line);
}

// Ends the run in a fixed order: no new clients, the stopping flag, a wake for the threads still
// waiting, then the module's sessions, and its exit and unloading last. It calls through the
// module's function pointers, so the module must be initialised. Both Serve and the destructor
// come here, and the cleared flag keeps it from running twice.
void HostProgram::Shutdown()
{
    m_listener.Reset();
    m_spare.Reset();
    {
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        // Flag and wakes share one hold of the lock. A thread that has its wake in place is
        // signalled below, and one that comes later finds the flag first.
        m_stopping = true;
        // Connections the module does not have yet: their own waits.
        for (Connection& connection : m_connections) {
            if (connection.wake) connection.wake->Signal();
        }
        // A TLS set-up under way gives up at once.
        for (platform::SocketWake* wake : m_setupWakes) wake->Signal();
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
    // The list is empty now, and a thread leaves it after its call into the module has returned,
    // so no session is inside.
    m_zuzaExit();
    // The threads are joined before the library is unloaded and before this object can be
    // destroyed.
    ReapFinished(true);
    m_moduleInitialised = false;
    InstallHostServices(nullptr);
    m_services.SetScanObserver(nullptr);
    UnloadModule();
    RemoveFreshFolder();
}

// Turns the arguments into a run and its outcome into the exit status. The program object lives in
// an inner block, so it is destroyed, and the module with it, while the socket library and the
// stop handler are still in place.
int RunDodarar(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

    ProgramOptions options;
    std::string error;
    const bool journal = StandardErrorIsJournal();
    auto tell = [journal](const std::string& line) {
        std::fprintf(stderr, "%s\n", StampedLine("dodarar: " + line, journal).c_str());
        std::fflush(stderr);
    };
    switch (ParseCommandLine(arguments, &options, &error)) {
    case ParseStatus::Help:
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    case ParseStatus::Error:
        tell(error);
        std::fprintf(stderr, "%s\n", StampedLine("Try 'dodarar --help' for more information.", journal).c_str());
        return kExitUsage;
    case ParseStatus::Run:
        break;
    }

    if (!platform::SocketsStartup()) {
        tell("cannot start the socket library");
        return kExitFailure;
    }
    // Before the listener opens, so that a stop request never finds the
    // default handler once clients can connect.
    if (!platform::InstallStopSignalHandler()) {
        // A warning and no failure: the relay works without the handler, but a stop then skips the
        // orderly shutdown.
        tell("warning: cannot catch Ctrl-C; it will end the program at once");
    }
    int exitCode = kExitFailure;
    {
        HostProgram program(options);
        platform::SetStopSignalWake(program.StopWake());
        if (program.Start(&error)) {
            // A second Ctrl-C must not wait for a shutdown that hangs, nor
            // leave mail behind in the held files.
            std::atomic<bool> served{false};
            auto quitIfAsked = [&program, &tell] {
                if (!platform::QuitAtOnceRequested()) return;
                const int removed = program.RemoveHeldFiles();
                tell("quitting at once: removed " + std::to_string(removed) + " held message file(s)");
                tell(program.SummaryLine());
                // Leaves without destructors or exit handlers. Connection threads may still be
                // using the program's objects, and an orderly exit could wait for the very
                // shutdown that hangs.
                std::_Exit(kExitForced);
            };
            // Needs a thread of its own, because this one is inside Serve until the shutdown has
            // ended.
            std::thread watcher([&served, &quitIfAsked] {
                while (!served.load()) {
                    quitIfAsked();
                    platform::SleepMs(kQuitPollMs);
                }
            });
            exitCode = program.Serve([] { return platform::StopSignalReceived(); });
            served.store(true);
            // The watcher refers to locals of this block, so it must have ended before they go out
            // of scope.
            watcher.join();
            // Catches a request that came after the watcher's last look, so that it still gives
            // the forced exit status.
            quitIfAsked();
        } else {
            tell(error);
        }
        // Taken back before the program object, which owns the wake, is destroyed at the end of
        // this block. A later signal would otherwise reach for an object that is gone.
        platform::SetStopSignalWake(nullptr);
    }
    platform::RemoveStopSignalHandler();
    platform::SocketsCleanup();
    return exitCode;
}

} // namespace host
