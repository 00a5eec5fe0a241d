#include "tests/integration/dialogue/Dialogue.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Clock.h"
#include "platform/Sockets.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"
#include "tests/support/Workload.h"

namespace dialogue {

using namespace testing_support;

namespace {

std::string Upper(std::string text)
{
    // toupper is undefined for negative values, so a char above 0x7F must pass through unsigned
    // char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void Sleep(int ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Splits after each `end`; a last piece without it is a line too.
std::vector<std::string> SplitAfter(const std::string& text, const std::string& end)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t at = text.find(end, start);
        const std::size_t next = at == std::string::npos ? text.size() : at + end.size();
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    return lines;
}

// Command lines end at LF.
std::vector<std::string> Lines(const std::string& text)
{
    return SplitAfter(text, "\n");
}

// Body lines end at CR LF only.
std::vector<std::string> BodyLines(const std::string& text)
{
    return SplitAfter(text, "\r\n");
}

} // namespace

Kind Classify(const std::string& line)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    std::size_t blank = text.find_first_of(" \t");
    const std::string keyword = Upper(text.substr(0, blank));
    std::string argument;
    if (blank != std::string::npos) {
        std::size_t start = text.find_first_not_of(" \t", blank);
        if (start != std::string::npos) argument = text.substr(start);
    }
    if (keyword == "RETR" || keyword == "TOP") return argument.empty() ? Kind::Single : Kind::Held;
    if (keyword == "LIST" || keyword == "UIDL") return argument.empty() ? Kind::Multi : Kind::Single;
    if (keyword == "CAPA") return Kind::Multi;
    if (keyword == "QUIT") return Kind::Quit;
    return Kind::Single;
}

bool IsPositive(const std::string& statusLine)
{
    if (statusLine.size() < 3 || Upper(statusLine.substr(0, 3)) != "+OK") return false;
    // The character after +OK must end the word, so "+OKAY" is not positive. Case is ignored, and
    // a bare "+OK" without a line end counts.
    return statusLine.size() == 3 || statusLine[3] == ' ' || statusLine[3] == '\r' || statusLine[3] == '\n';
}

std::string Stuff(const std::string& body)
{
    std::string out;
    for (const std::string& line : BodyLines(body)) {
        if (line[0] == '.') out += '.';
        out += line;
    }
    return out;
}

std::string Unstuff(const std::string& stuffed)
{
    std::string out;
    for (const std::string& line : BodyLines(stuffed)) out += line[0] == '.' ? line.substr(1) : line;
    return out;
}

std::string WithLineEnd(const std::string& message)
{
    const bool ended = message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0;
    return message.empty() || ended ? message : message + "\r\n";
}

std::string MultiLineBody(const std::string& message)
{
    return Stuff(WithLineEnd(message)) + ".\r\n";
}

std::string Answer::Bytes() const
{
    std::string all;
    for (const Piece& piece : pieces) all += piece.bytes;
    return all;
}

// Splits an answer at random places to exercise reassembly at the receiver. The same generator
// state gives the same pieces, so a failing seed can be replayed. Joined in order, the pieces give
// back the input.
std::vector<Piece> Chop(const std::string& bytes, std::size_t statusLength, Rng& rng)
{
    // For telling a chunking fault from others when a seed fails: each
    // answer in one write.
    static const bool whole = EnvironmentNumber("VEDA_DIALOGUE_WHOLE_ANSWERS", 0) != 0;
    statusLength = std::min(statusLength, bytes.size());
    std::set<std::size_t> cuts;
    if (bytes.size() > 1 && !whole) {
        std::size_t count = rng() % 5 + (bytes.size() > 4096 ? rng() % 8 : 0);
        // Cuts lie between 1 and size - 1, so no piece of a non-empty answer is empty; the set
        // sorts them and merges duplicates. For 100 bytes the range is 1 to 99.
        for (std::size_t i = 0; i < count; ++i) cuts.insert(1 + rng() % (bytes.size() - 1));
        if (statusLength > 1 && rng() % 3 == 0) cuts.insert(1 + rng() % (statusLength - 1));
        // Splits off the last one to four bytes, which for a multi-line answer lands in or next to
        // the final dot line. For 100 bytes the cut is at 96, 97, 98 or 99.
        if (bytes.size() > 5 && rng() % 3 == 0) cuts.insert(bytes.size() - 1 - rng() % 4);
    }
    std::vector<Piece> pieces;
    std::size_t start = 0;
    // The end is a cut too, so the loop also emits the tail. Empty input gives one empty piece.
    cuts.insert(bytes.size());
    for (std::size_t cut : cuts) {
        Piece piece;
        piece.bytes = bytes.substr(start, cut - start);
        piece.pauseMsAfter = cut < bytes.size() && rng() % 2 == 0 ? static_cast<int>(rng() % 4) : 0;
        pieces.push_back(piece);
        start = cut;
    }
    return pieces;
}

// The fixed counterpart of Chop. Offsets are positions from the start of the bytes and should
// ascend, as one at or before the previous cut is skipped. Ten bytes with offsets 3, 3 and 7 give
// pieces of 3, 4 and 3 bytes, with the pause after the first two.
std::vector<Piece> CutAt(const std::string& bytes, const std::vector<std::size_t>& offsets, int pauseMs)
{
    std::vector<Piece> pieces;
    std::size_t start = 0;
    std::vector<std::size_t> cuts = offsets;
    cuts.push_back(bytes.size());
    for (std::size_t cut : cuts) {
        cut = std::min(cut, bytes.size());
        if (cut <= start && cut != bytes.size()) continue;
        pieces.push_back(Piece{bytes.substr(start, cut - start), cut < bytes.size() ? pauseMs : 0});
        start = cut;
    }
    return pieces;
}

std::string Script::Describe() const
{
    std::ostringstream out;
    out << name << ": interval " << settings.intervalMs << " ms, scan delay " << settings.scanDelayMs << " ms, client writes:";
    std::string writes;
    for (const ClientWrite& write : client) {
        writes += write.waitForAnswers ? " [" : " [nowait ";
        writes += Escape(write.bytes);
        if (write.pauseMsAfter) writes += " +" + std::to_string(write.pauseMsAfter) + "ms";
        writes += "]";
    }
    // Caps the writes so that a long script does not flood a failure message.
    if (writes.size() > 600) writes = writes.substr(0, 600) + " ...";
    out << writes;
    return out.str();
}

std::string Escape(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else if (u < 0x20 || u >= 0x7F) {
            // Two hex digits, high half first: byte 0x1B becomes \x1b. Bytes from 0x7F up are
            // escaped as well, which keeps reports plain ASCII.
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else out += c;
    }
    return out;
}

std::string WithoutNoops(const std::string& text)
{
    std::string out;
    // Matches the exact spelling that Serve counts as a NOOP, so both agree on which lines are
    // left out.
    for (const std::string& line : Lines(text))
        if (line != "NOOP\r\n") out += line;
    return out;
}

// ---------------------------------------------------------------------------
// The client's view

void ClientStream::Feed(const char* data, std::size_t size)
{
    // Data may arrive cut anywhere, so an unfinished line waits here for the next call. Line sees
    // complete lines, each with its LF.
    m_Partial.append(data, size);
    std::size_t start = 0;
    for (;;) {
        std::size_t lf = m_Partial.find('\n', start);
        if (lf == std::string::npos) break;
        Line(m_Partial.substr(start, lf + 1 - start));
        start = lf + 1;
    }
    m_Partial.erase(0, start);
}

void ClientStream::Finish()
{
    m_Cleaned += m_BodyLine + m_Partial;
    m_BodyLine.clear();
    m_Partial.clear();
}

void ClientStream::Line(const std::string& piece)
{
    // A body's lines end at CR LF only: a piece up to a bare LF waits for
    // the rest of its line.
    if (m_Phase != Phase::Status && m_nCompleted < m_Kinds.size()) {
        m_BodyLine += piece;
        if (m_BodyLine.size() < 2 || m_BodyLine.compare(m_BodyLine.size() - 2, 2, "\r\n") != 0) return;
    }
    const std::string line = m_Phase != Phase::Status && m_nCompleted < m_Kinds.size() ? m_BodyLine : piece;
    m_BodyLine.clear();
    if (m_nCompleted >= m_Kinds.size()) {
        m_bUnexpected = true;
        m_Cleaned += line;
        return;
    }
    const Kind kind = m_Kinds[m_nCompleted];
    switch (m_Phase) {
    case Phase::Status:
        m_Cleaned += line;
        if (IsPositive(line) && (kind == Kind::Multi || kind == Kind::Held)) {
            m_Phase = kind == Kind::Held ? Phase::HeldHead : Phase::Body;
            m_Body.clear();
        } else {
            ++m_nCompleted;
        }
        return;
    case Phase::HeldHead:
        if (line == "Comments:  \r\n") {
            ++m_nComments;
            return;
        }
        m_Phase = Phase::Body;
        break;
    case Phase::Body:
        break;
    }
    m_Cleaned += line;
    if (line == ".\r\n") {
        if (kind == Kind::Held) m_Messages.push_back(m_Body);
        m_Body.clear();
        m_Phase = Phase::Status;
        ++m_nCompleted;
    } else {
        m_Body += line[0] == '.' ? line.substr(1) : line;
    }
}

// ---------------------------------------------------------------------------
// Sockets with deadlines

namespace {

enum class Got { Data, Closed, Deadline };

// One receive before the deadline.
Got ReceiveBefore(SOCKET s, std::string* out, std::uint64_t deadline)
{
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) return Got::Deadline;
    // What is left of the deadline, split into seconds and microseconds for the select: 2500 ms
    // becomes 2 and 500000.
    const long left = static_cast<long>(deadline - now);
    bool ready = false;
    const int selected = platform::SocketSelectRead(&s, &ready, 1, left / 1000, (left % 1000) * 1000L);
    if (selected == 0) return Got::Deadline;
    // A failed select or receive counts as Closed, so callers have two ways to stop and no
    // separate error case.
    if (selected < 0) return Got::Closed;
    char buffer[65536];
    const int n = platform::SocketRecv(s, buffer, sizeof(buffer));
    if (n <= 0) return Got::Closed;
    out->assign(buffer, static_cast<std::size_t>(n));
    return Got::Data;
}

bool WritePieces(SOCKET s, const std::vector<Piece>& pieces)
{
    for (const Piece& piece : pieces) {
        if (!SendAll(s, piece.bytes)) return false;
        Sleep(piece.pauseMsAfter);
    }
    return true;
}

// Filled on the server thread; Run reads it after joining that thread, so it needs no lock. The
// entries of messages and commands pair up by index.
struct ServerRecord {
    std::string received;
    std::vector<std::string> messages;
    std::vector<std::string> commands;
    int noops = 0;
    std::string problem;
};

void Serve(SOCKET s, const ServerScript& script, std::uint64_t deadline, ServerRecord* record)
{
    Sleep(script.greetingDelayMs);
    if (!WritePieces(s, script.greeting.pieces)) {
        record->problem = "server: the greeting could not be sent";
        return;
    }
    std::string pending, got;
    int ordinal = 0;
    for (;;) {
        const Got result = ReceiveBefore(s, &got, deadline);
        if (result == Got::Deadline) {
            record->problem = "server: no QUIT before the time-out";
            return;
        }
        if (result == Got::Closed) {
            record->problem = "server: connection closed before QUIT";
            return;
        }
        record->received += got;
        pending += got;
        std::size_t lf;
        while ((lf = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, lf + 1);
            pending.erase(0, lf + 1);
            if (line == "NOOP\r\n") {
                ++record->noops;
                Sleep(script.noopDelayMs);
                if (!SendAll(s, "+OK\r\n")) {
                    record->problem = "server: a NOOP answer could not be sent";
                    return;
                }
                continue;
            }
            const Answer answer = script.answer(ordinal++, line);
            if (!WritePieces(s, answer.pieces)) {
                record->problem = "server: answer " + std::to_string(ordinal) + " could not be sent";
                return;
            }
            if (answer.heldMessage) {
                record->messages.push_back(answer.message);
                record->commands.push_back(line);
            }
            if (answer.closeAfter) return;
        }
    }
}

struct ClientRecord {
    std::string received;
    ClientStream stream;
    std::string problem;
};

enum class Pumped { Done, Closed, Deadline };

// Reads until `done`, the peer closes or the deadline.
template <typename Done>
Pumped Pump(SOCKET s, ClientRecord* record, std::uint64_t until, Done done)
{
    std::string got;
    // The condition is checked before the first receive, so a wait that is already satisfied
    // returns without blocking.
    while (!done()) {
        const Got result = ReceiveBefore(s, &got, until);
        if (result == Got::Deadline) return Pumped::Deadline;
        if (result == Got::Closed) return Pumped::Closed;
        record->received += got;
        record->stream.Feed(got.data(), got.size());
    }
    return Pumped::Done;
}

void Talk(SOCKET s, const std::vector<ClientWrite>& writes, std::uint64_t deadline, ClientRecord* record)
{
    std::string sent;
    auto owed = [&] {
        return "after " + std::to_string(record->stream.Answered()) + " answers, " +
               std::to_string(record->received.size()) + " bytes";
    };
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const ClientWrite& write = writes[i];
        // Without this flag the write goes out while answers are still owed, which is how a script
        // pipelines commands.
        if (write.waitForAnswers) {
            Pumped result = Pump(s, record, deadline, [&] { return record->stream.AllAnswered(); });
            if (result != Pumped::Done) {
                record->problem = std::string(result == Pumped::Closed ? "client: closed early, "
                                                                        : "client: time-out waiting for answers, ") +
                                  owed() + ", before write " + std::to_string(i);
                return;
            }
        }
        if (!SendAll(s, write.bytes)) {
            record->problem = "client: write " + std::to_string(i) + " failed, " + owed();
            return;
        }
        // A write may end in mid-command, so a command is announced once its LF has gone out: "RE"
        // then "TR 1\r\n" gives one Retr. Announcing after the send is early enough, because the
        // stream is fed by Pump on this same thread.
        sent += write.bytes;
        std::size_t lf;
        while ((lf = sent.find('\n')) != std::string::npos) {
            record->stream.Expect(Classify(sent.substr(0, lf + 1)));
            sent.erase(0, lf + 1);
        }
        // The pause is spent reading, so answers are taken in while it lasts. It is cut short at
        // the overall deadline.
        if (write.pauseMsAfter > 0) {
            const std::uint64_t until =
                std::min(deadline, platform::MonotonicMs() + static_cast<std::uint64_t>(write.pauseMsAfter));
            if (Pump(s, record, until, [] { return false; }) == Pumped::Closed) {
                // After the last write (QUIT) the close is due once every answer came.
                if (i + 1 < writes.size() || !record->stream.AllAnswered())
                    record->problem = "client: closed early, " + owed() + ", after write " + std::to_string(i);
                return;
            }
        }
    }
    // Here the close is the expected end. The condition never holds, so the result is Closed or
    // Deadline.
    if (Pump(s, record, deadline, [] { return false; }) == Pumped::Deadline)
        record->problem = "client: time-out waiting for the close after QUIT, " + owed();
    else if (!record->stream.AllAnswered())
        record->problem = "client: closed with answers owed, " + owed();
}

// ---------------------------------------------------------------------------
// The module's side: scans per connection (the record's cookie tells which)

struct ScanSink {
    // Guards contents. delayMs needs no lock because it is set before the sink enters the
    // registry.
    std::mutex mutex;
    std::vector<std::string> contents;
    int delayMs = 0;
};

struct Registry {
    // Guards sinks, next and unknown. It is not held together with a sink's own mutex, so the two
    // cannot deadlock.
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<ScanSink>> sinks;
    std::uint32_t next = 0xD1A10000u;
    int unknown = 0;
    // One session starts at a time: the configuration is one per host and
    // each session reads it before it connects to the server.
    std::mutex start;
};

Registry& Sinks()
{
    static Registry registry;
    return registry;
}

std::string ReadWhole(const char* path)
{
    // Binary mode keeps CR LF as stored, which the byte comparison needs. A file that cannot be
    // opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Finds the session by its cookie and stores the file's content for it. A request without
// connection info or with an unregistered cookie is counted and otherwise ignored; the return
// value is 0 either way.
std::int32_t ScanHook(void*, ScanRequest* request)
{
    std::shared_ptr<ScanSink> sink;
    {
        Registry& registry = Sinks();
        std::lock_guard<std::mutex> hold(registry.mutex);
        auto it = request->connectionInfo ? registry.sinks.find(request->connectionInfo->remoteSocketCookie)
                                          : registry.sinks.end();
        if (it == registry.sinks.end()) {
            ++registry.unknown;
            return 0;
        }
        // The shared pointer keeps the sink alive after the registry lock is dropped, even if Run
        // erases the entry meanwhile. Reading and sleeping then hold up no other session.
        sink = it->second;
    }
    std::string content = ReadWhole(request->path);
    {
        std::lock_guard<std::mutex> hold(sink->mutex);
        sink->contents.push_back(std::move(content));
    }
    Sleep(sink->delayMs);
    return 0;
}

// Shared by Run and the relay thread. Main gets a pointer to info, so this must outlive that call,
// even when Run gives up waiting.
struct RelayState {
    ProxyConnectionInfo info;
    std::atomic<bool> done{false};
    std::int32_t result = -99;
};

} // namespace

void PrepareModule(const std::string& tempDirectory)
{
    StartSockets();
    ScriptedHost& host = ScriptedHost::Get();
    host.Reset();
    {
        std::lock_guard<std::mutex> hold(host.Lock());
        host.tempDirectory = tempDirectory;
        host.scan = &ScanHook;
    }
    Module::Get().Init(host.Table(), nullptr);
}

// Returns normally when set-up or dialogue fails and lists the reasons in problems. The time-out
// covers the dialogue; connecting and the relay's end have limits of their own.
RunResult Run(const Script& script, Path path, int timeoutMs)
{
    RunResult result;
    result.throughModule = path == Path::Module;
    const std::uint64_t started = platform::MonotonicMs();
    Listener listener;
    platform::ScopedSocket client, server;
    std::shared_ptr<RelayState> relay;
    std::shared_ptr<ScanSink> sink;
    std::uint32_t cookie = 0;
    std::thread relayThread;

    try {
        if (path == Path::Direct) {
            client = ConnectTo(listener.Address());
            server = listener.Accept(5000);
        } else {
            Registry& registry = Sinks();
            sink = std::make_shared<ScanSink>();
            sink->delayMs = script.settings.scanDelayMs;
            {
                std::lock_guard<std::mutex> hold(registry.mutex);
                cookie = registry.next++;
                // Registered before the relay starts, so the first scan already finds its sink.
                registry.sinks[cookie] = sink;
            }
            // Held until the end of this block, past the accept below. By then the module has
            // connected and so has read its configuration, and another session may overwrite it.
            std::lock_guard<std::mutex> starting(registry.start);
            ScriptedHost& host = ScriptedHost::Get();
            {
                std::lock_guard<std::mutex> hold(host.Lock());
                host.configuration = Pop3Configuration{script.settings.limitKb, script.settings.intervalMs, 0};
            }
            SocketPair pair = MakeSocketPair();
            client = std::move(pair.nearEnd);
            // Gives up ownership, since the pair goes out of scope at the end of this block while
            // Main still uses the socket.
            const SOCKET moduleEnd = pair.farEnd.Release();
            relay = std::make_shared<RelayState>();
            relay->info = MakeConnectionInfo(cookie);
            const platform::SocketAddress address = listener.Address();
            relayThread = std::thread([relay, moduleEnd, address] {
                relay->result = Module::Get().Main(moduleEnd, address.Get(), address.length, &relay->info);
                // Set after result, so whoever sees done also sees the final result.
                relay->done = true;
            });
            server = listener.Accept(5000);
        }
    } catch (const std::exception& e) {
        result.problems.push_back(std::string("set-up: ") + e.what());
    }

    if (client.Valid() && server.Valid()) {
        // Our pieces go out as written, not merged or held back by Nagle.
        platform::SocketSetNoDelay(client.Get(), true);
        platform::SocketSetNoDelay(server.Get(), true);
        const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(timeoutMs);
        ServerRecord serverRecord;
        const SOCKET serverSocket = server.Get();
        std::thread serverThread([&script, serverSocket, deadline, &serverRecord] {
            Serve(serverSocket, script.server, deadline, &serverRecord);
            // Ends the stream for the client, whose last Pump waits for just that; otherwise it
            // would run into the deadline.
            platform::SocketShutdown(serverSocket);
        });
        ClientRecord clientRecord;
        Talk(client.Get(), script.client, deadline, &clientRecord);
        clientRecord.stream.Finish();
        // A server stuck in a send to a stalled peer ends here.
        if (!clientRecord.problem.empty()) platform::SocketShutdown(serverSocket);
        // The server thread refers to locals of this block, so it must end before the block does
        // and before its record is read.
        serverThread.join();

        result.clientReceived = clientRecord.received;
        result.clientCleaned = clientRecord.stream.Cleaned();
        result.clientMessages = clientRecord.stream.Messages();
        result.comments = clientRecord.stream.Comments();
        result.serverReceived = serverRecord.received;
        result.sentMessages = serverRecord.messages;
        result.sentCommands = serverRecord.commands;
        result.noops = serverRecord.noops;
        if (!clientRecord.problem.empty()) result.problems.push_back(clientRecord.problem);
        if (!serverRecord.problem.empty()) result.problems.push_back(serverRecord.problem);
        if (clientRecord.stream.Unexpected()) result.problems.push_back("client: bytes while no answer was owed");
    } else if (result.problems.empty()) {
        result.problems.push_back("set-up: no connection");
    }
    // Closed before the wait below, because the relay is expected to return once both its peers
    // are gone.
    client.Reset();
    server.Reset();

    if (relayThread.joinable()) {
        // std::thread has no timed join, so the flag is polled and the join follows once it is
        // set.
        const std::uint64_t until = platform::MonotonicMs() + 5000;
        while (!relay->done && platform::MonotonicMs() < until) Sleep(2);
        if (relay->done) {
            relayThread.join();
        } else {
            // It keeps its state alive through the shared pointer; nothing
            // better to do with a relay that does not end.
            relayThread.detach();
            result.problems.push_back("module: ZuzaMain did not return within 5 s after both peers closed");
        }
    }
    if (sink) {
        Registry& registry = Sinks();
        {
            std::lock_guard<std::mutex> hold(registry.mutex);
            registry.sinks.erase(cookie);
        }
        // Still needed after the erase: a scan hook that fetched the sink earlier, on a detached
        // relay for instance, may be adding to it.
        std::lock_guard<std::mutex> hold(sink->mutex);
        result.scans = sink->contents;
    }
    result.elapsedMs = static_cast<long>(platform::MonotonicMs() - started);
    return result;
}

// ---------------------------------------------------------------------------
// Comparison

namespace {

std::string FirstDifference(const std::string& what, const std::string& nameA, const std::string& a,
                            const std::string& nameB, const std::string& b)
{
    if (a == b) return std::string();
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    // Shows up to 120 bytes on either side of the difference: at offset 200 the excerpt starts at
    // 80, at offset 50 it starts at 0.
    const std::size_t from = at > 120 ? at - 120 : 0;
    std::ostringstream out;
    out << what << ": first difference at offset " << at << " (" << nameA << " " << a.size() << " bytes, " << nameB
        << " " << b.size() << " bytes)\n";
    // If one text is a prefix of the other, the offset equals its length and "<end>" stands for
    // the missing part.
    auto context = [&](const std::string& name, const std::string& text) {
        out << "  " << name << ": ..." << Escape(text.substr(from, at - from)) << " >>>"
            << Escape(at < text.size() ? text.substr(at, 120) : std::string("<end>")) << "\n";
    };
    context(nameA, a);
    context(nameB, b);
    return out.str();
}

std::string CompareMessages(const std::string& what, const std::string& nameA, const std::vector<std::string>& a,
                            const std::string& nameB, const std::vector<std::string>& b,
                            const std::vector<std::string>& commands)
{
    std::string report;
    if (a.size() != b.size())
        report = what + ": " + nameA + " has " + std::to_string(a.size()) + ", " + nameB + " has " +
                 std::to_string(b.size()) + "\n";
    // Stops at the first mismatch, as later ones often follow from it. With 3 against 2 messages
    // and the first two equal, the report gives both counts and then names #3.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string command = i < commands.size() ? " (" + Escape(commands[i]) + ")" : std::string();
        if (i >= a.size() || i >= b.size()) {
            report += "  first unmatched: #" + std::to_string(i + 1) + command + "\n";
            break;
        }
        std::string difference =
            FirstDifference(what + " #" + std::to_string(i + 1) + command, nameA, a[i], nameB, b[i]);
        if (!difference.empty()) {
            report += difference;
            break;
        }
    }
    return report;
}

} // namespace

std::string Compare(const RunResult& direct, const RunResult& other)
{
    const std::string second = other.throughModule ? "module" : "direct again";
    std::string report;
    for (const std::string& problem : direct.problems) report += "direct run: " + problem + "\n";
    for (const std::string& problem : other.problems) report += second + " run: " + problem + "\n";
    report += FirstDifference("client received", "direct", direct.clientCleaned, second, other.clientCleaned);
    report += FirstDifference("server received (NOOP lines removed)", "direct", WithoutNoops(direct.serverReceived),
                              second, WithoutNoops(other.serverReceived));
    // The harness itself: what the client unstuffs is what the server meant.
    report += CompareMessages("direct: client's message vs server's", "client", direct.clientMessages, "server",
                              direct.sentMessages, direct.sentCommands);
    report += CompareMessages(second + ": client's message vs server's", "client", other.clientMessages, "server",
                              other.sentMessages, other.sentCommands);
    if (other.throughModule)
        report += CompareMessages("scanned file vs positive RETR or TOP answer", "scan", other.scans, "server",
                                  other.sentMessages, other.sentCommands);
    else if (direct.comments != 0 || other.comments != 0)
        report += "comment lines seen without the module\n";
    return report;
}

} // namespace dialogue
