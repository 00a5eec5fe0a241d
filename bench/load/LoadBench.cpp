// pop3_load: POP3 clients in numbers against a server, straight and through
// dodarar, with every retrieved message compared byte for byte with the same
// message fetched straight from the server; and single retrievals timed
// against their floor. Run it with --help; bench/load/run.sh runs the cases.
//
// The figures of dodarar itself (memory, threads, descriptors, processor
// time) come from /proc of this machine: dodarar runs here natively or under
// Wine, the tool always natively, so this program is for Linux only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/load/ProcessFigures.h"
#include "host/HostProgram.h"
#include "host/HostServices.h"
#include "platform/Process.h"
#include "platform/OpenFiles.h"
#include "platform/Sockets.h"
#include "tests/support/Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
// A reserved exit status, so that a script can tell a case that could not be measured from one
// that failed with 1; main returns it only when ReadServerInfo sets *unavailable.
constexpr int kExitSkipped = 77; // no server to measure against
// Compared byte for byte, with both blanks and the line end, so it is 13 bytes long.
// Pop3Client::Retrieve needs that many bytes in hand before it can be sure that a line is a
// keep-alive line and not the start of the message.
const std::string kCommentsLine = "Comments:  \r\n";
// Descriptors the tool needs besides one socket per client.
constexpr unsigned long kSpareDescriptors = 64;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The result is cut at 63 characters by snprintf, which is ample for the times, sizes and ratios
// printed here. Fixed(2.0, 1) gives "2.0", so the columns of the summary row keep their number of
// decimals.
std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Takes its own copy, because sorting would otherwise disturb the caller's order. With an even
// count it averages the two middle values: 5, 1, 3, 9 sort to 1, 3, 5, 9, middle is 2, and the
// result is (3 + 5) / 2 = 4. An empty list gives 0, so callers that divide by a median have to
// rule that out first.
double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ---- Command line

struct Options {
    std::string mode; // "load" or "floor"
    std::string serverInfo;
    std::string proxy;
    // Zero means that no process is sampled; ParseOptions accepts only 1 and above, so a given
    // process id cannot be mistaken for it.
    long pid = 0;
    // Empty until ParseOptions sets the default of message 1. The order is the order of retrieval,
    // and a number given twice is retrieved twice by each client.
    std::vector<int> messages;
    std::string label;
    // load
    int clients = 50;
    int spreadMs = 0;
    int connectMs = 30000;
    int greetMs = 30000;
    int stallMs = 60000;
    bool skipDirect = false;
    // floor
    int repeat = 5;
    std::string curl;
    std::string dodararLog;
    std::string tempDir;
};

// The defaults quoted in this text repeat the initialisers in Options and the {1} set in
// ParseOptions. Nothing ties them together, so a change to one has to be made in the other as
// well.
const char kUsage[] =
    "Usage: pop3_load load  --server-info FILE [--proxy ADDR:PORT] [options]\n"
    "       pop3_load floor --server-info FILE --proxy ADDR:PORT [options]\n"
    "\n"
    "load: N clients connect (all at once, or spread out over a time), log in\n"
    "with USER/PASS, RETR each of the messages and QUIT, first straight to the\n"
    "server, then through dodarar at --proxy. Every answer is compared byte for\n"
    "byte with the same RETR fetched straight from the server beforehand (the\n"
    "keep-alive 'Comments:  ' lines ahead of a held message are counted and left\n"
    "out). Prints errors by kind, exact/total, aggregate MiB/s both ways and,\n"
    "with --pid, dodarar's peak memory, threads, descriptors and processor time.\n"
    "\n"
    "floor: one client RETRs each message --repeat times straight, through\n"
    "dodarar, and from a server that answers from memory; the median through\n"
    "dodarar is set against the floor: the direct time, plus the scan (as\n"
    "dodarar's log says, with --dodarar-log; else the built-in scanner's time\n"
    "here on the message read from a file), plus the client's time from\n"
    "memory. With --curl the same with curl as client.\n"
    "\n"
    "Options:\n"
    "  --server-info FILE  key=value file of the server: port, user, password\n"
    "                      (server.txt of tests/system/dovecot/dovecot-fixture.sh;\n"
    "                      'unavailable=...' there: exit 77)\n"
    "  --proxy ADDR:PORT   where dodarar listens (load without it: direct only)\n"
    "  --pid PID           dodarar's process id, sampled from /proc while it runs\n"
    "  --messages LIST     message numbers, comma-separated (default 1)\n"
    "  --label TEXT        name of the case in the summary line\n"
    "  --clients N         load: clients (default 50)\n"
    "  --spread-ms MS      load: starts spread evenly over MS (default 0: one burst)\n"
    "  --connect-ms MS     load: connect time-out (default 30000)\n"
    "  --greet-ms MS       load: time-out for the greeting (default 30000)\n"
    "  --stall-ms MS       load: longest silence within an answer (default 60000)\n"
    "  --skip-direct       load: through dodarar only\n"
    "  --repeat N          floor: retrievals per message and way (default 5)\n"
    "  --curl PATH         floor: also time PATH pop3://... straight and through\n"
    "  --dodarar-log FILE  floor: also report the scan time from dodarar's\n"
    "                      per-scan lines in its output\n"
    "  --temp-dir DIR      floor: folder for the scanner's file (default: system's)\n"
    "  -h, --help          this text\n"
    "\n"
    "The last line is a summary of key=value pairs ('row ...') for scripts.\n"
    "Exit status: 0 when every retrieval was exact, 1 otherwise or on failure,\n"
    "2 for a bad command line, 77 when the server is unavailable.\n";

// Accepts plain decimal digits only, so a sign, a blank or a unit is refused. The limit of nine
// digits is checked before std::stol, which would throw on a number too large for long; it also
// caps the result at 999999999 whatever maximum is passed. *out is written only on success, so a
// default already there survives a bad value.
bool ParseNumber(const std::string& text, long minimum, long maximum, long* out)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long value = std::stol(text);
    if (value < minimum || value > maximum) return false;
    *out = value;
    return true;
}

// Every item must be a number from 1 to 1000000: "1,3,3" gives three entries, the repeated one
// included, while "1,,2" fails on its empty item. An empty text yields no items and fails too. The
// list is cleared at the start, so after a failure it may hold the items read before the bad one.
bool ParseList(const std::string& text, std::vector<int>* out)
{
    out->clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        long value = 0;
        if (!ParseNumber(item, 1, 1000000, &value)) return false;
        out->push_back(static_cast<int>(value));
    }
    return !out->empty();
}

// 0 to run, 1 for help, 2 for an error (said on standard error).
int ParseOptions(int argc, char** argv, Options* options)
{
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "pop3_load: %s\nTry 'pop3_load --help'.\n", why.c_str());
        return 2;
    };
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is looked for in a pass of its own, so that it wins over an otherwise wrong or
    // incomplete command line, wherever it stands.
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") return 1;
    }
    if (args.empty() || (args[0] != "load" && args[0] != "floor")) return fail("say 'load' or 'floor' first");
    options->mode = args[0];
    options->messages = {1};
    // Ties an option name to the field it fills and the range it may have. A new numeric option
    // needs only a field in Options, a line in the table and its text in kUsage; the loop below
    // does the rest.
    struct Number {
        const char* name;
        int* field;
        long minimum, maximum;
    };
    const Number numbers[] = {
        {"--clients", &options->clients, 1, 100000},   {"--spread-ms", &options->spreadMs, 0, 3600000},
        {"--connect-ms", &options->connectMs, 1, 600000}, {"--greet-ms", &options->greetMs, 1, 600000},
        {"--stall-ms", &options->stallMs, 1, 600000},  {"--repeat", &options->repeat, 1, 1000},
    };
    const std::pair<const char*, std::string*> texts[] = {
        {"--server-info", &options->serverInfo}, {"--proxy", &options->proxy},
        {"--label", &options->label},            {"--curl", &options->curl},
        {"--dodarar-log", &options->dodararLog}, {"--temp-dir", &options->tempDir},
    };
    // Starts at 1 because the mode is the first argument. An option given twice keeps its last
    // value, since each match simply overwrites the field.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--skip-direct") {
            options->skipDirect = true;
            continue;
        }
        // Whatever is not the lone flag above takes the next argument as its value, even one that
        // starts with dashes. An unknown option at the very end also lands here, before its name
        // has been looked up, hence the two-sided wording of the message.
        if (i + 1 >= args.size()) return fail("'" + name + "' needs a value, or is unknown");
        const std::string& value = args[++i];
        bool known = false;
        for (const Number& number : numbers) {
            if (name != number.name) continue;
            long parsed = 0;
            if (!ParseNumber(value, number.minimum, number.maximum, &parsed))
                return fail("invalid value '" + value + "' for " + name);
            *number.field = static_cast<int>(parsed);
            known = true;
        }
        for (const auto& text : texts) {
            if (name != text.first) continue;
            *text.second = value;
            known = true;
        }
        if (name == "--pid") {
            if (!ParseNumber(value, 1, 0x7FFFFFFF, &options->pid)) return fail("invalid process id '" + value + "'");
            known = true;
        } else if (name == "--messages") {
            if (!ParseList(value, &options->messages)) return fail("invalid message list '" + value + "'");
            known = true;
        }
        // Reached only after both tables and the two special names have been tried; each of them
        // sets `known` on a match, so a new kind of option must do the same or it is rejected
        // here.
        if (!known) return fail("unknown option '" + name + "'");
    }
    // The checks that involve more than one option wait until the loop is done, so the options may
    // come in any order.
    if (options->serverInfo.empty()) return fail("--server-info FILE is required");
    if (options->mode == "floor" && options->proxy.empty()) return fail("floor needs --proxy");
    // The label ends up as the value of case= in the summary row, so it is filled with the mode
    // rather than left empty.
    if (options->label.empty()) options->label = options->mode;
    return 0;
}

// ---- The server and the references

struct Server {
    // Both addresses are resolved once by ReadServerInfo and then shared read-only by the client
    // threads. `proxy` and `proxyPort` mean something only when haveProxy is true.
    platform::SocketAddress direct;
    platform::SocketAddress proxy;
    bool haveProxy = false;
    std::string host = "127.0.0.1";
    int port = 0;
    int proxyPort = 0;
    std::string user;
    std::string password;
};

// False with *unavailable set when the file says so.
bool ReadServerInfo(const Options& options, Server* server, std::string* why, bool* unavailable)
{
    std::ifstream in(options.serverInfo);
    if (!in) {
        *why = "cannot read " + options.serverInfo;
        return false;
    }
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so a value may contain more of them: "password=a=b" is
        // stored as "a=b". Lines without one are passed over, and a repeated key keeps its last
        // value.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Looked at before the port, because a file that reports the server as unavailable need not
    // name one; the other way round, main would return 1 for a failure instead of the status for a
    // skipped case.
    if (values.count("unavailable")) {
        *why = "server unavailable: " + values["unavailable"];
        *unavailable = true;
        return false;
    }
    long port = 0;
    // Indexing the map creates an empty string for a missing key, which ParseNumber refuses, so a
    // missing port and a malformed one end in the same message. A missing user or password is not
    // reported here but becomes an empty string.
    if (!ParseNumber(values["port"], 1, 65535, &port)) {
        *why = options.serverInfo + " names no port";
        return false;
    }
    server->port = static_cast<int>(port);
    server->user = values["user"];
    server->password = values["password"];
    if (!platform::ResolveAddress(server->host.c_str(), server->port, &server->direct)) {
        *why = "cannot resolve " + server->host;
        return false;
    }
    if (!options.proxy.empty()) {
        std::string host;
        if (!host::SplitHostPort(options.proxy, &host, &server->proxyPort) ||
            !platform::ResolveAddress(host.c_str(), server->proxyPort, &server->proxy)) {
            *why = "invalid --proxy " + options.proxy;
            return false;
        }
        server->haveProxy = true;
    }
    return true;
}

// What can go wrong for one client, in the order of its dialogue.
enum class Failure { None, Connect, NeverGreeted, Refused, Reset, Stalled, Mismatch };
// The number of enumerators above, None included. It sizes LoadFigures::byKind, which is indexed
// by the enumerator's value, and ends the loops that print the kinds from 1 to 6. A new kind needs
// this raised and a case in FailureName.
constexpr int kFailureKinds = 7;

const char* FailureName(Failure failure)
{
    switch (failure) {
    case Failure::None: return "none";
    case Failure::Connect: return "connect";
    case Failure::NeverGreeted: return "never_greeted";
    case Failure::Refused: return "refused";
    case Failure::Reset: return "reset";
    case Failure::Stalled: return "stalled";
    case Failure::Mismatch: return "mismatch";
    }
    return "?";
}

// One client connection with its own receive buffer; every wait has a
// deadline, so that a peer that goes silent cannot hold the run.
class Pop3Client {
public:
    // The 64 KiB buffer is on the heap, as each client runs on a thread of its own and the stack
    // of a thread is better kept small. It bounds one receive, not the size of a message.
    Pop3Client() : m_buffer(1 << 16) {}

    Failure Connect(const platform::SocketAddress& address, int timeoutMs, std::string* detail)
    {
        // The socket has to be of the family of the address, since the proxy's address comes from
        // the command line and need not be of the same family as the server's.
        m_socket.Reset(platform::SocketCreate(platform::SocketAddressFamily(address.Get())));
        if (!m_socket.Valid()) return Fail(Failure::Connect, "socket: error " + Error(), detail);
        // Non-blocking only for the time of the connect: a blocking connect would wait as long as
        // the system likes, and timeoutMs would have no effect.
        if (platform::SocketSetBlocking(m_socket.Get(), false) != 0)
            return Fail(Failure::Connect, "non-blocking: error " + Error(), detail);
        if (platform::SocketConnect(m_socket.Get(), address.Get(), address.length) != 0) {
            const int error = platform::SocketLastError();
            // A non-blocking connect normally reports that it is still in progress, which is not
            // an error. Anything else has failed at once, and a connect that succeeds at once
            // skips this whole block.
            if (!platform::SocketConnectInProgress(error))
                return Fail(Failure::Connect, "error " + std::to_string(error), detail);
            int result = 0;
            // There are two results to tell apart: `waited` says whether the wait itself ended (0
            // for the time-out, 1 for a finished attempt), and `result` says how the attempt went.
            // A refused connection is a finished attempt with a non-zero `result`, so both must be
            // checked.
            const int waited = platform::SocketWaitConnect(m_socket.Get(), timeoutMs, &result);
            if (waited == 0) return Fail(Failure::Connect, "timed out", detail);
            if (waited != 1) return Fail(Failure::Connect, "wait: error " + Error(), detail);
            if (result != 0) return Fail(Failure::Connect, "error " + std::to_string(result), detail);
        }
        // Send relies on this: it takes a result of zero or less as a broken connection, and on a
        // non-blocking socket a full send buffer would look just like that.
        if (platform::SocketSetBlocking(m_socket.Get(), true) != 0)
            return Fail(Failure::Connect, "blocking: error " + Error(), detail);
        return Failure::None;
    }

    // The greeting, then USER and PASS.
    Failure Login(const Server& server, int greetMs, int stallMs, std::string* detail)
    {
        std::string line;
        Failure failure = ReadLine(greetMs, Failure::NeverGreeted, &line, detail);
        if (failure != Failure::None) return failure;
        // A peer that answers with something other than +OK is counted with those that stayed
        // silent, because in both cases no session came about. The line itself goes into the
        // detail.
        if (line.compare(0, 3, "+OK") != 0) return Fail(Failure::NeverGreeted, "greeting " + line, detail);
        // The commands go out one at a time, each after the answer to the one before. Retrieve and
        // Record depend on that: nothing but the answer to their own command may be waiting in
        // m_in.
        for (const std::string& command : {"USER " + server.user, "PASS " + server.password}) {
            if (!Send(command + "\r\n")) return Fail(Failure::Reset, "send failed", detail);
            failure = ReadLine(stallMs, Failure::Reset, &line, detail);
            if (failure != Failure::None) return failure;
            // Only the first four characters of the command go into the detail, enough to say USER
            // or PASS without printing the user name or the password that follows.
            if (line.compare(0, 3, "+OK") != 0)
                return Fail(Failure::Refused, command.substr(0, 4) + " answered " + line, detail);
        }
        return Failure::None;
    }

    // RETR, compared as it arrives with the reference answer (status line,
    // stuffed message, termination line); keep-alive lines ahead of the
    // message are counted and skipped.
    Failure Retrieve(int number, const std::string& reference, int stallMs, std::string* detail)
    {
        // Reset for each retrieval, so Comments() speaks of the latest one only and RunClient can
        // add the counts up.
        m_comments = 0;
        if (!Send("RETR " + std::to_string(number) + "\r\n")) return Fail(Failure::Reset, "send failed", detail);
        std::string status;
        Failure failure = ReadLine(stallMs, Failure::Reset, &status, detail);
        if (failure != Failure::None) return failure;
        // Taken before any byte of the message is looked at. RunLoad sets these times against
        // those of m_bodyAt to see whether the messages of all clients were held back at the same
        // moment.
        m_statusAt = Clock::now();
        // The position just past the status line in the reference; for "+OK\r\n" it is 5. The
        // reference must come from Record, which puts a complete status line in front, because the
        // search is not checked for failure.
        const std::size_t statusEnd = reference.find("\r\n") + 2;
        // The whole line has to agree, text included, not just +OK. An -ERR is reported as a
        // refusal rather than a mismatch, since then no message was delivered that could differ.
        if (status + "\r\n" != reference.substr(0, statusEnd)) {
            if (status.compare(0, 4, "-ERR") == 0) return Fail(Failure::Refused, "RETR answered " + status, detail);
            return Fail(Failure::Mismatch, "status line " + status, detail);
        }
        // Takes keep-alive lines off the front of m_in until something else shows up. With 13
        // bytes or more the answer is clear at once. With fewer, the bytes are compared with the
        // start of such a line: "Com" could still become one, so more is received, whereas ".\r\n"
        // cannot, and the loop ends without waiting for bytes that may never come.
        for (;;) {
            if (m_in.size() >= kCommentsLine.size()) {
                if (m_in.compare(0, kCommentsLine.size(), kCommentsLine) != 0) break;
                m_in.erase(0, kCommentsLine.size());
                ++m_comments;
                continue;
            }
            if (!m_in.empty() && kCommentsLine.compare(0, m_in.size(), m_in) != 0) break;
            int count = 0;
            failure = Receive(stallMs, Failure::Reset, &count, detail);
            if (failure != Failure::None) return failure;
            m_in.append(m_buffer.data(), static_cast<std::size_t>(count));
        }
        // The first bytes that are not a keep-alive line have arrived by now, and they are still
        // in m_in.
        m_bodyAt = Clock::now();
        std::size_t matched = statusEnd;
        // Compares a piece with the reference from `matched` on, a position that counts the status
        // line too. With a reference of 100 bytes, 40 matched and a piece of 70, the room is 60:
        // those 60 are compared first, and if they agree the other 10 are reported as surplus. A
        // difference is thus named before a surplus, and its position is counted from 0 at the
        // start of the message.
        auto consume = [&](const char* data, std::size_t size) {
            const std::size_t room = reference.size() - matched;
            const std::size_t common = std::min(size, room);
            for (std::size_t i = 0; i < common; ++i) {
                if (data[i] != reference[matched + i]) {
                    *detail = "message " + std::to_string(number) + " differs at byte " +
                              std::to_string(matched + i - statusEnd) + " of the stuffed message";
                    return false;
                }
            }
            if (size > room) {
                *detail = "message " + std::to_string(number) + ": bytes beyond the termination line";
                return false;
            }
            matched += size;
            return true;
        };
        // The bytes that came along with the status line or the last keep-alive line have to be
        // compared before anything new is received, or the rest would be compared at the wrong
        // place.
        if (!consume(m_in.data(), m_in.size())) return Failure::Mismatch;
        m_in.clear();
        // The end is known from the length of the reference, so there is no search for the
        // termination line; its bytes are part of the reference and are compared like the others.
        // If m_in already held the complete message, the loop does not run.
        while (matched < reference.size()) {
            int count = 0;
            failure = Receive(stallMs, Failure::Reset, &count, detail);
            // Receive has already put its reason into *detail; how far the message got is added
            // behind it. RunLoad later replaces the numbers, so that clients cut off at different
            // places still count as one kind of detail.
            if (failure == Failure::Reset || failure == Failure::Stalled) {
                *detail += " after " + std::to_string(matched) + " of " + std::to_string(reference.size()) +
                           " bytes of message " + std::to_string(number);
            }
            if (failure != Failure::None) return failure;
            if (!consume(m_buffer.data(), static_cast<std::size_t>(count))) return Failure::Mismatch;
        }
        return Failure::None;
    }

    Failure Quit(int stallMs, std::string* detail)
    {
        // Uses up the session: the server closes after its answer, so nothing can be retrieved on
        // this client afterwards.
        if (!Send("QUIT\r\n")) return Fail(Failure::Reset, "send of QUIT failed", detail);
        std::string line;
        Failure failure = ReadLine(stallMs, Failure::Reset, &line, detail);
        if (failure != Failure::None) return failure;
        if (line.compare(0, 3, "+OK") != 0) return Fail(Failure::Refused, "QUIT answered " + line, detail);
        return Failure::None;
    }

    // RETR, the whole answer as it comes, up to its termination line.
    Failure Record(int number, int stallMs, std::string* answer, std::string* detail)
    {
        if (!Send("RETR " + std::to_string(number) + "\r\n")) return Fail(Failure::Reset, "send failed", detail);
        std::string status;
        Failure failure = ReadLine(stallMs, Failure::Reset, &status, detail);
        if (failure != Failure::None) return failure;
        if (status.compare(0, 3, "+OK") != 0) return Fail(Failure::Refused, "RETR answered " + status, detail);
        // Nothing is pipelined: whatever came behind the status line is the message.
        *answer = status + "\r\n" + m_in;
        m_in.clear();
        // The termination line, or a message that is only it.
        while (!(answer->size() >= 5 && answer->compare(answer->size() - 5, 5, "\r\n.\r\n") == 0)) {
            // Looking at the last five bytes is enough. POP3 doubles a dot at the start of a line
            // within the message, so a line with a single dot can only be the end, and the server
            // sends nothing behind it before the next command. The line end of the status line
            // serves as the first two of the five bytes when the message is empty.
            int count = 0;
            failure = Receive(stallMs, Failure::Reset, &count, detail);
            if (failure != Failure::None) return failure;
            answer->append(m_buffer.data(), static_cast<std::size_t>(count));
        }
        return Failure::None;
    }

    int Comments() const { return m_comments; }
    Clock::time_point StatusAt() const { return m_statusAt; }
    Clock::time_point BodyAt() const { return m_bodyAt; }

private:
    // Must be called right after the socket call that failed, as another call in between may
    // change the last error.
    static std::string Error() { return std::to_string(platform::SocketLastError()); }

    static Failure Fail(Failure failure, const std::string& why, std::string* detail)
    {
        *detail = why;
        return failure;
    }

    // A send may take only part of the data, so it is repeated from where the last one stopped. It
    // has no time-out of its own, unlike the receives; what is sent here are single command lines.
    bool Send(const std::string& data)
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const int n = platform::SocketSend(m_socket.Get(), data.data() + sent, static_cast<int>(data.size() - sent));
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One receive into m_buffer within the time-out. A close, an error and
    // a time-out are told apart in *detail; `onClose` is the kind they count
    // as (a time-out after the greeting counts as a stall).
    Failure Receive(int timeoutMs, Failure onClose, int* count, std::string* detail)
    {
        // A copy, because the call works on an array of sockets with a flag for each; here it is
        // an array of one.
        SOCKET s = m_socket.Get();
        bool ready = false;
        // The time-out is split into whole seconds and the remaining microseconds: 2500 ms become
        // 2 and 500 * 1000 = 500000. It starts afresh with each receive, so it limits the silence
        // between two pieces and not the time of a whole answer.
        const int selected = platform::SocketSelectRead(&s, &ready, 1, timeoutMs / 1000, (timeoutMs % 1000) * 1000L);
        if (selected == 0 || (selected > 0 && !ready)) {
            return Fail(onClose == Failure::NeverGreeted ? onClose : Failure::Stalled,
                        "no data for " + std::to_string(timeoutMs) + " ms", detail);
        }
        if (selected < 0) return Fail(onClose, "wait failed: error " + Error(), detail);
        // Blocks no longer than the wait above, since the socket has been reported readable. A
        // count of zero is the orderly close by the peer, which is why it is told apart from an
        // error.
        const int n = platform::SocketRecv(s, m_buffer.data(), static_cast<int>(m_buffer.size()));
        if (n == 0) return Fail(onClose, "closed by the peer", detail);
        if (n < 0) return Fail(onClose, "reset (error " + Error() + ")", detail);
        *count = n;
        return Failure::None;
    }

    Failure ReadLine(int timeoutMs, Failure onClose, std::string* line, std::string* detail)
    {
        // Whatever came behind the line stays in m_in for the next reader: with "+OK\r\nabc"
        // received, the line is "+OK" and "abc" is left. The line is handed out without its line
        // end, so callers that compare or store it have to put that back.
        std::size_t end;
        while ((end = m_in.find("\r\n")) == std::string::npos) {
            int count = 0;
            const Failure failure = Receive(timeoutMs, onClose, &count, detail);
            if (failure != Failure::None) return failure;
            m_in.append(m_buffer.data(), static_cast<std::size_t>(count));
        }
        *line = m_in.substr(0, end);
        m_in.erase(0, end + 2);
        return Failure::None;
    }

    platform::ScopedSocket m_socket;
    std::vector<char> m_buffer;
    // Shared by ReadLine, Retrieve and Record, and the reason why they must not receive into a
    // place of their own: one receive can bring the end of one answer and the start of the next
    // part. Retrieve and Record leave it empty when they succeed.
    std::string m_in; // received, not yet taken
    int m_comments = 0;
    Clock::time_point m_statusAt, m_bodyAt;
};

// The RETR answers straight from the server, in one session.
bool FetchReferences(const Server& server, const std::vector<int>& numbers, std::map<int, std::string>* references,
                     std::string* why)
{
    Pop3Client client;
    std::string detail;
    if (client.Connect(server.direct, 10000, &detail) != Failure::None ||
        client.Login(server, 10000, 60000, &detail) != Failure::None) {
        *why = "the server: " + detail;
        return false;
    }
    for (int number : numbers) {
        // A number listed twice needs to be fetched once only, since the map holds one answer per
        // message.
        if (references->count(number)) continue;
        std::string answer;
        if (client.Record(number, 60000, &answer, &detail) != Failure::None) {
            *why = "message " + std::to_string(number) + " straight from the server: " + detail;
            return false;
        }
        references->emplace(number, std::move(answer));
    }
    // The result is ignored on purpose: the answers are complete by now, and a failing QUIT does
    // not make them wrong.
    client.Quit(10000, &detail);
    return true;
}

// The message a RETR answer carries, as the module holds it: without the
// status and termination lines, the doubled dots made single.
std::string Unstuff(const std::string& answer)
{
    std::string out;
    out.reserve(answer.size());
    // Expects an answer as Record leaves it, with a status line in front and ".\r\n" at the end;
    // neither is checked here.
    std::size_t pos = answer.find("\r\n") + 2;
    // Only the dot and its line end are cut off, and the line end before them stays, as it belongs
    // to the last line of the message. For "+OK\r\n..a\r\nb\r\n.\r\n", 16 bytes long, pos starts
    // at 5 and end is 13, which leaves "..a\r\nb\r\n".
    const std::size_t end = answer.size() - 3; // the termination line
    while (pos < end) {
        // pos is at the start of a line in every round, so a dot here is the one added for the
        // transfer: "..a" becomes ".a". Dots further along a line are copied with the rest and
        // stay as they are.
        if (answer[pos] == '.') ++pos;
        std::size_t next = answer.find('\n', pos);
        next = (next == std::string::npos || next >= end) ? end : next + 1;
        out.append(answer, pos, next - pos);
        pos = next;
    }
    return out;
}

// ---- dodarar as this machine sees it

// Samples the process until stopped: the peaks and the processor time used.
class ProcessSampler {
public:
    explicit ProcessSampler(long pid) : m_pid(pid)
    {
        if (m_pid == 0) return;
        // The baseline for all "above idle" figures, and for the processor time. It is read in the
        // constructor, so the sampler has to be created before the load starts. With a process id
        // of 0 nothing is read and no thread is started.
        m_idle = ReadProcess(m_pid);
        m_peak = m_idle;
        m_thread = std::thread([this] { Run(); });
    }
    ~ProcessSampler() { Stop(); }
    // Can be called more than once: the first call joins the thread, and later ones, the
    // destructor's included, return at once. The last reading is taken after the join, so that it
    // covers the whole run and no other thread touches the peaks any more.
    void Stop()
    {
        if (!m_thread.joinable()) return;
        m_stop = true;
        m_thread.join();
        m_last = ReadProcess(m_pid);
        Take(m_last);
    }
    bool Valid() const { return m_idle.valid; }
    const ProcessFigures& Idle() const { return m_idle; }
    // To be read after Stop only, because the sampling thread updates the peaks without holding
    // the lock. The same goes for the processor times and the high-water mark below, which come
    // from the last reading made in Stop.
    const ProcessFigures& Peak() const { return m_peak; }
    double CpuSeconds() const { return m_last.cpuSeconds - m_idle.cpuSeconds; }
    double UserSeconds() const { return m_last.userSeconds - m_idle.userSeconds; }
    long HwmKib() const { return m_last.hwmKib; }
    // The highest resident sizes sampled within [from, to), each on its
    // own (the peaks of anonymous and file pages need not coincide); not
    // valid when none was sampled.
    ProcessFigures PeakBetween(Clock::time_point from, Clock::time_point to) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        ProcessFigures peak;
        for (const auto& sample : m_samples) {
            // The interval takes in its start but not its end. If `from` is not before `to`, no
            // sample fits, and the result stays without its valid mark.
            if (sample.at < from || sample.at >= to) continue;
            peak.valid = true;
            peak.rssKib = std::max(peak.rssKib, sample.rssKib);
            peak.anonKib = std::max(peak.anonKib, sample.anonKib);
            peak.fileKib = std::max(peak.fileKib, sample.fileKib);
        }
        return peak;
    }

private:
    void Run()
    {
        while (!m_stop) {
            Take(ReadProcess(m_pid));
            // A peak shorter than the 20 ms between two readings can go unseen, and Stop may have
            // to wait about that long for the thread to notice the flag.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void Take(const ProcessFigures& now)
    {
        // A process that cannot be read, for one because it has ended, leaves the samples and
        // peaks as they were instead of adding meaningless values.
        if (!now.valid) return;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_samples.push_back({Clock::now(), now.rssKib, now.anonKib, now.fileKib});
        }
        // Each figure has its own peak, so they may stem from different moments and need not add
        // up: the highest anonymous and the highest file size together can exceed the highest
        // resident size.
        m_peak.rssKib = std::max(m_peak.rssKib, now.rssKib);
        m_peak.anonKib = std::max(m_peak.anonKib, now.anonKib);
        m_peak.fileKib = std::max(m_peak.fileKib, now.fileKib);
        m_peak.threads = std::max(m_peak.threads, now.threads);
        m_peak.descriptors = std::max(m_peak.descriptors, now.descriptors);
    }

    struct Sample {
        Clock::time_point at;
        long rssKib, anonKib, fileKib;
    };
    const long m_pid;
    ProcessFigures m_idle, m_peak, m_last;
    mutable std::mutex m_lock;
    std::vector<Sample> m_samples;
    // Atomic because it is set by the thread that calls Stop and read by the sampling thread
    // without a lock.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---- load

struct Outcome {
    // None stands for a dialogue seen through to the answer to QUIT. A client can therefore have
    // all its messages exact and still carry a failure.
    Failure failure = Failure::None;
    std::string detail;
    int exact = 0;
    int comments = 0;
    std::uint64_t bytes = 0;
    // Seconds since the common start of the run, like the two times below, and not since this
    // client's own start; with a spread, the client's waiting time is included.
    double endS = 0;
    double statusS = -1; // the first RETR's status line
    double bodyS = -1;   // the first byte of its message
};

Outcome RunClient(const Options& options, const Server& server, const platform::SocketAddress& address,
                  const std::map<int, std::string>& references, Clock::time_point zero)
{
    Outcome outcome;
    Pop3Client client;
    outcome.failure = client.Connect(address, options.connectMs, &outcome.detail);
    if (outcome.failure == Failure::None)
        outcome.failure = client.Login(server, options.greetMs, options.stallMs, &outcome.detail);
    // The first failure ends the session, so messages after it are not tried and are simply
    // missing from `exact`. The same test skips the loop when connecting or logging in went wrong.
    for (std::size_t i = 0; outcome.failure == Failure::None && i < options.messages.size(); ++i) {
        const int number = options.messages[i];
        const std::string& reference = references.at(number);
        outcome.failure = client.Retrieve(number, reference, options.stallMs, &outcome.detail);
        if (outcome.failure != Failure::None) break;
        ++outcome.exact;
        // Counts the reference, that is, the answer with its status and termination lines; the
        // keep-alive lines are left out, so both ways are credited with the same number of bytes
        // for a message.
        outcome.bytes += reference.size();
        outcome.comments += client.Comments();
        // Only the first message is used for the question whether all were held at once. Both
        // times stay at -1 if its retrieval failed, even when the status line had arrived.
        if (i == 0) {
            outcome.statusS = Seconds(client.StatusAt() - zero);
            outcome.bodyS = Seconds(client.BodyAt() - zero);
        }
    }
    if (outcome.failure == Failure::None) outcome.failure = client.Quit(options.stallMs, &outcome.detail);
    outcome.endS = Seconds(Clock::now() - zero);
    return outcome;
}

struct LoadFigures {
    int clients = 0;
    int total = 0; // retrievals asked for
    int exact = 0;
    int errors = 0;
    // Indexed by the value of Failure. The entry for None stays 0, as only clients with an error
    // are counted.
    int byKind[kFailureKinds] = {};
    int comments = 0;
    std::uint64_t bytes = 0;
    double wallS = 0; // until the last client ended
    // Until the last client that saw its dialogue through ended: clients that
    // wait out a time-out move no bytes meanwhile.
    double busyS = 0;
    // Gives 0 when no client saw its dialogue through, since there is then no time to divide by.
    double MiBps() const { return busyS > 0 ? bytes / kMiB / busyS : 0; }
    bool heldAtOnce = false; // every first status line came before any message byte
    Clock::time_point lastStatusAt, firstBodyAt;
    std::map<std::string, int> details;
};

bool RunLoad(const Options& options, const Server& server, const platform::SocketAddress& address,
             const std::map<int, std::string>& references, LoadFigures* figures)
{
    // One place per client, created up front and not resized afterwards: each thread writes to its
    // own place without a lock, and they are read only after the threads have been joined.
    std::vector<Outcome> outcomes(static_cast<std::size_t>(options.clients));
    std::mutex lock;
    std::condition_variable wake;
    bool go = false;
    Clock::time_point zero;
    std::vector<std::thread> threads;
    threads.reserve(outcomes.size());
    const int clients = options.clients;
    for (int i = 0; i < clients; ++i) {
        try {
            // `i` is captured by value because the loop goes on changing it while the thread
            // waits; the rest is captured by reference and outlives the threads, which are joined
            // on both ways out of this function.
            threads.emplace_back([&, i] {
                {
                    // The threads wait here until all have been created, so that the time it takes
                    // to start many threads does not spread out the burst. Reading `zero`
                    // afterwards without the lock is in order: it was set under the lock before
                    // `go` could be seen as true, and is not changed again.
                    std::unique_lock<std::mutex> hold(lock);
                    wake.wait(hold, [&go] { return go; });
                }
                // Spaces the starts evenly: with 1000 ms and 50 clients, client 25 starts 1000 *
                // 1000 * 25 / 50 = 500000 microseconds after zero, and the last one at 980 ms. The
                // calculation is in long long, since the product is too large for int even with
                // modest values. Without a spread the offset is 0 for all.
                const auto offset = std::chrono::microseconds(
                    static_cast<long long>(options.spreadMs) * 1000 * i / clients);
                std::this_thread::sleep_until(zero + offset);
                outcomes[static_cast<std::size_t>(i)] = RunClient(options, server, address, references, zero);
            });
        } catch (const std::system_error& error) {
            // The threads already started are waiting at the gate. It has to be opened and they
            // have to be joined, because destroying a std::thread that is still joinable ends the
            // program. They run their dialogues to the end, but the results are thrown away.
            std::fprintf(stderr, "pop3_load: cannot start client thread %d: %s\n", i + 1, error.what());
            {
                std::lock_guard<std::mutex> hold(lock);
                go = true;
                zero = Clock::now();
            }
            wake.notify_all();
            for (std::thread& thread : threads) thread.join();
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        // The start lies a little ahead, so that the threads can wake up first and then sleep
        // until the same moment, instead of starting in the order in which they get the lock.
        zero = Clock::now() + std::chrono::milliseconds(20);
        go = true;
    }
    wake.notify_all();
    for (std::thread& thread : threads) thread.join();

    figures->clients = clients;
    figures->total = clients * static_cast<int>(options.messages.size());
    // Start values that any real time replaces. lastStatus stays negative if no client had a first
    // retrieval succeed, which the test after the loop relies on.
    double lastStatus = -1, firstBody = 1e30;
    for (const Outcome& outcome : outcomes) {
        figures->exact += outcome.exact;
        figures->bytes += outcome.bytes;
        figures->comments += outcome.comments;
        figures->wallS = std::max(figures->wallS, outcome.endS);
        if (outcome.failure == Failure::None) figures->busyS = std::max(figures->busyS, outcome.endS);
        if (outcome.failure != Failure::None) {
            ++figures->errors;
            ++figures->byKind[static_cast<int>(outcome.failure)];
            // Counts per kind of detail, without the numbers that make each unique.
            std::string shape = std::string(FailureName(outcome.failure)) + ": ";
            // Replaces each run of digits with one '#', so "no data for 60000 ms" becomes
            // "stalled: no data for # ms", and failures that differ only in a position or count
            // fall into one entry. The name put in front also means that shape.back() has a
            // character to look at.
            for (char c : outcome.detail) {
                if (c < '0' || c > '9') shape.push_back(c);
                else if (shape.back() != '#') shape.push_back('#');
            }
            ++figures->details[shape];
        }
        if (outcome.statusS >= 0) {
            lastStatus = std::max(lastStatus, outcome.statusS);
            firstBody = std::min(firstBody, outcome.bodyS);
        }
    }
    // True if the latest status line came before the earliest message byte. Status lines at 0.1
    // and 0.4 s with first bytes at 0.9 and 1.2 s give yes, as 0.4 < 0.9; a first byte at 0.3 s
    // would give no. Clients whose first retrieval failed have no say in it.
    figures->heldAtOnce = lastStatus >= 0 && lastStatus < firstBody;
    if (figures->heldAtOnce) {
        // Turned back from seconds since the start into points on the clock, because the sampler
        // notes its readings by the clock and knows nothing of `zero`.
        figures->lastStatusAt = zero + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lastStatus));
        figures->firstBodyAt = zero + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(firstBody));
    }
    return true;
}

void PrintLoad(const char* way, const LoadFigures& f)
{
    std::printf("%-8s %d clients: %d/%d retrievals exact, %d client(s) with errors", way, f.clients, f.exact, f.total,
                f.errors);
    // Starts at 1 to leave out None, which is not an error.
    for (int kind = 1; kind < kFailureKinds; ++kind) {
        if (f.byKind[kind]) std::printf(", %s %d", FailureName(static_cast<Failure>(kind)), f.byKind[kind]);
    }
    std::printf("\n         %.1f MiB in %.2f s (the last complete client), %.1f MiB/s; all ended after %.2f s; "
                "%d keep-alive line(s)\n", f.bytes / kMiB, f.busyS, f.MiBps(), f.wallS, f.comments);
    for (const auto& detail : f.details) std::printf("         %5d x %s\n", detail.second, detail.first.c_str());
}

int Load(const Options& options, const Server& server, const std::map<int, std::string>& references)
{
    // The temporary string with the spread lives until the end of the whole printf call, so the
    // pointer taken from it is still valid while it is printed.
    std::printf("load %s: %d clients, %s, messages", options.label.c_str(), options.clients,
                options.spreadMs ? ("spread over " + std::to_string(options.spreadMs) + " ms").c_str() : "one burst");
    for (int number : options.messages) std::printf(" %d (%zu bytes)", number, references.at(number).size());
    std::printf("\n");

    LoadFigures direct;
    if (!options.skipDirect) {
        // The direct run is finished before the one through dodarar begins, so the two do not
        // compete for the server and the machine, and the sockets of one are not needed along with
        // those of the other.
        if (!RunLoad(options, server, server.direct, references, &direct)) return 1;
        PrintLoad("direct", direct);
    }
    LoadFigures through;
    ProcessFigures idle, peak;
    double cpu = 0;
    double user = 0;
    long hwm = 0;
    ProcessFigures held;
    bool sampled = false;
    if (server.haveProxy) {
        // Created right before the load, as its constructor takes the idle reading. Should the
        // load fail and the function return early, the destructor stops the sampling thread.
        ProcessSampler sampler(options.pid);
        if (!RunLoad(options, server, server.proxy, references, &through)) return 1;
        // Has to come before any figure is asked for: it ends the thread that writes them and
        // takes the last reading.
        sampler.Stop();
        PrintLoad("dodarar", through);
        if (options.pid && !sampler.Valid())
            std::fprintf(stderr, "pop3_load: no process %ld to sample\n", options.pid);
        if (sampler.Valid()) {
            sampled = true;
            idle = sampler.Idle();
            peak = sampler.Peak();
            cpu = sampler.CpuSeconds();
            user = sampler.UserSeconds();
            hwm = sampler.HwmKib();
            // While every message is held and before the scans read their
            // files back: what holding costs, apart from the scanner.
            if (through.heldAtOnce)
                held = sampler.PeakBetween(through.lastStatusAt, through.firstBodyAt - std::chrono::milliseconds(200));
            std::printf("dodarar  RSS idle %.1f MiB, peak %.1f MiB sampled (%.1f above idle), high-water mark %.1f MiB;\n"
                        "         above idle at their peaks: anonymous %.1f MiB (idle %.1f), file pages %.1f MiB (idle %.1f);\n"
                        "         threads %ld -> peak %ld; descriptors %ld -> peak %ld (limit %ld);\n"
                        "         %.2f CPU s (%.2f in the program, the rest in system calls), %.4f CPU s per MiB delivered\n",
                        idle.rssKib / 1024.0, peak.rssKib / 1024.0, (peak.rssKib - idle.rssKib) / 1024.0,
                        hwm / 1024.0, (peak.anonKib - idle.anonKib) / 1024.0, idle.anonKib / 1024.0,
                        (peak.fileKib - idle.fileKib) / 1024.0, idle.fileKib / 1024.0, idle.threads, peak.threads, idle.descriptors, peak.descriptors,
                        idle.descriptorLimit, cpu, user, through.bytes ? cpu / (through.bytes / kMiB) : 0.0);
        }
        std::printf("         all first messages held at once: %s", through.heldAtOnce ? "yes" : "no");
        if (held.valid)
            std::printf(";\n         RSS while held, before any scan read: %.1f MiB (%.1f above idle: anonymous %.1f, "
                        "file pages %.1f)",
                        held.rssKib / 1024.0, (held.rssKib - idle.rssKib) / 1024.0,
                        (held.anonKib - idle.anonKib) / 1024.0, (held.fileKib - idle.fileKib) / 1024.0);
        std::printf("\n");
    }

    std::string row = "row case=" + options.label + " clients=" + std::to_string(options.clients) +
                      " spread_ms=" + std::to_string(options.spreadMs);
    // The errors, exact count and time at the front of the row are those through dodarar if there
    // was such a run, and the direct ones otherwise; the direct_ keys below hold the direct run in
    // either case.
    const LoadFigures& measured = server.haveProxy ? through : direct;
    row += " errors=" + std::to_string(measured.errors);
    for (int kind = 1; kind < kFailureKinds; ++kind)
        row += std::string(" ") + FailureName(static_cast<Failure>(kind)) + "=" + std::to_string(measured.byKind[kind]);
    row += " exact=" + std::to_string(measured.exact) + "/" + std::to_string(measured.total) +
           " wall_s=" + Fixed(measured.wallS, 2);
    if (!options.skipDirect) {
        row += " direct_errors=" + std::to_string(direct.errors) + " direct_exact=" + std::to_string(direct.exact) +
               "/" + std::to_string(direct.total) + " direct_mibs=" + Fixed(direct.MiBps(), 1);
    }
    if (server.haveProxy) {
        row += " through_mibs=" + Fixed(through.MiBps(), 1);
        // Left out when there is nothing to divide by, either because the direct run was skipped
        // or because none of its clients got through.
        if (!options.skipDirect && direct.MiBps() > 0) row += " ratio=" + Fixed(through.MiBps() / direct.MiBps(), 2);
        row += " comments=" + std::to_string(through.comments);
        row += std::string(" held_at_once=") + (through.heldAtOnce ? "yes" : "no");
    }
    if (sampled) {
        // The figures come in KiB, so dividing by 1024 gives MiB. The keys for the held state
        // appear only when it was sampled, so a script must read the row by key and not by
        // position.
        row += " idle_rss_mib=" + Fixed(idle.rssKib / 1024.0, 1) + " peak_rss_mib=" + Fixed(peak.rssKib / 1024.0, 1) +
               " rss_above_idle_mib=" + Fixed((peak.rssKib - idle.rssKib) / 1024.0, 1) +
               " anon_above_idle_mib=" + Fixed((peak.anonKib - idle.anonKib) / 1024.0, 1) +
               " file_above_idle_mib=" + Fixed((peak.fileKib - idle.fileKib) / 1024.0, 1) +
               " hwm_mib=" + Fixed(hwm / 1024.0, 1) +
               (held.valid ? " held_rss_above_idle_mib=" + Fixed((held.rssKib - idle.rssKib) / 1024.0, 1) +
                                 " held_anon_above_idle_mib=" + Fixed((held.anonKib - idle.anonKib) / 1024.0, 1) +
                                 " held_file_above_idle_mib=" + Fixed((held.fileKib - idle.fileKib) / 1024.0, 1)
                           : std::string()) +
               " peak_threads=" + std::to_string(peak.threads) +
               " peak_fds=" + std::to_string(peak.descriptors) + " fd_limit=" + std::to_string(idle.descriptorLimit) +
               " cpu_s=" + Fixed(cpu, 2) +
               " cpu_s_per_mib=" + Fixed(through.bytes ? cpu / (through.bytes / kMiB) : 0.0, 4) +
               " user_s_per_mib=" + Fixed(through.bytes ? user / (through.bytes / kMiB) : 0.0, 4);
    }
    std::printf("%s\n", row.c_str());
    // Goes by the retrievals and not by the error count: a client whose QUIT failed after exact
    // messages shows up under errors but does not change the exit status. An inexact direct run
    // fails the case too, as its figures would be no basis for a comparison.
    const bool allExact = measured.exact == measured.total && (options.skipDirect || direct.exact == direct.total);
    return allExact ? 0 : 1;
}

// ---- floor

// RETR of one message `repeat` times in one session, timed from the
// command to the last byte; empty when any of them goes wrong.
std::vector<double> TimeRetrievals(const Server& server, const platform::SocketAddress& address, int number,
                                   const std::string& reference, int repeat, std::string* why)
{
    std::vector<double> times;
    Pop3Client client;
    // Connecting and logging in are outside the timing, so only the retrievals are compared. The
    // callers tell success from failure by whether the list is empty.
    if (client.Connect(address, 10000, why) != Failure::None || client.Login(server, 10000, 60000, why) != Failure::None)
        return {};
    for (int i = 0; i < repeat; ++i) {
        const Clock::time_point start = Clock::now();
        if (client.Retrieve(number, reference, 120000, why) != Failure::None) return {};
        times.push_back(Seconds(Clock::now() - start) * 1000);
        // A remark and not a failure: *why can be set although times are returned. Floor prints it
        // behind the result, since keep-alive lines mean that dodarar kept the client waiting.
        if (client.Comments()) *why = std::to_string(client.Comments()) + " keep-alive line(s)";
    }
    client.Quit(10000, why);
    return times;
}

// A server that answers from memory at the speed of loopback: a greeting,
// "+OK" to every command but RETR, and the reference answer to RETR, one
// session after the other. Retrieving from it times the client alone, the
// "client time" of the floor.
class MemoryServer {
public:
    explicit MemoryServer(std::string answer) : m_answer(std::move(answer)) {}
    ~MemoryServer()
    {
        // The flag is looked at only between two accepts or two receives, and a receive waits
        // until the peer sends or closes. The client must therefore be gone before this object is
        // destroyed, or the join would wait for it.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    MemoryServer(const MemoryServer&) = delete;
    MemoryServer& operator=(const MemoryServer&) = delete;

    bool Start(std::string* why)
    {
        try {
            // Created here and not in the constructor, so that a failure can be reported through
            // *why. Address and Port use the listener without a check and may be called only after
            // Start has returned true.
            m_listener = std::make_unique<testing_support::Listener>(1);
        } catch (const std::exception& e) {
            *why = std::string("memory server: ") + e.what() + " failed, error " +
                   std::to_string(platform::SocketLastError());
            return false;
        }
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    const platform::SocketAddress& Address() const { return m_listener->Address(); }
    int Port() const { return m_listener->Port(); }

private:
    void Serve()
    {
        while (!m_stop) {
            // Accepts with a limit on the wait, so that the loop comes round to the stop flag even
            // when nobody connects. A session is served on this same thread, so a second client
            // waits until the first has finished.
            platform::ScopedSocket peer = m_listener->Accept(100);
            if (peer.Valid()) ServeSession(peer.Get());
        }
    }

    void ServeSession(SOCKET peer)
    {
        if (!testing_support::SendAll(peer, "+OK memory server\r\n")) return;
        std::string in;
        std::vector<char> buffer(1 << 16);
        while (!m_stop) {
            const int n = platform::SocketRecv(peer, buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0) return;
            in.append(buffer.data(), static_cast<std::size_t>(n));
            // One receive may bring several commands or only part of one: each complete line is
            // answered in turn, and an incomplete one stays in `in` until its line end arrives.
            for (std::size_t end; (end = in.find("\r\n")) != std::string::npos; in.erase(0, end + 2)) {
                const std::string command = in.substr(0, end);
                // A reference to one of the three strings and not a copy: copying a large message
                // here would add to the time that is supposed to be the client's alone. The number
                // behind RETR is ignored, so one object can stand in for one message only. CAPA
                // needs its own answer because that one has several lines and ends with a dot.
                const std::string& answer = command.compare(0, 4, "RETR") == 0   ? m_answer
                                            : command.compare(0, 4, "CAPA") == 0 ? kCapabilities
                                                                                 : kOk;
                if (!testing_support::SendAll(peer, answer)) return;
                if (command.compare(0, 4, "QUIT") == 0) return;
            }
        }
    }

    const std::string kOk = "+OK\r\n";
    const std::string kCapabilities = "+OK\r\nUSER\r\n.\r\n";
    const std::string m_answer;
    std::unique_ptr<testing_support::Listener> m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

bool ReadWhole(const std::string& path, std::string* out)
{
    // As dodarar's scan reads its file.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    // Cleared only once the file is open, so if it cannot be opened the caller's text is kept;
    // TimeCurl counts on that when it reads curl's log into a string that may already hold
    // something.
    out->clear();
    char chunk[16384];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) out->append(chunk, got);
    // A short read ends the loop both at the end of the file and on an error, so the two have to
    // be told apart here, while the file is still open.
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// The built-in scanner's time on the held message: read back from a file
// and scanned, as dodarar does it.
std::vector<double> TimeScanner(const std::string& folder, const std::string& message, int repeat, std::string* why)
{
    const std::string path = folder + "/pop3_load-scan-" + std::to_string(message.size()) + ".tmp";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(message.data(), static_cast<std::streamsize>(message.size()));
        if (!out) {
            *why = "cannot write " + path;
            return {};
        }
    }
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        const Clock::time_point start = Clock::now();
        // A new string in each round, so that every measurement includes the cost of building the
        // content up from nothing and none profits from memory left by the one before.
        std::string content;
        if (!ReadWhole(path, &content)) {
            *why = "cannot read " + path;
            break;
        }
        const host::ScanOutcome outcome = host::ScanMessage(content);
        times.push_back(Seconds(Clock::now() - start) * 1000);
        // Does not discard the times: the reason is handed back beside them, and Floor prints it
        // as a note. A scan that reports an infection is treated like a wrong size, as the time of
        // such a scan may not be that of a complete one.
        if (outcome.infected || content.size() != message.size()) *why = "the scanner's file came back different";
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return times;
}

// The scan times dodarar reported for messages of that size:
// "[TIME ]dodarar: scan MESSAGE-ID: SIZE bytes, clean, ENGINE, MS ms".
std::vector<double> LoggedScans(const std::string& log, std::size_t size)
{
    std::vector<double> times;
    std::ifstream in(log);
    std::string line;
    // The colon and blank in front make it match whole sizes only: for 234 bytes it is ": 234
    // bytes, clean, ", which is not found in a line about 1234 bytes. A log that cannot be read
    // gives no lines, and Floor then falls back on the scanner's own times.
    const std::string needle = ": " + std::to_string(size) + " bytes, clean, ";
    while (std::getline(in, line)) {
        if (line.find("dodarar: scan ") == std::string::npos) continue;
        const std::size_t at = line.find(needle);
        if (at == std::string::npos) continue;
        // The engine's name, then the time.
        const std::size_t comma = line.find(", ", at + needle.size());
        if (comma != std::string::npos) times.push_back(std::atof(line.c_str() + comma + 2));
    }
    return times;
}

// curl fetching one message into a file, timed from start to exit. The
// credentials go in a netrc file, not on the command line.
std::vector<double> TimeCurl(const Options& options, const std::string& netrc, int port, int number,
                             const std::string& message, int repeat, std::string* why)
{
    std::vector<double> times;
    const std::string folder = options.tempDir;
    const std::string output = folder + "/pop3_load-curl.eml";
    const std::string log = folder + "/pop3_load-curl.log";
    for (int i = 0; i < repeat; ++i) {
        platform::ChildProcess curl;
        // The clock starts before the process does, so these times include starting curl,
        // connecting and logging in. That is why they are set against a floor made of curl's own
        // times and not against those of Pop3Client.
        const Clock::time_point start = Clock::now();
        if (!curl.Start(options.curl,
                        {"--silent", "--show-error", "--netrc-file", netrc, "--output", output,
                         "pop3://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(number)},
                        log)) {
            *why = "cannot start " + options.curl;
            return {};
        }
        int code = -1;
        // Polled finely: Wait's own step is too coarse for the small messages.
        while (!curl.Wait(0, &code)) {
            if (Seconds(Clock::now() - start) > 300) {
                curl.Kill();
                *why = "curl did not finish";
                return {};
            }
            // Bounds how late the end is noticed, and with it the error of the measurement,
            // without keeping a processor busy with polling.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Taken before the file is read back, so that the check is not part of the time.
        times.push_back(Seconds(Clock::now() - start) * 1000);
        std::string got;
        if (code != 0 || !ReadWhole(output, &got)) {
            // Fetches what curl wrote to its log, so that the message can give the exit status and
            // the reason in one.
            ReadWhole(log, why);
            *why = "curl exit " + std::to_string(code) + ": " + *why;
            return {};
        }
        // Compared with the message without its doubled dots, because curl undoes those when it
        // writes the file. Keep-alive lines would end up in curl's file as well and be reported
        // here. Only the first round is compared, and a difference leaves the times valid but is
        // reported through *why.
        if (i == 0 && got != message) *why = "curl's file differs from the message (" + std::to_string(got.size()) +
                                              " bytes, not " + std::to_string(message.size()) + ")";
    }
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    std::filesystem::remove(log, ignored);
    return times;
}

// Takes the options by value because it fills in the temporary folder, which TimeCurl then reads
// from the same copy.
int Floor(Options options, const Server& server, const std::map<int, std::string>& references)
{
    if (options.tempDir.empty()) {
        std::error_code error;
        options.tempDir = std::filesystem::temp_directory_path(error).string();
        if (error) options.tempDir = ".";
    }
    std::string netrc;
    if (!options.curl.empty()) {
        netrc = options.tempDir + "/pop3_load-netrc";
        std::ofstream out(netrc);
        // The machine name has to be the host in the address that TimeCurl builds, or curl would
        // find no entry for it. The one entry serves the direct run, dodarar and the memory server
        // alike, as they differ only in their port.
        out << "machine 127.0.0.1 login " << server.user << " password " << server.password << "\n";
        std::filesystem::permissions(netrc, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    int status = 0;
    std::printf("floor %s: %d retrieval(s) per message and way; times are medians in ms\n", options.label.c_str(),
                options.repeat);
    for (int number : options.messages) {
        const std::string& reference = references.at(number);
        // Two forms of the same message: `reference` is what travels over the connection and is
        // used for the retrievals, while `message` is the content proper, needed for the scan, for
        // curl's file and for finding the size in the log.
        const std::string message = Unstuff(reference);
        std::string why;
        const std::vector<double> direct = TimeRetrievals(server, server.direct, number, reference, options.repeat, &why);
        if (direct.empty()) {
            std::printf("message %d straight: %s\n", number, why.c_str());
            status = 1;
            // A failure gives up this message only; the next one is still measured, and the exit
            // status remembers that something went wrong.
            continue;
        }
        why.clear();
        const std::vector<double> through = TimeRetrievals(server, server.proxy, number, reference, options.repeat, &why);
        if (through.empty()) {
            std::printf("message %d through dodarar: %s\n", number, why.c_str());
            status = 1;
            continue;
        }
        // Kept aside because `why` is used again for the next measurement, while this remark
        // belongs on the result line printed at the end.
        const std::string throughNote = why;
        why.clear();
        std::vector<double> client;
        {
            // In a block of its own, so that the server's thread has ended before the scanner is
            // timed and does not take processor time from it. The client inside TimeRetrievals is
            // gone by then, as the destructor requires.
            MemoryServer memory(reference);
            if (memory.Start(&why))
                client = TimeRetrievals(server, memory.Address(), number, reference, options.repeat, &why);
        }
        if (client.empty()) {
            std::printf("message %d from memory: %s\n", number, why.c_str());
            status = 1;
            continue;
        }
        why.clear();
        const std::vector<double> scanner = TimeScanner(options.tempDir, message, options.repeat, &why);
        // A problem with the scanner is printed but does not stop the comparison or change the
        // exit status.
        if (!why.empty()) std::printf("message %d scanner: %s\n", number, why.c_str());
        const double directMs = Median(direct), throughMs = Median(through);
        const double clientMs = Median(client);
        // The scan as dodarar logged it; the scanner timed here reads the
        // file into memory first and so takes longer.
        const std::vector<double> logged =
            options.dodararLog.empty() ? std::vector<double>() : LoggedScans(options.dodararLog, message.size());
        // Chooses the scan time for the floor: the median of the logged scans if there are any,
        // else that of the scanner timed here. With 10 ms direct, 4 ms of scan and 2 ms for the
        // client the floor is 16 ms, and 20 ms through dodarar give a ratio of 20 / 16 = 1.25.
        const double scanMs = logged.empty() ? Median(scanner) : Median(logged);
        // A proxy that holds the whole message can do no better than the
        // server's time, the scan, and the client's time to read it.
        const double floorMs = directMs + scanMs + clientMs;
        const double sizeMiB = message.size() / kMiB;
        std::printf("message %d, %.2f MiB held (%zu bytes on the wire): direct %.1f, dodarar %.1f, scanner %.1f, "
                    "client from memory %.1f -> floor %.1f, dodarar/floor %.2f, dodarar/direct %.2f%s%s\n",
                    number, sizeMiB, reference.size(), directMs, throughMs, scanMs, clientMs, floorMs, throughMs / floorMs,
                    throughMs / directMs, throughNote.empty() ? "" : "; ", throughNote.c_str());
        std::string row = "row case=" + options.label + " message=" + std::to_string(number) +
                          " mib=" + Fixed(sizeMiB, 2) + " direct_ms=" + Fixed(directMs, 1) +
                          " through_ms=" + Fixed(throughMs, 1) + " scan_ms=" + Fixed(Median(scanner), 1) +
                          " client_ms=" + Fixed(clientMs, 1);
        // scan_ms in the row is the time measured here in either case; when this key is present
        // too, the floor was built from the logged time instead.
        if (!logged.empty()) {
            std::printf("         dodarar's own scan lines: %zu, median %.1f ms\n", logged.size(), Median(logged));
            row += " logged_scan_ms=" + Fixed(Median(logged), 1);
        }
        row += " floor_ms=" + Fixed(floorMs, 1) + " ratio=" + Fixed(throughMs / floorMs, 2) +
               " ratio_direct=" + Fixed(throughMs / directMs, 2);
        // The fastest of each, for a machine busy with other work: noise only adds.
        const double bestFloor = *std::min_element(direct.begin(), direct.end()) + scanMs +
                                 *std::min_element(client.begin(), client.end());
        // The lists are known to hold something at this point, since an empty one has already led
        // to the next message; min_element on an empty list would give nothing to read. The scan
        // enters the fastest floor with its median, as above.
        const double bestThrough = *std::min_element(through.begin(), through.end());
        std::printf("         fastest: dodarar %.1f, floor %.1f, dodarar/floor %.2f\n", bestThrough, bestFloor,
                    bestThrough / bestFloor);
        row += " best_ratio=" + Fixed(bestThrough / bestFloor, 2);
        if (!options.curl.empty()) {
            why.clear();
            const std::vector<double> curlDirect =
                TimeCurl(options, netrc, server.port, number, message, options.repeat, &why);
            // The three reasons are kept apart, because a run can succeed and still have a remark,
            // and the output has to say which of the ways it concerns.
            const std::string directWhy = why;
            why.clear();
            const std::vector<double> curlThrough =
                TimeCurl(options, netrc, server.proxyPort, number, message, options.repeat, &why);
            const std::string throughWhy = why;
            why.clear();
            std::vector<double> curlClient;
            {
                MemoryServer memory(reference);
                if (memory.Start(&why))
                    curlClient = TimeCurl(options, netrc, memory.Port(), number, message, options.repeat, &why);
            }
            const std::string clientWhy = why;
            // One missing way is enough to give up the curl figures, as both ratio and floor need
            // all three. The row is still printed below, only without the curl keys.
            if (curlDirect.empty() || curlThrough.empty() || curlClient.empty()) {
                std::printf("         curl: %s%s%s\n", directWhy.c_str(), throughWhy.c_str(), clientWhy.c_str());
                status = 1;
            } else {
                const double cd = Median(curlDirect), ct = Median(curlThrough), cc = Median(curlClient);
                // The same scan time as above, since the scan does not depend on which client
                // fetches the message; only the direct time and the client's own time are curl's.
                const double curlFloor = cd + scanMs + cc;
                std::printf("         curl: direct %.1f, dodarar %.1f, from memory %.1f -> floor %.1f, dodarar/floor %.2f%s%s%s%s\n",
                            cd, ct, cc, curlFloor, ct / curlFloor, directWhy.empty() ? "" : "; direct: ",
                            directWhy.c_str(), throughWhy.empty() ? "" : "; dodarar: ", throughWhy.c_str());
                row += " curl_direct_ms=" + Fixed(cd, 1) + " curl_through_ms=" + Fixed(ct, 1) +
                       " curl_client_ms=" + Fixed(cc, 1) + " curl_ratio=" + Fixed(ct / curlFloor, 2);
                if (!directWhy.empty() || !throughWhy.empty()) row += " curl_output=differs";
            }
        }
        std::printf("%s\n", row.c_str());
    }
    // The file holds the password, so it goes as soon as the last message is done. The loop above
    // uses continue and not return on failure, which is what brings every message's outcome past
    // this point.
    if (!netrc.empty()) {
        std::error_code ignored;
        std::filesystem::remove(netrc, ignored);
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // ParseOptions has already printed the reason for a 2. The help goes to standard output
    // instead, because it was asked for.
    switch (ParseOptions(argc, argv, &options)) {
    case 1: std::fputs(kUsage, stdout); return 0;
    case 2: return 2;
    default: break;
    }
    if (!platform::SocketsStartup()) {
        std::fprintf(stderr, "pop3_load: cannot start the socket library\n");
        return 1;
    }
    // One socket per client, both ways never at once, and a few of our own.
    const unsigned long wanted = static_cast<unsigned long>(options.clients) + kSpareDescriptors;
    // Checked before anything is connected: running out of descriptors halfway through would show
    // up as connect failures of some clients and be taken for a fault of the server or of dodarar.
    // The default of 50 clients needs 50 + 64 = 114.
    const unsigned long limit = platform::RaiseOpenFileLimit(); // 0: no limit
    if (limit != 0 && limit < wanted) {
        std::fprintf(stderr, "pop3_load: %d clients need %lu open files, the limit is %lu (raise the hard limit: "
                             "ulimit -Hn)\n", options.clients, wanted, limit);
        return 1;
    }
    Server server;
    std::string why;
    bool unavailable = false;
    if (!ReadServerInfo(options, &server, &why, &unavailable)) {
        std::fprintf(stderr, "pop3_load: %s\n", why.c_str());
        // Only a server declared unavailable in its file counts as skipped; an unreadable file, a
        // missing port or a wrong proxy address is a failure.
        return unavailable ? kExitSkipped : 1;
    }
    // Filled before any measurement and only read afterwards, which lets all client threads use it
    // without a lock. It holds every number in options.messages once the fetch succeeds, so the
    // at() calls in Load, Floor and RunClient find their entry.
    std::map<int, std::string> references;
    if (!FetchReferences(server, options.messages, &references, &why)) {
        std::fprintf(stderr, "pop3_load: %s\n", why.c_str());
        return 1;
    }
    const int status = options.mode == "load" ? Load(options, server, references) : Floor(options, server, references);
    platform::SocketsCleanup();
    return status;
}
