/*
 * Scans a held message file with one of three engines and reduces every outcome to a Verdict.
 * MakeScanner picks the engine from the settings; after that callers need only ScanFile. The
 * built-in engine searches the file block by block, the clamd engine streams it over a new
 * ClamdConnection for each scan, and the command engine starts a child process and judges its exit
 * code. Waits for clamd and for the child are cut into short slices, between which the scanner's
 * stop flag is looked at. Scans on different threads share that flag, the pool of read buffers and
 * the constant search pattern.
 */
#include "host/Scanners.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "host/HostProgram.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Sockets.h"
#include "platform/Threads.h"

namespace host {
namespace {

// How long any wait lasts before it looks at a stop request.
constexpr unsigned kCancelSliceMs = 100;
// The longest answer clamd gives to a stream; more is no answer of its.
constexpr std::size_t kMaxClamdAnswer = 4096;
// Why an answer that came while the stream was still going out counts for
// nothing: a clamd that answers before it has read the whole file has not
// scanned it.
constexpr const char* kEarlyAnswer = "answered before the whole stream was sent";

// unique_ptr calls this only for a non-null pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
typedef std::unique_ptr<std::FILE, FileCloser> ScopedFile;

// All deadlines below are counted on this one clock, so they can be compared and subtracted.
std::uint64_t Now()
{
    return platform::MonotonicMs();
}

// Milliseconds left until deadline, at most one slice.
int Slice(std::uint64_t deadline)
{
    // Read once, so that the test and the subtraction see the same time; a later second reading
    // could pass the deadline and make the unsigned difference wrap. With 250 ms left, successive
    // full waits last 100, 100 and 50 ms.
    const std::uint64_t now = Now();
    if (now >= deadline) return 0;
    return static_cast<int>(std::min<std::uint64_t>(deadline - now, kCancelSliceMs));
}

// What an answer or a reason may show of text that came from outside: one
// line of printable characters, not too long.
std::string Printable(std::string_view text, std::size_t limit = 200)
{
    // The limit is tested before each character, so a text of exactly 200 stays whole and a longer
    // one ends as 200 characters and three dots. A line break becomes '?', which keeps the result
    // on one line.
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        out.push_back((c >= 0x20 && c < 0x7f) ? c : '?');
    }
    return out;
}

// One connection to clamd: a non-blocking socket whose every wait ends at
// its deadline or at the scanner's stop.
class ClamdConnection {
public:
    // Only a reference to the scanner is kept, so the scanner must outlive the connection.
    // ScanFile and Ping keep to this by making the connection a local variable.
    ClamdConnection(const Scanner& owner, std::uint32_t timeoutMs) : m_owner(owner), m_timeoutMs(timeoutMs) {}

    // Resolves the address, starts a non-blocking connect and waits for it in slices. Every false
    // return has set *reason.
    bool Connect(const ClamdAddress& address, std::string* reason)
    {
        platform::SocketAddress target;
        const bool resolved = address.local ? platform::LocalSocketAddress(address.path.c_str(), &target)
                                            : platform::ResolveAddress(address.host.c_str(), address.port, &target);
        if (!resolved) {
            *reason = address.local ? "the socket path cannot be used" : "cannot resolve " + address.host;
            return false;
        }
        m_socket.Reset(platform::SocketCreate(platform::SocketAddressFamily(target.Get())));
        if (!m_socket.Valid() || platform::SocketSetBlocking(m_socket.Get(), false) != 0) {
            *reason = "no socket (error " + std::to_string(platform::SocketLastError()) + ")";
            return false;
        }
        // Even a non-blocking connect may finish at once; then there is nothing to wait for.
        if (platform::SocketConnect(m_socket.Get(), target.Get(), target.length) == 0) return true;
        int error = platform::SocketLastError();
        if (!platform::SocketConnectInProgress(error)) {
            *reason = "cannot connect (error " + std::to_string(error) + ")";
            return false;
        }
        // The timeout starts here, with the connect under way.
        const std::uint64_t deadline = Now() + m_timeoutMs;
        for (;;) {
            if (m_owner.Cancelled()) {
                *reason = "stopped";
                return false;
            }
            int soError = 0;
            const int rc = platform::SocketWaitConnect(m_socket.Get(), Slice(deadline), &soError);
            // An rc of 1 says only that the attempt is over; soError says whether it succeeded.
            // Both must be looked at, or a refused connection would count as open.
            if (rc == 1 && soError == 0) return true;
            if (rc == 1) {
                *reason = "cannot connect (error " + std::to_string(soError) + ")";
                return false;
            }
            if (rc == SOCKET_ERROR) {
                *reason = "cannot connect (error " + std::to_string(platform::SocketLastError()) + ")";
                return false;
            }
            // Tested after the wait, so that a connection made in the last slice still counts.
            if (Now() >= deadline) {
                *reason = "no connection within " + std::to_string(m_timeoutMs) + " ms";
                return false;
            }
        }
    }

    // All of it, or false with *reason set.
    bool Send(const char* data, std::size_t length, std::string* reason)
    {
        std::uint64_t deadline = Now() + m_timeoutMs;
        while (length > 0) {
            if (m_owner.Cancelled()) {
                *reason = "stopped";
                return false;
            }
            // The length is passed as an int, so a large size_t is cut to 1 MiB a call before the
            // cast; the loop sends the rest.
            const int part = static_cast<int>(std::min<std::size_t>(length, 1u << 20));
            const int sent = platform::SocketSend(m_socket.Get(), data, part);
            if (sent > 0) {
                data += sent;
                length -= static_cast<std::size_t>(sent);
                deadline = Now() + m_timeoutMs; // the timeout is for a clamd that stops reading
                continue;
            }
            // Fetched before any other socket call, which could replace it.
            const int error = platform::SocketLastError();
            // Only a real error ends the sending. A full socket buffer goes on to the checks below
            // and then waits for room.
            if (sent == SOCKET_ERROR && !platform::SocketWouldBlock(error)) {
                *reason = "the connection broke while sending (error " + std::to_string(error) + ")";
                return false;
            }
            // A clamd that stopped reading may have answered already.
            if (AnswerWaiting()) {
                *reason = kEarlyAnswer;
                return false;
            }
            if (Now() >= deadline) {
                *reason = "clamd took nothing for " + std::to_string(m_timeoutMs) + " ms";
                return false;
            }
            // Whether there is room or the slice just ran out, the loop tries to send again; only
            // an error matters here.
            if (platform::SocketWaitWritable(m_socket.Get(), Slice(deadline)) == SOCKET_ERROR) {
                *reason = "the connection broke while sending";
                return false;
            }
        }
        return true;
    }

    // Whether clamd has sent anything yet. Its answer to a stream is due
    // only once the stream has ended, so anything before is no verdict.
    bool AnswerWaiting() { return platform::SocketPeek(m_socket.Get()) == 1; }

    // The answer up to its NUL (or the close), within the timeout.
    bool ReadAnswer(std::string* answer, std::string* reason, std::uint32_t timeoutMs)
    {
        // One deadline for the whole answer. Unlike in Send, arriving bytes do not extend it, so
        // an answer that trickles in cannot hold the scan for ever.
        const std::uint64_t deadline = Now() + timeoutMs;
        answer->clear();
        char buffer[1024];
        for (;;) {
            if (m_owner.Cancelled()) {
                *reason = "stopped";
                return false;
            }
            SOCKET s = m_socket.Get();
            bool ready = false;
            const int slice = Slice(deadline);
            // The wait is given in microseconds: a slice of 100 ms becomes 100000.
            const int count = platform::SocketSelectRead(&s, &ready, 1, 0, static_cast<long>(slice) * 1000);
            if (count == SOCKET_ERROR) {
                *reason = "waiting for the answer failed (error " + std::to_string(platform::SocketLastError()) + ")";
                return false;
            }
            if (count == 0 || !ready) {
                if (Now() >= deadline) {
                    *reason = "no answer within " + std::to_string(timeoutMs) + " ms";
                    return false;
                }
                continue;
            }
            const int got = platform::SocketRecv(s, buffer, sizeof(buffer));
            if (got == SOCKET_ERROR) {
                const int error = platform::SocketLastError();
                // A socket reported as ready may still have nothing to read; that is no failure,
                // so the wait starts again.
                if (platform::SocketWouldBlock(error)) continue;
                // The connection broke after some text had come. That text is handed on, and
                // ParseClamdAnswer decides whether it is a whole answer.
                if (!answer->empty()) return true;
                *reason = "the connection broke before the answer (error " + std::to_string(error) + ")";
                return false;
            }
            if (got == 0) {
                if (!answer->empty()) return true;
                *reason = "clamd closed the connection without an answer";
                return false;
            }
            answer->append(buffer, static_cast<std::size_t>(got));
            // The NUL may come in a later read than the text before it, so all that was gathered
            // is searched. Anything behind the NUL is dropped.
            const std::size_t nul = answer->find('\0');
            if (nul != std::string::npos) {
                answer->resize(nul);
                return true;
            }
            // Tested after the search, so an answer whose NUL came with this read is still taken.
            // At most 4096 + 1024 = 5120 bytes are ever held.
            if (answer->size() > kMaxClamdAnswer) {
                *reason = "clamd's answer does not end";
                return false;
            }
        }
    }

private:
    const Scanner& m_owner;
    std::uint32_t m_timeoutMs;
    platform::ScopedSocket m_socket;
};

// Shifts give the same bytes whatever the machine's own byte order: 65536 becomes 00 01 00 00. out
// must have room for four bytes.
void PutBigEndian32(char* out, std::uint32_t value)
{
    out[0] = static_cast<char>((value >> 24) & 0xff);
    out[1] = static_cast<char>((value >> 16) & 0xff);
    out[2] = static_cast<char>((value >> 8) & 0xff);
    out[3] = static_cast<char>(value & 0xff);
}

} // namespace

// ---- Built-in

const std::string& TestVirusSignature()
{
    // Put together at run time so that this program's own files never carry
    // the signature whole (a scanner on the build machine would take them).
    static const std::string signature = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
                                         "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
    return signature;
}

// The searcher holds iterators into the signature, not a copy of it, which is why the signature
// has to be a static string that is never changed.
std::size_t FindTestVirus(std::string_view bytes)
{
    // Built once; searching with it is const and so safe from every thread.
    static const std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher(
        TestVirusSignature().begin(), TestVirusSignature().end());
    const char* found = std::search(bytes.data(), bytes.data() + bytes.size(), searcher);
    return found == bytes.data() + bytes.size() ? std::string_view::npos : static_cast<std::size_t>(found - bytes.data());
}

namespace {

// Read buffers of the built-in scanner: taken by a scan, given back after
// it, up to kKeptReadBuffers kept for the next scans, so that a busy host
// neither allocates one per message nor keeps one per connection thread.
class ReadBufferPool {
public:
    static constexpr std::size_t kKeptReadBuffers = 64;

    std::unique_ptr<char[]> Take(std::size_t size)
    {
        {
            // The lock covers the search of the list only; the allocation below runs without it,
            // so other scans need not wait for the heap.
            std::lock_guard<std::mutex> hold(m_lock);
            for (auto it = m_free.begin(); it != m_free.end(); ++it) {
                // Only an exact fit is taken, as scanners with different block sizes share the
                // pool.
                if (it->size != size) continue;
                std::unique_ptr<char[]> buffer = std::move(it->bytes);
                m_free.erase(it);
                return buffer;
            }
        }
        // Returns null instead of throwing, which ScanFile turns into an error verdict. The bytes
        // are not initialised, and a reused buffer still holds an earlier scan's data, so a caller
        // may read only what it has filled.
        return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
    }

    // size must be the one the buffer was taken with, since Take goes by it alone. A buffer that
    // is not kept is freed as the parameter goes out of scope.
    void Give(std::unique_ptr<char[]> buffer, std::size_t size)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!buffer || m_free.size() >= kKeptReadBuffers) return;
        // Failing to grow the list only costs the reuse of this buffer; it must not cost the scan
        // its finished verdict.
        try {
            m_free.push_back(Kept{std::move(buffer), size});
        } catch (const std::bad_alloc&) {
        }
    }

private:
    struct Kept {
        std::unique_ptr<char[]> bytes;
        std::size_t size;
    };
    std::mutex m_lock;
    std::vector<Kept> m_free;
};

ReadBufferPool& ReadBuffers()
{
    // Made on first use, which C++ guarantees to happen once even when several threads arrive
    // together.
    static ReadBufferPool pool;
    return pool;
}

} // namespace

Verdict BuiltInScanner::ScanFile(const std::string& path)
{
    // The held file as the module left it: never read through a link.
    ScopedFile file(platform::OpenOwnFile(path.c_str(), false));
    if (!file) return Verdict::Error("cannot read the file");
    // Reads go straight into the block, not through the stream's buffer.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    // Ahead of each block, the last bytes of the one before: a string that
    // began there is found whole.
    const std::size_t overlap = TestVirusSignature().size() - 1;
    // Room for the carried bytes and a full block, so the read below always fits: with the default
    // block, 67 + 65536 = 65603 bytes.
    const std::size_t size = overlap + m_readBlock;
    std::unique_ptr<char[]> buffer = ReadBuffers().Take(size);
    if (!buffer) return Verdict::Error("no memory for the file");
    Verdict verdict = Verdict::Clean();
    std::size_t kept = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer.get() + kept, 1, m_readBlock, file.get());
        // Zero means the end of the file or a read error; the ferror test after the loop tells
        // them apart.
        if (got == 0) break;
        const std::size_t filled = kept + got;
        if (FindTestVirus(std::string_view(buffer.get(), filled)) != std::string_view::npos) {
            verdict = Verdict::Infected(kBuiltInSignatureName);
            break;
        }
        // A short read may give fewer bytes than the overlap: 10 bytes read first are all kept.
        // The carried bytes are one too few to hold the string, so they never match by themselves.
        kept = std::min(filled, overlap);
        // Source and target can overlap, so memcpy would not do: of 100 filled bytes, the 67 from
        // offset 33 move to offset 0.
        std::memmove(buffer.get(), buffer.get() + filled - kept, kept);
    }
    // Only a clean result gives way to a read error. A string already found stays a find, but a
    // file read in part must not count as clean.
    if (verdict.kind == VerdictKind::Clean && std::ferror(file.get())) verdict = Verdict::Error("cannot read the file");
    ReadBuffers().Give(std::move(buffer), size);
    return verdict;
}

// ---- clamd

std::string ClamdAddress::Text() const
{
    if (local) return "unix:" + path;
    // Brackets keep the port apart from an IPv6 address: host "::1" and port 3310 give
    // "[::1]:3310".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

bool ParseClamdAddress(const std::string& text, ClamdAddress* address, std::string* error)
{
    // Filled on the side, so that *address stays as it was when the text is refused.
    ClamdAddress parsed;
    if (text.compare(0, 5, "unix:") == 0) {
        parsed.local = true;
        parsed.path = text.substr(5);
        if (parsed.path.empty()) {
            *error = "--clamd unix: needs the socket's path";
            return false;
        }
        if (!platform::LocalSocketsSupported()) {
            *error = "unix-domain sockets are not available here; give clamd's TCP address as --clamd HOST:PORT";
            return false;
        }
        // The converted address is thrown away; the call only shows now, and not at the first
        // scan, whether the path fits.
        platform::SocketAddress probe;
        if (!platform::LocalSocketAddress(parsed.path.c_str(), &probe)) {
            *error = "the socket path for --clamd is too long for a unix-domain socket";
            return false;
        }
    } else if (!SplitHostPort(text, &parsed.host, &parsed.port) || parsed.port == 0) {
        *error = "invalid address '" + text + "' for --clamd: expected unix:PATH or HOST:PORT";
        return false;
    }
    *address = parsed;
    return true;
}

// Clean needs an exact match and Infected needs both prefix and suffix; whatever is left ends as
// an error, so an odd answer never lets a message through as clean.
Verdict ParseClamdAnswer(std::string_view answer)
{
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' ')) {
        answer.remove_suffix(1);
    }
    const std::string_view prefix = "stream: ";
    const std::string_view found = " FOUND";
    const std::string_view error = "ERROR";
    if (answer == "stream: OK") return Verdict::Clean();
    // The strict comparison demands at least one character of name and keeps prefix and suffix
    // from sharing the blank: "stream: FOUND" has 13 characters, not more than 8 + 6, and ends as
    // unexpected.
    if (answer.size() > prefix.size() + found.size() && answer.compare(0, prefix.size(), prefix) == 0 &&
        answer.compare(answer.size() - found.size(), found.size(), found) == 0) {
        // For "stream: Eicar FOUND", 19 characters, this takes 19 - 8 - 6 = 5 characters from
        // offset 8: "Eicar".
        std::string_view name = answer.substr(prefix.size(), answer.size() - prefix.size() - found.size());
        if (name.find_first_not_of(' ') != std::string_view::npos) return Verdict::Infected(Printable(name));
    }
    // Matched at the end only, because the text in front of the word varies with the cause.
    if (answer.size() >= error.size() && answer.compare(answer.size() - error.size(), error.size(), error) == 0) {
        return Verdict::Error("clamd: " + Printable(answer));
    }
    if (answer.empty()) return Verdict::Error("clamd gave an empty answer");
    return Verdict::Error("clamd gave an unexpected answer: " + Printable(answer));
}

// A chunk size of 0 would make every read return nothing, and any file would go out as an empty
// stream; hence at least 1.
ClamdScanner::ClamdScanner(ClamdAddress address, std::uint32_t timeoutMs, std::size_t chunkSize)
    : m_address(std::move(address)), m_timeoutMs(timeoutMs), m_chunkSize(std::max<std::size_t>(chunkSize, 1))
{
}

// Sends the command, the chunks and a closing zero length, then reads one answer. sent stays true
// only while all of that has gone out in order, and only then can the answer become the verdict.
Verdict ClamdScanner::ScanFile(const std::string& path)
{
    // The held file as the module left it: never read through a link.
    ScopedFile file(platform::OpenOwnFile(path.c_str(), false));
    if (!file) return Verdict::Error("cannot read the file");
    const std::string where = "clamd at " + m_address.Text() + ": ";

    ClamdConnection connection(*this, m_timeoutMs);
    std::string reason;
    if (!connection.Connect(m_address, &reason)) return Verdict::Error(where + reason);

    static const char kCommand[] = "zINSTREAM"; // sent with its NUL
    bool sent = connection.Send(kCommand, sizeof(kCommand), &reason);
    // The length sits in front of the data in the same buffer, so that one Send carries both.
    std::vector<char> chunk(4 + m_chunkSize);
    while (sent) {
        const std::size_t got = std::fread(chunk.data() + 4, 1, m_chunkSize, file.get());
        if (got == 0) break;
        // The length field has 32 bits, so a chunk must stay below 4 GiB.
        PutBigEndian32(chunk.data(), static_cast<std::uint32_t>(got));
        sent = connection.Send(chunk.data(), 4 + got, &reason);
    }
    // Left before the zero length goes out: clamd is never told that a half-read file is complete,
    // and the connection closes with this scope.
    if (sent && std::ferror(file.get())) return Verdict::Error("cannot read the file");
    // Send looks for an early answer only when the socket takes no more. If everything went out
    // smoothly, this is the one place where such an answer is noticed.
    if (sent && connection.AnswerWaiting()) {
        sent = false;
        reason = kEarlyAnswer;
    }
    if (sent) {
        // The zero length that ends the stream. An empty file consists of this alone.
        char end[4] = {0, 0, 0, 0};
        sent = connection.Send(end, sizeof(end), &reason);
    }

    std::string answer;
    std::string readReason;
    // After a stop nothing more is read, so that the scan ends quickly. The test compares text, so
    // "stopped" must stay worded as ClamdConnection sets it. Otherwise one second is enough, since
    // the answer should be there already.
    if (!sent) {
        // clamd answers a stream over its limit and then closes: its answer
        // says more than the broken send. Any other answer before the end
        // is no verdict, whatever it says.
        if (reason != "stopped" && connection.ReadAnswer(&answer, &readReason, 1000)) {
            const Verdict early = ParseClamdAnswer(answer);
            if (early.kind == VerdictKind::Error) return Verdict::Error(early.detail);
            // Even an early "stream: OK" becomes an error here, with clamd's words shown in
            // brackets.
            if (reason == kEarlyAnswer) return Verdict::Error(where + reason + " (" + Printable(answer) + ")");
        }
        return Verdict::Error(where + reason);
    }
    if (!connection.ReadAnswer(&answer, &readReason, m_timeoutMs)) return Verdict::Error(where + readReason);
    return ParseClamdAnswer(answer);
}

// Uses a connection of its own, so it does not disturb scans under way. Every false return has set
// *why.
bool ClamdScanner::Ping(std::string* why)
{
    ClamdConnection connection(*this, m_timeoutMs);
    std::string reason;
    if (!connection.Connect(m_address, &reason)) {
        *why = reason;
        return false;
    }
    static const char kCommand[] = "zPING"; // sent with its NUL
    std::string answer;
    // If sending fails, the answer is not waited for, and reason tells of the step that failed
    // first.
    if (!connection.Send(kCommand, sizeof(kCommand), &reason) || !connection.ReadAnswer(&answer, &reason, m_timeoutMs)) {
        *why = reason;
        return false;
    }
    if (answer == "PONG" || answer == "PONG\n") return true;
    *why = "it answered '" + Printable(answer) + "'";
    return false;
}

// ---- Command

bool SplitCommandWords(const std::string& text, std::vector<std::string>* words, std::string* error)
{
    std::vector<std::string> out;
    std::string word;
    // Kept apart from word being empty, so that '' yields an empty argument, while a run of blanks
    // yields none.
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else word.push_back(c);
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                // Steps over the backslash and takes the character behind it: "a\"b" gives a"b.
                // Before anything else the backslash stays, as in "C:\mail".
                word.push_back(text[++i]);
            } else {
                word.push_back(c);
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '\'' || c == '"') {
            // Quotes do not end a word: a'b c'd is the single word ab cd.
            quote = c;
            inWord = true;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (quote) {
        *error = std::string("unterminated ") + quote + " in the command";
        return false;
    }
    if (inWord) out.push_back(word);
    // The first word is the program to start, so '' alone is refused as well, although it counts
    // as a word.
    if (out.empty() || out[0].empty()) {
        *error = "no program in the command";
        return false;
    }
    *words = out;
    return true;
}

// words should begin with the program; from an empty list the result would be the path alone, in
// the program's place.
std::vector<std::string> CommandForFile(const std::vector<std::string>& words, const std::string& path)
{
    std::vector<std::string> out;
    bool substituted = false;
    for (const std::string& word : words) {
        std::string replaced;
        std::size_t from = 0;
        // The search runs over the original word, never over the inserted path, so a path
        // containing "{}" is not expanded again. For "--in={}.eml" and "/tmp/m", at is 5 and from
        // becomes 7, giving "--in=/tmp/m.eml".
        for (std::size_t at = word.find("{}"); at != std::string::npos; at = word.find("{}", from)) {
            replaced.append(word, from, at - from);
            replaced += path;
            from = at + 2;
            substituted = true;
        }
        replaced.append(word, from, std::string::npos);
        out.push_back(replaced);
    }
    // substituted covers all words together: one "{}" anywhere is enough to keep the path from
    // being added at the end.
    if (!substituted) out.push_back(path);
    return out;
}

CommandScanner::CommandScanner(std::vector<std::string> words, std::uint32_t timeoutMs)
    : m_words(std::move(words)), m_timeoutMs(timeoutMs)
{
}

Verdict CommandScanner::ScanFile(const std::string& path)
{
    // After a stop no new child is started.
    if (Cancelled()) return Verdict::Error("stopped");
    const std::vector<std::string> command = CommandForFile(m_words, path);
    platform::ChildProcess child;
    if (!child.StartCommand(command)) {
        return Verdict::Error("cannot start " + command[0] + " (error " + std::to_string(platform::LastErrorCode()) +
                              ")");
    }
    const std::uint64_t deadline = Now() + m_timeoutMs;
    int code = -1;
    for (;;) {
        // The child is asked before the stop flag and the deadline, so one that ended in the last
        // slice still gives its verdict.
        if (child.Wait(static_cast<unsigned>(Slice(deadline)), &code)) break;
        // Read once, so that the reason reported is the one that ended the wait.
        const bool stopped = Cancelled();
        if (stopped || Now() >= deadline) {
            child.Kill();
            int ignored = 0;
            // Gives the killed child up to five seconds to be gone; its exit code no longer
            // matters.
            child.Wait(5000, &ignored);
            return Verdict::Error(stopped ? "stopped"
                                          : "the scan command took longer than " + std::to_string(m_timeoutMs) +
                                                " ms and was ended");
        }
    }
    if (code == 0) return Verdict::Clean();
    // The exit code is all that is looked at, so the find has no name of its own.
    if (code == 1) return Verdict::Infected("a threat");
    return Verdict::Error("the scan command ended with exit code " + std::to_string(code));
}

// ---- Choice

std::unique_ptr<Scanner> MakeScanner(const ScannerSettings& settings)
{
    // The scanners take their address, words and timeout by value, so settings need not outlive
    // them.
    switch (settings.engine) {
    case ScanEngine::BuiltIn:
        return std::make_unique<BuiltInScanner>();
    case ScanEngine::Clamd:
        return std::make_unique<ClamdScanner>(settings.clamd, settings.timeoutMs);
    case ScanEngine::Command:
        return std::make_unique<CommandScanner>(settings.command, settings.timeoutMs);
    }
    // Reached only with a value outside the enumeration; the caller still gets a scanner and never
    // null.
    return std::make_unique<BuiltInScanner>();
}

} // namespace host
