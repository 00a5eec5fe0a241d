/*
 * Plays scripted mail conversations through the module: a client and a server peer on loopback
 * sockets follow a row's steps while Module::Main runs between them on a thread. RunRow prepares
 * the host and the temp folder, plays the steps, then compares both received streams, the scans,
 * the error reports and the leftover files with the row. Walk matches received bytes against
 * patterns, and its prefix mode tells when waiting longer is pointless. Each Peer collects its
 * bytes on a reader thread. RunState is shared by pointer because the relay of a failed row may
 * outlive RunRow.
 */
#include "tests/integration/pop3/Conversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/support/ForeignFolder.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

namespace conversation {

using namespace testing_support;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Patterns

Segment Lit(std::string text)
{
    // The kind is left at the default of Segment, which has to be the literal one.
    Segment s;
    s.texts.push_back(std::move(text));
    return s;
}

namespace {

// From min to max copies of line, one after another. INT_MAX as max means no upper bound, and
// Describe then leaves the bound out.
Segment Repeat(const std::string& line, int min, int max)
{
    Segment s;
    s.kind = Segment::Kind::Repeat;
    s.texts.push_back(line);
    s.min = min;
    s.max = max;
    return s;
}

// Whether got[pos..] can be matched by pattern[index..]; with prefix, also
// when got ends where more bytes could still complete the match.
bool Walk(const Pattern& pattern, std::size_t index, const std::string& got, std::size_t pos, bool prefix)
{
    // This test comes before the one for the pattern's end, so in prefix mode a complete match
    // counts too. Bytes beyond the end of the pattern fail in both modes.
    if (prefix && pos == got.size()) return true;
    if (index == pattern.size()) return pos == got.size();
    const Segment& segment = pattern[index];
    // Text at pos: 1 matched whole, 0 got ended inside it (a prefix), -1 no.
    auto at = [&](const std::string& text, std::size_t from) {
        // Only the bytes present are compared. For the text "+OK\r\n", received "+O" gives 0,
        // "+OX" gives -1 and "+OK\r\nX" gives 1.
        const std::size_t n = std::min(text.size(), got.size() - from);
        if (got.compare(from, n, text, 0, n) != 0) return -1;
        return n == text.size() ? 1 : 0;
    };
    switch (segment.kind) {
    case Segment::Kind::Literal:
    case Segment::Kind::OneOf:
        // A text that fits is kept only if the rest of the pattern fits after it, so the order of
        // the texts does not change the result. An empty text fits anywhere and leaves pos where
        // it is, which is how Maybe works.
        for (const std::string& text : segment.texts) {
            const int found = at(text, pos);
            if (found == 1 && Walk(pattern, index + 1, got, pos + text.size(), prefix)) return true;
            if (found == 0 && prefix) return true;
        }
        return false;
    case Segment::Kind::Prefix: {
        const std::string& text = segment.texts[0];
        const std::size_t most = std::min(text.size(), got.size() - pos);
        // The length of the common start. The segment may use any number of bytes from 0 up to
        // this.
        std::size_t same = 0;
        while (same < most && got[pos + same] == text[same]) ++same;
        // The received bytes ended while still agreeing with the text, so more of it may follow.
        if (prefix && pos + same == got.size()) return true;
        // The longest first part first; the rest of the pattern decides.
        for (std::size_t n = same + 1; n-- > 0;) {
            // With no pattern left, a full match must use up all the bytes received, which only
            // the longest part can do. The first round therefore settles it.
            if (index + 1 == pattern.size() && !prefix) return pos + n == got.size() && n == same;
            // A shorter part is tried when the longest leaves too little. For a first part of
            // "+OK\r\n" followed by a literal "\r\n", the bytes "+OK\r\n" match with n at 3, after
            // 5 and 4 have failed.
            if (Walk(pattern, index + 1, got, pos + n, prefix)) return true;
        }
        return false;
    }
    case Segment::Kind::Repeat: {
        const std::string& line = segment.texts[0];
        std::size_t from = pos;
        // The fewest copies are tried first, and another is taken only when the rest of the
        // pattern does not fit yet. from moves on by one line each round, so the line should not
        // be empty.
        for (int count = 0;; ++count) {
            if (count >= segment.min && Walk(pattern, index + 1, got, from, prefix)) return true;
            if (count == segment.max) return false;
            const int found = at(line, from);
            if (found < 0) return false;
            // The bytes ended inside a copy: still possible in prefix mode, no match in full mode.
            if (found == 0) return prefix;
            from += line.size();
        }
    }
    }
    return false;
}

} // namespace

Segment Comments(int min, int max)
{
    return Repeat(kComments, min, max);
}

Segment Noops(int min, int max)
{
    return Repeat(kNoop, min, max);
}

// The empty text stands first, so leaving the text out is tried before taking it.
Segment Maybe(std::string text)
{
    return OneOf({std::string(), std::move(text)});
}

// Matches from none to all of the bytes of text, for output that may be cut off at any point.
Segment PrefixOf(std::string text)
{
    Segment s;
    s.kind = Segment::Kind::Prefix;
    s.texts.push_back(std::move(text));
    return s;
}

Segment OneOf(std::vector<std::string> texts)
{
    Segment s;
    s.kind = Segment::Kind::OneOf;
    s.texts = std::move(texts);
    return s;
}

bool FullMatch(const Pattern& pattern, const std::string& got)
{
    return Walk(pattern, 0, got, 0, false);
}

// False means that no further bytes can repair the match, so that a wait can end before its time
// is up. A stream that already matches in full gives true as well.
bool CouldStillMatch(const Pattern& pattern, const std::string& got)
{
    return Walk(pattern, 0, got, 0, true);
}

std::string Printable(const std::string& bytes)
{
    auto show = [](const std::string& part) {
        std::string out;
        // unsigned char keeps bytes from 0x80 up positive, so that 0xE9 prints as \xE9 and not as
        // a sign-extended number.
        for (unsigned char c : part) {
            if (c == '\r')
                out += "\\r";
            else if (c == '\n')
                out += "\\n";
            else if (c < 0x20 || c >= 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof(hex), "\\x%02X", c);
                out += hex;
            } else
                out += static_cast<char>(c);
        }
        return out;
    };
    // Longer data shows its first and last 300 bytes around the total size. Above 600 bytes the
    // two parts cannot overlap.
    if (bytes.size() <= 600) return "\"" + show(bytes) + "\"";
    return "\"" + show(bytes.substr(0, 300)) + "\" ... (" + std::to_string(bytes.size()) + " bytes) ... \"" +
           show(bytes.substr(bytes.size() - 300)) + "\"";
}

std::string Describe(const Pattern& pattern)
{
    std::string out;
    for (const Segment& s : pattern) {
        if (!out.empty()) out += " + ";
        switch (s.kind) {
        case Segment::Kind::Literal:
            out += Printable(s.texts[0]);
            break;
        case Segment::Kind::Repeat:
            // A repeat from 0 to INT_MAX reads "[0.. x ...]", while one from 1 to 3 reads "[1..3 x
            // ...]".
            out += "[" + std::to_string(s.min) + ".." + (s.max == INT_MAX ? std::string("") : std::to_string(s.max)) +
                   " x " + Printable(s.texts[0]) + "]";
            break;
        case Segment::Kind::Prefix:
            out += "a first part of " + Printable(s.texts[0]);
            break;
        case Segment::Kind::OneOf: {
            out += "one of {";
            for (std::size_t i = 0; i < s.texts.size(); ++i) out += (i ? ", " : "") + Printable(s.texts[i]);
            out += "}";
            break;
        }
        }
    }
    return out.empty() ? "nothing" : out;
}

// ---------------------------------------------------------------------------
// Steps

namespace {

// Fills the one Step layout the kinds share. pauseMs is the gap between pieces for writes, the
// length of a pause, or the time limit of IfServerGets. text is what a side waits for, or the
// command of Ask.
Step Make(Step::Kind kind, std::vector<std::string> pieces, std::string text, int pauseMs)
{
    Step step;
    step.kind = kind;
    step.pieces = std::move(pieces);
    step.text = std::move(text);
    step.pauseMs = pauseMs;
    return step;
}

} // namespace

Step Greet()
{
    // The greeting is given twice: as the piece the server writes and as the text the client must
    // then receive.
    return Make(Step::Kind::Greet, {kGreeting}, kGreeting, 0);
}
Step C(std::string text)
{
    // The 40 ms have no effect on a single piece, because writeAll pauses only before the second
    // piece and later ones.
    return Make(Step::Kind::ClientWrites, {std::move(text)}, {}, 40);
}
Step C(std::vector<std::string> pieces, int pauseMs)
{
    // Each piece is a write of its own. writeAll waits until the module has taken one before it
    // pauses and sends the next.
    return Make(Step::Kind::ClientWrites, std::move(pieces), {}, pauseMs);
}
Step S(std::string text)
{
    return Make(Step::Kind::ServerWrites, {std::move(text)}, {}, 0);
}
Step S(std::vector<std::string> pieces, int pauseMs)
{
    return Make(Step::Kind::ServerWrites, std::move(pieces), {}, pauseMs);
}
Step Pause(int ms)
{
    return Make(Step::Kind::Pause, {}, {}, ms);
}
Step AwaitC(std::string text)
{
    // The search starts after the text this side awaited last, so awaiting the same text twice
    // needs it to arrive twice.
    return Make(Step::Kind::ClientAwaits, {}, std::move(text), 0);
}
Step AwaitS(std::string text)
{
    return Make(Step::Kind::ServerAwaits, {}, std::move(text), 0);
}
Step IfServerGets(std::string text, int withinMs)
{
    // withinMs travels in pauseMs. When the text does not come in that time, the script ends there
    // without a failure, and the row's expectations decide.
    return Make(Step::Kind::IfServerGets, {}, std::move(text), withinMs);
}
Step Ask(std::string command, std::vector<std::string> answerPieces, int pauseMs)
{
    // The command goes into text and the answer into pieces. The answer is written only after the
    // server has received the command.
    return Make(Step::Kind::Ask, std::move(answerPieces), std::move(command), pauseMs);
}
Step ServerCloses()
{
    // The server's received bytes and its end are not checked after this step, as the peer itself
    // closed the socket.
    return Make(Step::Kind::ServerCloses, {}, {}, 0);
}
Step ClientEnds()
{
    // Only the sending direction ends; the client still reads what comes.
    return Make(Step::Kind::ClientEnds, {}, {}, 0);
}
Step ClientPausesReading(int ms)
{
    // The step itself returns at once, so the steps after it run while the client is not reading.
    return Make(Step::Kind::ClientPauses, {}, {}, ms);
}
Step ServerPausesReading(int ms)
{
    return Make(Step::Kind::ServerPauses, {}, {}, ms);
}
Step BothWrite(std::string fromClient, std::string fromServer)
{
    // The order matters: the run takes piece 0 for the client and piece 1 for the server.
    return Make(Step::Kind::BothWrite, {std::move(fromClient), std::move(fromServer)}, {}, 0);
}

// ---------------------------------------------------------------------------
// The run

namespace {

// How long a script waits for bytes it needs before it gives the row up.
constexpr int kAwaitMs = 4000;
// How long the module may take to receive a piece of a row's cut.
constexpr int kPieceTakenMs = 3000;
// How long a piece may take to reach the module's end of the connection.
constexpr int kPieceArrivesMs = 50;
// How long a row's connection may take to end once both peers are gone.
constexpr int kEndMs = 5000;
// Quiet after the expected bytes: nothing more may come.
constexpr int kQuietMs = 200;
// Longer than any script takes; a script still running then is stuck in a
// write the module does not take.
constexpr int kScriptMs = 30000;

// One peer's socket, read all the time by a thread of its own so that no
// write of the script can block on a full pipe.
class Peer {
public:
    using LineHandler = std::function<void(const std::string& line)>;

    explicit Peer(platform::ScopedSocket socket) : m_Socket(std::move(socket)) {}
    ~Peer() { Close(); }

    void Start(LineHandler onLine = {})
    {
        // The handler is set before the thread starts, so the reader can use it without a lock. It
        // runs on the reader thread, and nothing is received while it sleeps.
        m_OnLine = std::move(onLine);
        m_Reader = std::thread([this] { Read(); });
    }

    bool Write(const std::string& data)
    {
        // The script and the reader's line handler may both write to the server. The lock keeps
        // their bytes from mixing, and it stays held while SendAll blocks.
        std::lock_guard<std::mutex> hold(m_WriteMutex);
        return m_Socket.Valid() && SendAll(m_Socket.Get(), data);
    }

    // Waits until text lies at or after from; the offset just past it, or
    // npos when it did not come in time.
    std::size_t WaitFor(const std::string& text, std::size_t from, int timeoutMs)
    {
        std::size_t found = std::string::npos;
        WaitUntil(
            [&](const std::string& got, bool closed) {
                // The search covers all bytes from the offset on, so a text that came in several
                // receives is found too. A closed connection ends the wait early, after one last
                // look at what had come.
                const std::size_t at = got.find(text, std::min(from, got.size()));
                if (at != std::string::npos) found = at + text.size();
                return found != std::string::npos || closed;
            },
            timeoutMs);
        return found;
    }

    // done is called with m_Mutex held, so it must not call Received or Closed, which take the
    // same mutex. It is called at least once even with a timeout of 0, and settle relies on that
    // when its time is up.
    void WaitUntil(const std::function<bool(const std::string&, bool)>& done, int timeoutMs)
    {
        std::unique_lock<std::mutex> hold(m_Mutex);
        m_Changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return done(m_Received, m_bClosed); });
    }

    std::string Received()
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Received;
    }
    bool Closed()
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_bClosed;
    }

    // The reader takes nothing for that long from now on.
    void PauseReading(int ms) { m_nReadPausedUntil = platform::MonotonicMs() + static_cast<std::uint64_t>(ms); }
    void EndSending()
    {
        std::lock_guard<std::mutex> hold(m_WriteMutex);
        if (m_Socket.Valid()) platform::SocketShutdownSend(m_Socket.Get());
    }

    // Reader first: no thread uses the socket once it is closed.
    void Close()
    {
        // The join comes before the write lock is taken, because the reader's handler may be
        // inside Write and need that lock to finish. A second call, as from the destructor, finds
        // no thread left to join.
        m_bStop = true;
        if (m_Reader.joinable()) m_Reader.join();
        std::lock_guard<std::mutex> writing(m_WriteMutex);
        // With both locks held, neither a Write nor a Shutdown can be using the socket while it is
        // reset.
        std::lock_guard<std::mutex> closing(m_CloseMutex);
        m_Socket.Reset();
    }

    // Ends a write that blocks, from another thread; the socket stays open.
    void Shutdown()
    {
        // m_WriteMutex is left alone here, since the blocked write this call is to end is holding
        // it.
        std::lock_guard<std::mutex> closing(m_CloseMutex);
        if (m_Socket.Valid()) platform::SocketShutdown(m_Socket.Get());
    }

private:
    void Read()
    {
        char buffer[65536];
        // Where the first unfinished line begins in m_Received; it is kept from one receive to the
        // next.
        std::size_t lineStart = 0;
        while (!m_bStop) {
            if (platform::MonotonicMs() < m_nReadPausedUntil.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            SOCKET s = m_Socket.Get();
            bool ready = false;
            const int selected = platform::SocketSelectRead(&s, &ready, 1, 0, 20000);
            // Nothing came in this round, so the stop flag and the reading pause are looked at
            // again.
            if (selected == 0) continue;
            const int n = selected < 0 ? -1 : platform::SocketRecv(s, buffer, sizeof(buffer));
            // Lines are gathered under the lock and handed over after it is released, so that a
            // handler that writes or sleeps does not hold up threads waiting on m_Received.
            std::vector<std::string> lines;
            {
                std::lock_guard<std::mutex> hold(m_Mutex);
                if (n <= 0) {
                    m_bClosed = true;
                } else {
                    m_Received.append(buffer, static_cast<std::size_t>(n));
                    // "NOOP\r\nRE" gives one line and leaves lineStart at 6. When "TR 1\r\n"
                    // follows, the search goes on from there and gives "RETR 1\r\n".
                    for (std::size_t lf; (lf = m_Received.find('\n', lineStart)) != std::string::npos;
                         lineStart = lf + 1)
                        lines.push_back(m_Received.substr(lineStart, lf + 1 - lineStart));
                }
            }
            m_Changed.notify_all();
            if (m_OnLine)
                for (const std::string& line : lines) m_OnLine(line);
            // The end of the stream and an error both stop the reader, after the waiting threads
            // have been told.
            if (n <= 0) return;
        }
    }

    platform::ScopedSocket m_Socket;
    std::thread m_Reader;
    std::atomic<bool> m_bStop{false};
    // A time on the MonotonicMs clock; 0 means that no pause was asked for. It is atomic because
    // the script's thread sets it while the reader runs.
    std::atomic<std::uint64_t> m_nReadPausedUntil{0};
    LineHandler m_OnLine;
    std::mutex m_WriteMutex;
    std::mutex m_CloseMutex;
    // Guards m_Received and m_bClosed, which m_Changed announces.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::string m_Received;
    bool m_bClosed = false;
};

std::string ReadWholeFile(const std::string& path)
{
    // Binary mode keeps CR LF as it is in the file. A file that cannot be opened gives an empty
    // string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteWholeFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Looks at the folder itself and not below it. is_regular_file follows links, so a link to a file
// counts, while a folder does not.
std::vector<fs::path> RegularFilesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        if (entry.is_regular_file(ignored)) files.push_back(entry.path());
    return files;
}

// Unlike RegularFilesIn this names folders and other entries too, so that anything made there is
// noticed.
std::vector<std::string> EntriesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
    return names;
}

// What one scan was given, copied during the call because the file and the request may change
// afterwards. The checks run later, on the test's own thread.
struct ScanSeen {
    std::string path;
    std::string content;
    std::int32_t version = 0, reserved1 = -1, reserved2 = -1, recordSize = 0;
    bool recordMatches = false;
};

// Shared with the host's scan entry and the relay thread, which may outlive
// a row that failed.
struct RunState {
    // Guards scans, which the scan entry fills and RunRow copies at the end.
    std::mutex mutex;
    std::vector<ScanSeen> scans;
    // Main gets the address of this record, and each scan compares the record it receives with it.
    ProxyConnectionInfo info{};
    // The request's path points here after a RewritePath scan has returned, so it cannot be a
    // local of the scan.
    char rewrittenPath[260] = {};
    std::atomic<bool> relayDone{false};
    // Set before relayDone, so whoever sees relayDone true can read the result. -99 stands until
    // Main returns.
    std::atomic<int> mainResult{-99};
};

// Which lines reaching the server are the client's and which the module's:
// the client's come in the order written, so a line is the client's when it
// is what the client wrote next.
class ServerLines {
public:
    void ClientWrote(const std::string& data)
    {
        // This has to be called before the bytes are written. Otherwise a NOOP of the client could
        // reach the server before it is known here and be taken for the module's.
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_ClientStream += data;
    }
    // True for a NOOP of the module's own.
    bool IsModuleNoop(const std::string& line)
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        // If the client wrote NOOP and then STAT, the first NOOP to arrive matches and moves
        // m_nMatched on. A second one is compared with STAT, differs, and counts as the module's.
        // Once all the client's bytes are matched, no line equals the empty rest.
        if (m_ClientStream.compare(m_nMatched, line.size(), line) == 0) {
            m_nMatched += line.size();
            return false;
        }
        return line == kNoop;
    }

private:
    std::mutex m_Mutex;
    std::string m_ClientStream;
    std::size_t m_nMatched = 0;
};

// The working directory for rows whose temp folder the module must refuse:
// a folder of the row's, so that whatever lands there is seen and no other
// test shares it.
class WorkingDirectory {
public:
    // The old directory is remembered before the change. The working directory belongs to the
    // whole process, so the destructor must put it back before another test runs.
    explicit WorkingDirectory(const fs::path& folder) : m_Previous(fs::current_path())
    {
        fs::create_directories(folder);
        fs::current_path(folder);
    }
    ~WorkingDirectory()
    {
        std::error_code ignored;
        fs::current_path(m_Previous, ignored);
    }

private:
    fs::path m_Previous;
};

// Indexed by the numeric value of ScanDoes, so the order must follow that enum.
const char* const kScanDoesNames[] = {"nothing", "error", "delete", "folder", "rewrite", "link", "foreign"};

} // namespace

// Runs one row from setup to cleanup. Sets up the host and temp folder, starts the module between
// the two peers, plays the script under a watchdog, waits for both sides to settle, and closes the
// peers before it checks scans, errors and files. Most checks do not stop the function, so one run
// reports as many differences as it finds.
void RunRow(const Row& row)
{
    SCOPED_TRACE("conversation row " + row.name);
    StartSockets();
    const bool posixOnly = row.scanDoes == ScanDoes::ReplaceFileByLink || row.temp == TempFolder::OpenToOthers ||
                           row.temp == TempFolder::Link || row.temp == TempFolder::Gone;
    if (posixOnly && platform::PathSeparator() == '\\')
        GTEST_SKIP() << "folder rights and links are the ACL's matter there";
    const bool foreign = row.scanDoes == ScanDoes::ReplaceFileByAnotherUsers || row.temp == TempFolder::OfAnotherUser;
    if (foreign && ForeignFolder().empty()) GTEST_SKIP() << kNoForeignFolder;
    ScriptedHost& host = ScriptedHost::Get();
    // The host is shared by all rows, so what the row before it left behind is cleared first.
    host.Reset();

    std::string folderName = "pop3-row-" + row.name + "-" + std::to_string(platform::MonotonicMs());
    const fs::path folder = fs::temp_directory_path() / folderName;
    fs::create_directories(folder);
    // Rights for the owner alone, whatever the process's defaults are; the OpenToOthers case makes
    // its own folder with wider ones.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // A destructor does the cleanup, so it also happens when the ASSERT further down returns
    // early. The link lies beside the folder, not in it, and needs a removal of its own.
    struct RemoveFolder {
        fs::path path;
        ~RemoveFolder()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
            fs::remove(path.string() + "-link", ignored);
        }
    } removeFolder{folder};
    const std::string sep(1, fs::path::preferred_separator);

    // Declared after removeFolder and so destroyed before it: the process leaves the folder before
    // that is deleted.
    std::unique_ptr<WorkingDirectory> cwd;
    const fs::path cwdFolder = folder / "cwd";
    switch (row.temp) {
    case TempFolder::Own:
        host.tempDirectory = folder.string() + sep;
        break;
    case TempFolder::BelowAFile:
        // "file" is a regular file, so no folder can be made below it.
        WriteWholeFile(folder / "file", "x");
        host.tempDirectory = (folder / "file" / "sub").string() + sep;
        break;
    case TempFolder::Empty:
        host.tempDirectory = "";
        cwd = std::make_unique<WorkingDirectory>(cwdFolder);
        break;
    case TempFolder::Relative:
        host.tempDirectory = "relative-tmp" + sep;
        cwd = std::make_unique<WorkingDirectory>(cwdFolder);
        break;
    case TempFolder::OpenToOthers:
        // Group and others may read and enter the folder but not write to it.
        fs::create_directory(folder / "open");
        fs::permissions(folder / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
        host.tempDirectory = (folder / "open").string() + sep;
        break;
    case TempFolder::Link:
        // The link leads to the row's own private folder, so the link is the one thing that sets
        // this case apart.
        fs::create_directory_symlink(folder, folder.string() + "-link");
        host.tempDirectory = folder.string() + "-link" + sep;
        break;
    case TempFolder::Gone:
        // Neither of the two levels exists yet. The checks at the end expect the held files and
        // the folder's rights there.
        host.tempDirectory = (folder / "gone" / "held").string() + sep;
        break;
    case TempFolder::OfAnotherUser:
        host.tempDirectory = ForeignFolder() + sep;
        break;
    }
    host.configuration = Pop3Configuration{row.limitKiB, row.intervalMs, row.sendDelayMs};

    auto state = std::make_shared<RunState>();
    state->info = MakeConnectionInfo(0x5EED0001u);
    const fs::path replacement = folder / "replacement.eml";
    // Row, state and path are captured by value, because a module that is stuck may still call
    // this after RunRow has returned. It only records what it sees and leaves the comparing to the
    // end.
    host.scan = [state, row, replacement](void*, ScanRequest* request) -> std::int32_t {
        ScanSeen seen;
        seen.path = request->path;
        seen.content = ReadWholeFile(request->path);
        seen.version = request->version;
        seen.reserved1 = request->reserved1;
        seen.reserved2 = request->reserved2;
        seen.recordSize = request->connectionInfoSize;
        seen.recordMatches = request->connectionInfo &&
                             std::memcmp(request->connectionInfo, &state->info, sizeof(state->info)) == 0;
        {
            std::lock_guard<std::mutex> hold(state->mutex);
            // Recorded before the delay and before the file is touched, so the content is what the
            // module handed over.
            state->scans.push_back(seen);
        }
        if (row.scanDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(row.scanDelayMs));
        switch (row.scanDoes) {
        case ScanDoes::Nothing:
            break;
        case ScanDoes::ReturnError:
            return RARE_SCAN_RESULT_ERROR;
        case ScanDoes::RemoveFile: {
            std::error_code ignored;
            fs::remove(request->path, ignored);
            break;
        }
        case ScanDoes::ReplaceFileByFolder: {
            std::error_code ignored;
            fs::remove(request->path, ignored);
            fs::create_directory(request->path, ignored);
            break;
        }
        case ScanDoes::ReplaceFileByLink: {
            // The secret lies beside the held file, and its content is compared at the end to show
            // that nothing was written through the link.
            const fs::path secret = fs::path(request->path).parent_path() / "secret.txt";
            WriteWholeFile(secret, kSecret);
            std::error_code ignored;
            fs::remove(request->path, ignored);
            fs::create_symlink(secret, request->path, ignored);
            break;
        }
        case ScanDoes::ReplaceFileByAnotherUsers: {
            std::error_code ignored;
            fs::remove(request->path, ignored);
            // A hard link puts another user's file under the held name itself, so looking for a
            // symbolic link would not reveal it.
            fs::create_hard_link(ForeignFile(), request->path, ignored);
            break;
        }
        case ScanDoes::RewritePath:
            WriteWholeFile(replacement, row.replacement);
            std::snprintf(state->rewrittenPath, sizeof(state->rewrittenPath), "%s", replacement.string().c_str());
            // The new path lies in RunState and stays valid after this function has returned.
            request->path = state->rewrittenPath;
            break;
        }
        return 0;
    };
    ASSERT_EQ(0, Module::Get().Init(host.Table(), nullptr));
    // Set before the relay starts. A null value stands for a row without deadlines, and the
    // destructor below clears the setting so that the next row does not inherit it.
    platform::SetEnvironmentValue("VEDADIZ3_DEADLINES", row.deadlines.empty() ? nullptr : row.deadlines.c_str());
    struct ClearDeadlines {
        ~ClearDeadlines() { platform::SetEnvironmentValue("VEDADIZ3_DEADLINES", nullptr); }
    } clearDeadlines;

    // The connection: the client's end, the module on a host thread, the
    // server's end accepted from the module's connect.
    Listener listener;
    SocketPair pair = MakeSocketPair();
    // Release gives up ownership, and Main gets the socket. The test keeps the bare handle to ask
    // how many bytes are waiting on it.
    SOCKET moduleEnd = pair.farEnd.Release();
    const platform::SocketAddress address = listener.Address();
    std::thread relay([state, moduleEnd, address] {
        state->mainResult = Module::Get().Main(moduleEnd, address.Get(), address.length, &state->info);
        state->relayDone = true;
    });
    // Declared before the peers, because the server's reader uses it until that peer is destroyed.
    ServerLines serverLines;
    Peer client(std::move(pair.nearEnd));
    // The relay must be running by now, since the connection accepted here is the one the module
    // makes.
    Peer server(listener.Accept());
    client.Start();
    // Runs on the server's reader thread and answers the module's own NOOPs only; answers to the
    // client's commands come from the script.
    server.Start([&](const std::string& line) {
        if (!serverLines.IsModuleNoop(line)) return;
        switch (row.noopReply) {
        case NoopReply::Prompt:
            server.Write("+OK\r\n");
            break;
        case NoopReply::Split:
            // Three writes cut the reply once inside "+OK" and once between CR and LF.
            server.Write("+O");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            server.Write("K\r");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            server.Write("\n");
            break;
        case NoopReply::Late:
            // The sleep is on the reader thread, so the server takes no further bytes until the
            // late reply is out.
            std::this_thread::sleep_for(std::chrono::milliseconds(row.noopLateMs));
            server.Write("+OK late\r\n");
            break;
        case NoopReply::Never:
            break;
        case NoopReply::Junk:
            server.Write("+OK\r\nJUNK nobody asked\r\n");
            break;
        }
    });

    // The script. A write that fails means the module has hung up: the
    // expectations tell whether it should have.
    std::size_t clientSeen = 0, serverSeen = 0;
    bool serverClosedByUs = false;
    // Once this is not empty the steps end. It is printed for the reader and is not a failure by
    // itself.
    std::string scriptStopped;
    // The module's own ends of both connections, to see that it has taken
    // a piece before the next is written: two pieces that reach it
    // together would test another cut than the row's.
    SOCKET moduleServerEnd = INVALID_SOCKET;
    {
        std::lock_guard<std::mutex> hold(host.Lock());
        if (!host.notifications.empty()) moduleServerEnd = host.notifications.back().socket;
    }
    EXPECT_NE(INVALID_SOCKET, moduleServerEnd) << "the module's server socket is not known";
    // The piece is seen to arrive there, then to be taken; a module that
    // takes it before a look can see it shows nothing waiting all along.
    auto awaitTaken = [&](bool fromClient, std::size_t index) {
        const SOCKET end = fromClient ? moduleEnd : moduleServerEnd;
        if (end == INVALID_SOCKET) return;
        unsigned long waiting = 0;
        const std::uint64_t arriveBy = platform::MonotonicMs() + kPieceArrivesMs;
        // Up to 50 ms are given for the piece to show up, then up to 3000 ms for it to be read. A
        // failed query ends either loop.
        while (platform::SocketBytesReadable(end, &waiting) == 0 && waiting == 0 && platform::MonotonicMs() < arriveBy)
            std::this_thread::yield();
        const std::uint64_t takenBy = platform::MonotonicMs() + kPieceTakenMs;
        while (platform::SocketBytesReadable(end, &waiting) == 0 && waiting > 0 && platform::MonotonicMs() < takenBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (waiting > 0)
            ADD_FAILURE() << "piece " << index + 1 << " from the " << (fromClient ? "client" : "server")
                          << " was not taken before the next one: the cut would not be the row's";
    };
    auto writeAll = [&](Peer& peer, const std::vector<std::string>& pieces, int pauseMs, bool fromClient) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) {
                // The wait is for the piece before this one, so nothing is waited for ahead of the
                // first piece or behind the last.
                awaitTaken(fromClient, i - 1);
                if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
            // Noted before the write, as ServerLines needs.
            if (fromClient) serverLines.ClientWrote(pieces[i]);
            if (!peer.Write(pieces[i])) return false;
        }
        return true;
    };
    auto await = [&](Peer& peer, std::size_t& seen, const std::string& text, int timeoutMs) {
        const std::size_t end = peer.WaitFor(text, seen, timeoutMs);
        if (end == std::string::npos) return false;
        // The position moves on only when the text was found, so a wait that failed uses up
        // nothing.
        seen = end;
        return true;
    };
    std::mutex watchMutex;
    std::condition_variable watchChanged;
    bool scriptDone = false;
    bool watchdogFired = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(watchMutex);
        // The normal end: the script finished and woke this thread. Otherwise the shutdowns below
        // make a blocked write fail, which ends the script through scriptStopped.
        if (watchChanged.wait_for(hold, std::chrono::milliseconds(kScriptMs), [&] { return scriptDone; })) return;
        watchdogFired = true;
        client.Shutdown();
        server.Shutdown();
    });
    for (std::size_t i = 0; i < row.script.size() && scriptStopped.empty(); ++i) {
        const Step& step = row.script[i];
        const std::string where = "step " + std::to_string(i + 1) + ": ";
        switch (step.kind) {
        case Step::Kind::Greet:
            if (!writeAll(server, step.pieces, 0, false)) scriptStopped = where + "the server could not greet";
            else if (!await(client, clientSeen, step.text, kAwaitMs))
                ADD_FAILURE() << where << "the greeting never reached the client";
            break;
        case Step::Kind::ClientWrites:
            if (!writeAll(client, step.pieces, step.pauseMs, true)) scriptStopped = where + "the client's write failed";
            break;
        case Step::Kind::ServerWrites:
            if (!writeAll(server, step.pieces, step.pauseMs, false)) scriptStopped = where + "the server's write failed";
            break;
        case Step::Kind::Pause:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
            break;
        case Step::Kind::ClientAwaits:
            if (!await(client, clientSeen, step.text, kAwaitMs)) {
                ADD_FAILURE() << where << "the client never received " << Printable(step.text);
                scriptStopped = where + "given up";
            }
            break;
        case Step::Kind::ServerAwaits:
            if (!await(server, serverSeen, step.text, kAwaitMs)) {
                ADD_FAILURE() << where << "the server never received " << Printable(step.text);
                scriptStopped = where + "given up";
            }
            break;
        case Step::Kind::IfServerGets:
            if (!await(server, serverSeen, step.text, step.pauseMs)) scriptStopped = where + "not forwarded, as may be";
            break;
        case Step::Kind::Ask:
            if (!writeAll(client, {step.text}, 0, true)) {
                scriptStopped = where + "the client's write failed";
            } else if (!await(server, serverSeen, step.text, kAwaitMs)) {
                ADD_FAILURE() << where << "the server never received " << Printable(step.text);
                scriptStopped = where + "given up";
            } else if (!writeAll(server, step.pieces, step.pauseMs, false)) {
                scriptStopped = where + "the server's write failed";
            }
            break;
        case Step::Kind::ServerCloses:
            server.Close();
            serverClosedByUs = true;
            break;
        case Step::Kind::ClientEnds:
            client.EndSending();
            break;
        case Step::Kind::ClientPauses:
            client.PauseReading(step.pauseMs);
            break;
        case Step::Kind::ServerPauses:
            server.PauseReading(step.pauseMs);
            break;
        case Step::Kind::BothWrite: {
            bool serverWrote = true;
            // The server writes from a second thread, so both directions are under way together
            // even when one write blocks. serverWrote is read only after the join.
            std::thread serverWriter([&] { serverWrote = server.Write(step.pieces[1]); });
            serverLines.ClientWrote(step.pieces[0]);
            const bool clientWrote = client.Write(step.pieces[0]);
            serverWriter.join();
            if (!clientWrote || !serverWrote) scriptStopped = where + "a write failed";
            break;
        }
        }
    }

    {
        std::lock_guard<std::mutex> hold(watchMutex);
        // Changed under the lock, so the watchdog cannot miss it between its check and its sleep.
        scriptDone = true;
    }
    watchChanged.notify_all();
    // From here on no other thread shuts the sockets, and watchdogFired can be read without a
    // lock.
    watchdog.join();
    if (watchdogFired) ADD_FAILURE() << "the script was stuck for " << kScriptMs << " ms and its sockets were shut";

    // The bytes each side must end with: wait until they are there (and the
    // end of the connection when it must drop), or until they cannot be any
    // more, or the row's time is up.
    const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(row.timeoutMs);
    // True when the side ended as expected; a side that cannot any more
    // spares the wait for the other.
    auto settle = [&](Peer& peer, const Pattern& expected, bool mustClose) {
        const std::uint64_t now = platform::MonotonicMs();
        // One deadline serves both sides, so the server gets what the client left over. At 0 the
        // state is still looked at once.
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        bool good = false;
        peer.WaitUntil(
            [&](const std::string& got, bool closed) {
                // Both have to hold at once. If the bytes are complete but the connection must
                // drop, good stays false and the wait goes on until the close is seen.
                good = FullMatch(expected, got) && closed == mustClose;
                // Bytes that cannot match any more, or a closed stream, end the wait with whatever
                // good is then.
                if (!CouldStillMatch(expected, got) || closed) return true;
                return good;
            },
            left);
        return good;
    };
    if (settle(client, row.client, row.dropped) && !serverClosedByUs) settle(server, row.server, row.dropped);
    // After a match on an open connection, surplus bytes get this long to show up; the streams are
    // read again afterwards.
    if (!row.dropped) std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));

    const std::string clientGot = client.Received();
    const bool clientClosed = client.Closed();
    EXPECT_TRUE(FullMatch(row.client, clientGot))
        << "the client received " << Printable(clientGot) << "\n  expected " << Describe(row.client);
    EXPECT_EQ(row.dropped, clientClosed) << (row.dropped ? "the client's connection stayed open"
                                                         : "the client's connection was closed");
    if (!serverClosedByUs) {
        const std::string serverGot = server.Received();
        EXPECT_TRUE(FullMatch(row.server, serverGot))
            << "the server received " << Printable(serverGot) << "\n  expected " << Describe(row.server);
        EXPECT_EQ(row.dropped, server.Closed()) << (row.dropped ? "the server's connection stayed open"
                                                                : "the server's connection was closed");
    }
    // A row with an empty list leaves the host calls unchecked.
    if (!row.hostCalls.empty()) {
        EXPECT_EQ(row.hostCalls, host.Calls()) << "host entries called";
    }
    if (!scriptStopped.empty()) std::cout << "[ row " << row.name << " ] script ended at " << scriptStopped << "\n";

    // Both peers go; the connection must end soon after.
    client.Close();
    server.Close();
    const std::uint64_t endBy = platform::MonotonicMs() + kEndMs;
    while (!state->relayDone && platform::MonotonicMs() < endBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (state->relayDone) {
        relay.join();
        EXPECT_EQ(0, state->mainResult.load());
    } else {
        ADD_FAILURE() << "the connection did not end within " << kEndMs << " ms of both peers closing";
        // Joining would hang the test, and destroying a joinable thread ends the process. The
        // relay owns copies of what it captured and a share of the state, so it can run on alone.
        relay.detach();
    }

    std::vector<ScanSeen> scans;
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        scans = state->scans;
    }
    EXPECT_EQ(row.scans.size(), scans.size()) << "scans (the scan " << kScanDoesNames[static_cast<int>(row.scanDoes)]
                                              << ")";
    // Goes over the scans that took place, also beyond the number expected, so that the request of
    // a surplus scan is checked as well.
    for (std::size_t i = 0; i < scans.size(); ++i) {
        const ScanSeen& seen = scans[i];
        const std::string which = "scan " + std::to_string(i + 1);
        if (i < row.scans.size()) {
            EXPECT_TRUE(row.scans[i] == seen.content) << which << " saw " << Printable(seen.content) << "\n  expected "
                                                      << Printable(row.scans[i]);
        }
        EXPECT_EQ(1, seen.version) << which;
        EXPECT_EQ(0, seen.reserved1) << which;
        EXPECT_EQ(0, seen.reserved2) << which;
        EXPECT_EQ(824, seen.recordSize) << which;
        EXPECT_TRUE(seen.recordMatches) << which << ": the connection record is not the host's";
        EXPECT_EQ("tpx", fs::path(seen.path).filename().string().substr(0, 3)) << which << ": " << seen.path;
        // Other than for Gone, the held file must lie directly in the row's folder. A file held in
        // "open" or under the "-link" path fails here.
        const fs::path held = row.temp == TempFolder::Gone ? folder / "gone" / "held" : folder;
        EXPECT_EQ(held, fs::path(seen.path).parent_path()) << which << ": " << seen.path;
    }

    std::vector<int> codes;
    for (const ErrorReport& e : host.Errors()) codes.push_back(e.code);
    // A row's expected list can hold at most 20 codes, because longer reports are cut to that
    // before the comparison.
    if (codes.size() > 20) codes.resize(20); // enough to show, not a screenful
    EXPECT_EQ(row.errors, codes) << "host error reports (first 20), " << host.Errors().size() << " in all";

    if (row.temp == TempFolder::Gone) {
        // Made again for the user alone, whatever the levels above it got.
        std::error_code error;
        EXPECT_EQ(fs::perms::owner_all, fs::status(folder / "gone" / "held", error).permissions() & fs::perms::mask)
            << "the folder the module made";
    }
    const std::vector<fs::path> left = RegularFilesIn(folder);
    int tpx = 0;
    // Files named tpx are counted for the row, and "file" and "secret.txt" are the test's own.
    // Anything else is a failure, so a replacement.eml must be gone by now.
    for (const fs::path& file : left) {
        const std::string name = file.filename().string();
        if (name.compare(0, 3, "tpx") == 0)
            ++tpx;
        else if (name != "file" && name != "secret.txt")
            ADD_FAILURE() << "left in the temp folder: " << name;
    }
    if (row.scanDoes == ScanDoes::ReplaceFileByLink) {
        EXPECT_EQ(kSecret, ReadWholeFile((folder / "secret.txt").string())) << "the file the link names was changed";
    }
    if (foreign) {
        EXPECT_EQ("another user's mail\r\n", ReadWholeFile(ForeignFile())) << "another user's file was changed";
        EXPECT_TRUE(fs::is_empty(ForeignFolder())) << "held in another user's folder";
    }
    EXPECT_EQ(row.tpxLeft, tpx) << "tpx files left in the temp folder";
    // Rows with an empty or relative temp folder must leave nothing in the working directory,
    // neither files nor folders.
    if (cwd) {
        const std::vector<std::string> made = EntriesIn(cwdFolder);
        EXPECT_TRUE(made.empty()) << "made in the working directory: " << (made.empty() ? "" : made[0]);
    }
}

} // namespace conversation
