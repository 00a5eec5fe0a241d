// The POP3 session driven through its seam by a dialogue the input decodes
// to (client commands pipelined and cut anywhere, server answers well formed
// or raw, every write in chunks of 1 byte to 64 KiB), against the model in
// SessionModel.h: drops, the bytes each peer gets, the scans and the host's
// error reports. Whenever the model drops, the session must have dropped
// too and sent nothing the model did not, so no held body byte reaches the
// client unscanned.
//
// Input: limit (KiB, 0..64), scan actions (2 bits per scan, cycling),
// temp folder (0x1F in the low bits: a folder the hold cannot use), send
// failure (below 12: that call to the client fails; below 24: that call to
// the server), then operations, each an opcode and its bytes, each write
// followed by a chunking byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "Pop3Handler/Pop3Session.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/session/SessionModel.h"
#include "lib/HostInterface.h"
#include "platform/Files.h"

namespace {

using sessionmodel::Kind;

// ---------------------------------------------------------------------------
// The host: one table for the whole process, its records per dialogue.

struct Folder {
    Folder()
    {
        std::random_device seed;
        const std::filesystem::path shm("/dev/shm");
        std::error_code error;
        // Memory-backed where there is one; Windows takes "/dev/shm" for a
        // folder of the current drive, which the store rightly refuses.
        const bool useShm = platform::IsAbsolutePath(shm.string().c_str()) && std::filesystem::is_directory(shm, error);
        const std::filesystem::path base = useShm ? shm : std::filesystem::temp_directory_path();
        const std::string tag = "veda-session-fuzz-" + std::to_string(seed());
        path = base / tag;
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        name = path.string() + platform::PathSeparator();
        // A folder below a file can never be made.
        blocker = base / (tag + "-file");
        std::ofstream(blocker.string()).put('x');
        unusable = blocker.string() + platform::PathSeparator() + "sub" + platform::PathSeparator();
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        std::filesystem::remove(blocker, ignored);
    }
    std::filesystem::path path;
    std::filesystem::path blocker;
    std::string name;
    std::string unusable;
};

// Built on first use and removed at normal exit. The abort in FUZZ_CHECK runs no static
// destructors, so after a failed check the folder stays on disk.
Folder& TempFolder()
{
    static Folder folder;
    return folder;
}

// Both texts hold a line that starts with a dot, and the second also lacks a final line end, so
// sending them in a multi-line answer takes dot stuffing and an added line end.
const char kRewritten[] = "X-Scanned: clean\r\n.hidden\r\n";
const char kReplaced[] = ".dotted\r\nno line end";

// What the host's scan does to the file it is given, by action.
std::string ScanResult(int action, const std::string& content)
{
    // HostScan writes this result to the file and the model calls the same function for its
    // expectation, so a change here reaches both sides. Actions 0 and 1 leave the content as it
    // was.
    if (action == 2) return kRewritten + content;
    if (action == 3) return kReplaced;
    return content;
}

// What the callbacks read and record for one dialogue. Run replaces the whole object at its start,
// so nothing carries over from the previous input.
struct Host {
    Pop3Configuration configuration = {};
    std::string directory;
    unsigned actions = 0;
    std::vector<std::string> scans;
    std::vector<int> errors;
    // Contexts created minus contexts released; it must be back at 0 once the session is
    // destroyed.
    int contexts = 0;
    bool badScanPath = false;
};

Host g_host;

// Takes two bits per scan from the lowest up and starts again after four scans. With actions 0xE4,
// scans 0 to 3 get actions 0, 1, 2 and 3, and scan 4 gets 0 again.
int ScanAction(std::size_t index, unsigned actions)
{
    return static_cast<int>((actions >> (2 * (index % 4))) & 3);
}

void HostReportError(std::int32_t, std::int32_t code)
{
    g_host.errors.push_back(code);
}

void HostGetTempDirectory(char* buffer, std::int32_t size)
{
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", g_host.directory.c_str());
}

// The size goes both ways: on entry the room in the caller's record, on return the bytes written.
// A record that is too small is refused before anything is copied.
std::int32_t HostGetConfiguration(std::int32_t, std::int32_t, void* record, std::uint64_t* size)
{
    if (*size < sizeof(Pop3Configuration)) return -1;
    std::memcpy(record, &g_host.configuration, sizeof(Pop3Configuration));
    *size = sizeof(Pop3Configuration);
    return 0;
}

// The address only serves as a handle that is not null; HostScan ignores it and works on g_host
// directly.
void* HostCreateScanContext(std::int32_t)
{
    ++g_host.contexts;
    return &g_host;
}

void HostReleaseScanContext(void*)
{
    --g_host.contexts;
}

std::int32_t HostScan(void*, ScanRequest* request)
{
    // The number of scans recorded so far is this scan's index, so the action must be picked
    // before the content is pushed below.
    const int action = ScanAction(g_host.scans.size(), g_host.actions);
    std::ifstream in(request->path, std::ios::binary);
    if (!in) {
        // The flag is reported at the end of Run if nothing else differed. The empty entry keeps
        // the scan index advancing, so later scans still get their own actions.
        g_host.badScanPath = true;
        g_host.scans.emplace_back();
        return 0;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    g_host.scans.push_back(content);
    if (action >= 2) {
        std::ofstream out(request->path, std::ios::binary | std::ios::trunc);
        const std::string result = ScanResult(action, content);
        out.write(result.data(), static_cast<std::streamsize>(result.size()));
    }
    // Action 1 reports an error and leaves the file alone, 2 changes the file and reports success,
    // 3 does both: it replaces the file and reports an error.
    return action == 1 || action == 3 ? RARE_SCAN_RESULT_ERROR : 0;
}

void HostNotifyRemoteSocket(SOCKET, std::uint32_t) {}

// Value-initialized first, so an entry that is not set here is null rather than garbage.
HostFunctionTable MakeTable()
{
    HostFunctionTable table = {};
    table.ReportError = HostReportError;
    table.GetTempDirectory = HostGetTempDirectory;
    table.GetConfiguration = HostGetConfiguration;
    table.CreateScanContext = HostCreateScanContext;
    table.ReleaseScanContext = HostReleaseScanContext;
    table.Scan = HostScan;
    table.NotifyRemoteSocket = HostNotifyRemoteSocket;
    return table;
}

// ---------------------------------------------------------------------------
// The session with both peers replaced by recorders.

class Session : public CPop3Session {
public:
    using CPop3Session::ProcessClientData;

    // How much of a server chunk one receive takes: while a message is
    // held, no more than the store's room.
    int ReceiveSize(int length)
    {
        // With 100 bytes of room, a chunk of 1500 is cut to 100. Without a held block, or with no
        // room in it, the whole length goes in one receive.
        int room = 0;
        return HeldReceiveRoom(&room) != nullptr && room > 0 && room < length ? room : length;
    }
    // As the relay does: a piece of a held message is received into the
    // store's block and taken from there.
    void ProcessServerData(const char* data, int length)
    {
        int room = 0;
        char* const held = HeldReceiveRoom(&room);
        if (held == nullptr || room < length) {
            CPop3Session::ProcessServerData(data, length);
            return;
        }
        // The session is given the pointer into its own block, not the caller's, which is what
        // exercises the in-place path. The check above guarantees that the copy fits.
        std::memcpy(held, data, static_cast<std::size_t>(length));
        CPop3Session::ProcessServerData(held, length);
    }

    // As the relay does after every receive: a delivery goes on while the
    // client takes it (here at once), then the session's own turn.
    // The client takes at most pace * 97 bytes a turn (0: all of them at
    // once); what it has not taken waits in the relay's queue.
    void Pump()
    {
        while (HasOutput(CProxySockets::LOCAL)) OnRoom(CProxySockets::LOCAL);
        const std::size_t take = pace == 0 ? pendingClient : std::min<std::size_t>(pendingClient, pace * 97u);
        pendingClient -= take;
        int waitMs = CProxySockets::kSelectTimeoutMs;
        OnPass(&waitMs);
    }
    bool ClientEnded() const override { return clientEnded; }
    std::size_t QueuedFor(int side) const override { return side == CProxySockets::LOCAL ? pendingClient : 0; }

    unsigned pace = 0;
    std::size_t pendingClient = 0;

    std::string client;
    std::string server;
    bool clientEnded = false;
    // Index, counted from 0, of the one send that fails. The counters start at 0, so -1 matches no
    // call.
    int failClientCall = -1;
    int failServerCall = -1;
    bool sendFailed = false;

protected:
    bool SendToClient(const char* data, int length) override
    {
        if (m_ClientCalls++ == failClientCall) {
            sendFailed = true;
            return false;
        }
        client.append(data, static_cast<std::size_t>(length));
        // A client that keeps up takes each send as it comes.
        if (pace != 0) pendingClient += static_cast<std::size_t>(length);
        return true;
    }
    bool SendToServer(const char* data, int length) override
    {
        if (m_ServerCalls++ == failServerCall) {
            sendFailed = true;
            return false;
        }
        server.append(data, static_cast<std::size_t>(length));
        return true;
    }

private:
    int m_ClientCalls = 0;
    int m_ServerCalls = 0;
};

// ---------------------------------------------------------------------------
// Decoding.

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : m_Data(data), m_Size(size) {}
    bool More() const { return m_At < m_Size; }
    // Past the end of the input each read gives 0, so an operation cut short still decodes to
    // something definite and the same input gives the same dialogue.
    unsigned Next() { return m_At < m_Size ? m_Data[m_At++] : 0u; }

private:
    const std::uint8_t* m_Data;
    std::size_t m_Size;
    std::size_t m_At = 0;
};

const char* const kEndings[] = {"\r\n", "\n", " \r\n", "\t\r\n"};

// The low four bits pick the command and the high four its message number, 1 to 3. A pick of 0x21
// gives "TOP 3 5": 1 selects TOP, and 1 + 2 % 3 is 3.
std::string Command(unsigned pick, unsigned ending)
{
    const std::string n = std::to_string(1 + (pick >> 4) % 3);
    std::string text;
    switch (pick % 16) {
    case 0: text = "RETR " + n; break;
    case 1: text = "TOP " + n + " 5"; break;
    case 2: text = "LIST"; break;
    case 3: text = "LIST "; break;
    case 4: text = "LIST " + n; break;
    case 5: text = "UIDL"; break;
    case 6: text = "UIDL " + n; break;
    case 7: text = "CAPA"; break;
    case 8: text = "STAT"; break;
    case 9: text = "NOOP"; break;
    case 10: text = "USER x"; break;
    case 11: text = "AUTH PLAIN"; break;
    case 12: text = "STLS"; break;
    case 13: text = "QUIT"; break;
    case 14: {
        const char* const junk[] = {"XYZZY", "", "retr ", "RETRX 1"};
        text = junk[(pick >> 4) % 4];
        // Only "retr " takes a number, to make a valid command in lower case; the empty entry
        // leaves a line that is nothing but its ending.
        if ((pick >> 4) % 4 == 2) text += n;
        break;
    }
    default: text = (pick >> 4) % 2 ? "AUTH" : "dGVzdAB0ZXN0AHRlc3Q="; break;
    }
    return text + kEndings[ending % 4];
}

// Run picks from these modulo 16 and from the two token tables below modulo 12 and 10, so those
// numbers must change with the tables. The bare "+OK" leaves its status line open for the next
// server write.
const char* const kServerLines[] = {
    "+OK\r\n", "-ERR\r\n", "+ \r\n", "+\r\n", "+OK hi\n", "-err x\r\n", "+ok\r\n", "+OKx\r\n",
    "junk\r\n", ".\r\n", "+OK", "\r\n", "-ERR\n", "+OK 12 octets\r\n", "+OK\t\r\n", ". \r\n",
};

const char* const kServerTokens[] = {
    "\r\n", ".", "..", ".\r\n", "+OK ", "-ERR ", "\r\n.\r\n", "\n", "\r", "+ ", "x", "+OK\r\n",
};

const char* const kClientTokens[] = {
    "\r\n", "\n", "RETR 1", "LIST", "AUTH PLAIN", " ", "STLS", "TOP 1 0", "CAPA", "UIDL",
};

// A multi-line body of exactly size raw bytes (without its termination):
// lines of a pattern, some dotted (doubled or, non-conforming, single),
// CR LF or bare LF.
std::string Body(Reader& in, std::uint64_t limitBytes, bool large)
{
    // Three input bytes shape the body: s its size, l the line length, d the line ends, dots and
    // NULs. They are read up front, so even an empty body consumes all three.
    const unsigned s = in.Next();
    const unsigned l = in.Next();
    const unsigned d = in.Next();
    const long long sizes[] = {0, 1, 2, 5, 30, 200, 1000, 3000};
    long long size = 0;
    const unsigned pick = s % 16;
    // Picks 8 to 12 land around the limit, from two bytes under to two over: with 1 KiB they give
    // 1022 to 1026. The arithmetic is signed because a limit of 0 gives -2, which is raised to 0
    // below.
    if (pick < 8)
        size = sizes[pick];
    else if (pick < 13)
        size = static_cast<long long>(limitBytes) + static_cast<long long>(pick) - 10;
    else
        size = pick == 13 ? 20000 : pick == 14 ? 70000 : 200000;
    if (!large) size = std::min<long long>(size, 3000);
    if (size < 0) size = 0;
    const std::size_t lineLength = (l & 0x80) ? 3000 : 1 + l % 100;
    const std::string eol = (d & 1) ? "\n" : "\r\n";
    // Every how many lines one starts with a dot, beginning with the first; 0 means no dotted
    // lines.
    const unsigned every = (d >> 1) & 7;
    const bool single = (d & 0x10) != 0;
    const bool loneStuffed = (d & 0x20) != 0;
    const bool nul = (d & 0x40) != 0;

    std::string body;
    body.reserve(static_cast<std::size_t>(size));
    for (std::size_t index = 0; static_cast<long long>(body.size()) < size; ++index) {
        const std::size_t remaining = static_cast<std::size_t>(size) - body.size();
        // Too little is left for a character and a line end, so the rest is filled up to an LF:
        // two bytes become CR LF, one a bare LF. A body that is not empty thus ends its last line,
        // and the terminating dot added by the caller starts a new one.
        if (remaining <= eol.size()) {
            body += std::string(remaining - 1, '\r') + "\n";
            break;
        }
        std::string line;
        const bool dotted = every != 0 && index % every == 0;
        if (dotted) line = single ? "." : "..";
        // The stuffed form of a line that holds a single dot, in place of every fifth dotted line;
        // it must not be taken for the end of the answer.
        if (dotted && loneStuffed && index % (every * 5) == 0) {
            line = "..";
        } else {
            line.append(lineLength, static_cast<char>('a' + index % 26));
            if (nul && line.size() > 1) line[1] = '\0';
        }
        // The last line is cut so that the body hits the exact size. More than a line end remains
        // here, so at least one character stays; a dotted line cut to that one character is a lone
        // dot, which the next check replaces.
        if (line.size() + eol.size() > remaining) line.resize(remaining - eol.size());
        if (line == ".") line = "x"; // would end the answer
        body += line + eol;
    }
    return body;
}

// Chunk sizes for a write, from one byte: small ones now and then, the
// others up to a maximum; never more than a few thousand calls per write.
std::vector<std::size_t> Chunks(std::size_t total, unsigned spec)
{
    const std::size_t largest[] = {1, 3, 17, 100, 1500, 4096, 16384, 65536};
    std::size_t max = largest[spec & 7];
    // For 200000 bytes and a largest chunk of 1, the maximum is raised to 200000 / 2048 + 1 = 98.
    if (total / max > 2048) max = total / 2048 + 1;
    // The sequence depends on the spec byte alone, so a replayed input is cut at the same places.
    std::uint32_t state = spec * 2654435761u + 1u;
    std::vector<std::size_t> chunks;
    for (std::size_t at = 0; at < total;) {
        state = state * 1664525u + 1013904223u;
        // When the two tested bits are zero the chunk has 1 to 8 bytes, even where the maximum is
        // smaller. The clamp below makes the sizes add up to exactly the total.
        std::size_t size = ((state >> 8) & 3) == 0 ? 1 + (state >> 12) % 8 : 1 + (state >> 12) % max;
        size = std::min(size, total - at);
        chunks.push_back(size);
        at += size;
    }
    return chunks;
}

using sessionmodel::Printable;

// ---------------------------------------------------------------------------
// One dialogue.

class Dialogue {
public:
    Dialogue(const std::uint8_t* data, std::size_t size) : m_In(data, size) {}

    // Empty when the session agreed with the model, else what differed.
    std::string Run();
    const std::string& Trace() const { return m_Trace; }

private:
    bool Write(bool toServer, const std::string& bytes);
    bool CheckStep();
    std::string CheckEnd(bool prefixOnly);
    std::string AutoAnswer();

    Reader m_In;
    std::string m_Trace;
    // Empty while session and model agree. CheckStep may also end a dialogue without setting it,
    // so a false result alone is no failure.
    std::string m_Problem;
    std::uint64_t m_LimitBytes = 0;
    // The tail of a command write that was cut short. The next command operation puts it in front
    // of its own lines, and server writes or raw client bytes may come in between.
    std::string m_Carry;
    // Both point to locals of Run and are reset to null when those go out of use; the helpers
    // below may only be called from within its operation loop or the final check.
    Session* m_pSession = nullptr;
    sessionmodel::Model* m_pModel = nullptr;
};

bool IsDropped(const Session& session)
{
    return session.GetState() == CPop3Session::STATE_DROPPED;
}

// With prefixOnly the session may have done less than the model but nothing different: its output,
// scans and error reports must each be a beginning of the expected ones. That is the rule after a
// drop or a failed send; otherwise everything must match in full.
std::string Dialogue::CheckEnd(bool prefixOnly)
{
    const Session& session = *m_pSession;
    const sessionmodel::Model& model = *m_pModel;
    std::string problem = sessionmodel::CompareClient(session.client, model, prefixOnly);
    // VEDA_SESSION_FUZZ_DUMP=folder: what the client got and the model's
    // pieces, as files, for a look at a disagreement.
    static const char* const dump = std::getenv("VEDA_SESSION_FUZZ_DUMP");
    if (!problem.empty() && dump != nullptr) {
        std::ofstream(std::string(dump) + "/client", std::ios::binary) << session.client;
        std::size_t index = 0;
        for (const sessionmodel::Segment& segment : model.Client())
            std::ofstream(std::string(dump) + "/expected-" + std::to_string(index++) +
                              (segment.overLimit ? "-over" : ""),
                          std::ios::binary)
                << segment.bytes;
    }
    if (!problem.empty()) return problem;
    const std::string& server = model.Server();
    if (prefixOnly ? server.compare(0, session.server.size(), session.server) != 0 ||
                         session.server.size() > server.size()
                   : server != session.server)
        return "server bytes differ: expected \"" + Printable(server) + "\" got \"" + Printable(session.server) +
               "\"";
    const std::vector<std::string>& scans = model.Scans();
    // More scans than expected is an error in both modes, and testing it first keeps the index
    // into the expected scans in range below.
    if (g_host.scans.size() > scans.size() || (!prefixOnly && g_host.scans.size() != scans.size()))
        return "scans: " + std::to_string(g_host.scans.size()) + ", expected " + std::to_string(scans.size());
    for (std::size_t i = 0; i < g_host.scans.size(); ++i)
        if (g_host.scans[i] != scans[i])
            return "scan " + std::to_string(i) + ": expected \"" + Printable(scans[i]) + "\" got \"" +
                   Printable(g_host.scans[i]) + "\"";
    const std::vector<int>& errors = model.Errors();
    std::string reported;
    for (int code : g_host.errors) reported += std::to_string(code) + " ";
    // The size test has to come first: std::equal reads as many expected codes as were reported.
    if (g_host.errors.size() > errors.size() || (!prefixOnly && g_host.errors.size() != errors.size()) ||
        !std::equal(g_host.errors.begin(), g_host.errors.end(), errors.begin()))
        return "error reports differ: got " + reported;
    return std::string();
}

// After every call into the session: true to go on.
bool Dialogue::CheckStep()
{
    // The order of these tests matters. A failed send comes first because the model is not told of
    // it and would expect the dialogue to go on. An ambiguous model ends the dialogue with no
    // comparison at all. Only then do the drops of both sides have to agree.
    const Session& session = *m_pSession;
    const sessionmodel::Model& model = *m_pModel;
    if (session.sendFailed) {
        m_Trace += "  send failed\n";
        if (!IsDropped(session)) m_Problem = "a send failed and the session did not drop";
        else m_Problem = CheckEnd(true);
        return false;
    }
    if (model.Ambiguous()) {
        m_Trace += "  (lines queued after AUTH before its continuation: left open)\n";
        return false;
    }
    if (model.Dropped()) {
        m_Trace += "  model dropped\n";
        if (!IsDropped(session)) m_Problem = "the model dropped, the session did not";
        else m_Problem = CheckEnd(true);
        return false;
    }
    if (IsDropped(session)) {
        m_Problem = "the session dropped, the model did not";
        return false;
    }
    return true;
}

bool Dialogue::Write(bool toServer, const std::string& bytes)
{
    const unsigned spec = m_In.Next();
    const std::vector<std::size_t> chunks = Chunks(bytes.size(), spec);
    m_Trace += toServer ? "client> \"" : "server> \"";
    m_Trace += Printable(bytes) + "\" in " + std::to_string(chunks.size()) + " chunks (spec " +
               std::to_string(spec) + ")\n";
    std::size_t at = 0;
    for (std::size_t chunk : chunks) {
        const std::string piece = bytes.substr(at, chunk);
        at += chunk;
        if (toServer) {
            m_pModel->ClientBytes(piece);
            m_pSession->ProcessClientData(piece.data(), static_cast<int>(piece.size()));
            m_pSession->Pump();
            m_pModel->ClientPending(m_pSession->pendingClient > 0);
        } else {
            // In the receives the relay would make of it: whether a message
            // over the limit is held whole depends on where they end.
            for (std::size_t done = 0; done < piece.size();) {
                const int size = m_pSession->ReceiveSize(static_cast<int>(piece.size() - done));
                const std::string part = piece.substr(done, static_cast<std::size_t>(size));
                done += part.size();
                m_pModel->ServerBytes(part);
                m_pSession->ProcessServerData(part.data(), static_cast<int>(part.size()));
                m_pSession->Pump();
                m_pModel->ClientPending(m_pSession->pendingClient > 0);
                if (done < piece.size() && !CheckStep()) return false;
            }
        }
        if (!CheckStep()) return false;
    }
    return true;
}

// A body as a server ends it: at CR LF, then the termination line. Lines
// inside may end at a bare LF; they are content.
std::string Terminated(const std::string& body, const char* termination)
{
    return body + (body.empty() || sessionmodel::EndsLine(body) ? "" : "\r\n") + termination;
}

std::string Dialogue::AutoAnswer()
{
    const unsigned a = m_In.Next();
    const std::string eol = (a & 0x40) ? "\n" : "\r\n";
    if (m_pModel->InBody()) return "\r\n.\r\n";
    if (m_pModel->InStatusLine()) return eol;
    Kind kind;
    if (!m_pModel->Owed(kind)) return "+OK nobody asked" + eol;
    switch (kind) {
    case Kind::Line:
        return ((a & 1) ? "+OK done" : "-ERR no") + eol;
    case Kind::Auth:
        return (a % 3 == 0 ? "+ " : a % 3 == 1 ? "+OK welcome" : "-ERR auth") + eol;
    case Kind::StartTls:
        return ((a & 1) ? "+OK begin" : "-ERR not now") + eol;
    case Kind::Refused:
        return "+OK nobody asked" + eol;
    case Kind::Capabilities:
        if (a % 4 == 0) return "-ERR" + eol;
        return "+OK capabilities" + eol + ((a & 2) ? "TOP\r\nSTLS\r\nstls x\r\nSTLSX\r\n" : "ST\r\nSTL\r\n") + ".\r\n";
    case Kind::Listing:
        if (a % 4 == 0) return "-ERR" + eol;
        return "+OK list" + eol + Terminated(Body(m_In, m_LimitBytes, false), ".\r\n");
    case Kind::Retrieve:
        break;
    }
    if (a % 8 == 0) return "-ERR no such message" + eol;
    if (a % 8 == 1) return "junk line" + eol;
    const std::string body = Body(m_In, m_LimitBytes, true);
    const bool unterminated = ((a >> 3) & 7) == 7; // the next write goes on with it
    // Now and then a lone dot ended by a bare LF: a line of content.
    if (unterminated) return "+OK message follows" + eol + body;
    return "+OK message follows" + eol + Terminated(body, (a & 0x80) ? ".\n" : ".\r\n");
}

std::string Dialogue::Run()
{
    const unsigned limit = m_In.Next() % 65;
    const unsigned actions = m_In.Next();
    const unsigned folder = m_In.Next();
    const unsigned failure = m_In.Next();
    m_LimitBytes = static_cast<std::uint64_t>(limit) * 1024;

    g_host = Host();
    g_host.configuration.LimitSize = limit;
    g_host.configuration.IntervalLength = 0;
    g_host.configuration.SendDelay = 0;
    g_host.actions = actions;
    const bool holdFails = (folder & 0x1F) == 0x1F;
    const unsigned which = (folder >> 5) % 3;
    g_host.directory = !holdFails ? TempFolder().name
                       : which == 0 ? std::string()
                       : which == 1 ? std::string("veda-fuzz-relative") + platform::PathSeparator()
                                    : TempFolder().unusable;
    m_Trace = "limit " + std::to_string(limit) + " KiB, scan actions " + std::to_string(actions) +
              (holdFails ? ", unusable temp folder \"" + g_host.directory + "\"" : std::string());

    // The session's cautious readings are the rule: any line that is no
    // status line drops, and any RETR or TOP line is held.
    // VEDA_SESSION_FUZZ_STRICT_STATUS=0 checks the narrower readings.
    static const char* const strict = std::getenv("VEDA_SESSION_FUZZ_STRICT_STATUS");
    std::size_t scanIndex = 0;
    sessionmodel::Model model(
        m_LimitBytes, holdFails,
        [&scanIndex, actions](const std::string& content) {
            return ScanResult(ScanAction(scanIndex++, actions), content);
        },
        strict == nullptr || strict[0] != '0');
    m_pModel = &model;

    static HostFunctionTable table = MakeTable();
    ProxyConnectionInfo info = {};
    {
        Session session;
        m_pSession = &session;
        // Bits the temp folder leaves free say how fast the client reads.
        if (!holdFails) {
            session.pace = (folder >> 5) & 7;
            if (session.pace != 0) m_Trace += ", the client takes " + std::to_string(session.pace * 97) + " bytes a turn";
            model.SlowClient(session.pace != 0);
        }
        if (failure < 12) {
            session.failClientCall = static_cast<int>(failure);
            m_Trace += ", send " + std::to_string(failure) + " to the client fails";
        } else if (failure < 24) {
            session.failServerCall = static_cast<int>(failure - 12);
            m_Trace += ", send " + std::to_string(failure - 12) + " to the server fails";
        }
        m_Trace += "\n";
        FUZZ_CHECK(session.Initialize(&table, &info, false), "Initialize failed");

        bool going = true;
        int operations = 0;
        while (going && m_In.More() && operations++ < 64) {
            const unsigned op = m_In.Next() % 8;
            std::string bytes;
            bool toServer = true;
            switch (op) {
            case 0:
            case 1: {
                const unsigned c = m_In.Next();
                bytes = m_Carry;
                for (unsigned i = 0; i < 1 + c % 4; ++i) {
                    const unsigned pick = m_In.Next();
                    bytes += Command(pick, m_In.Next());
                }
                m_Carry.clear();
                if (c & 0x10) {
                    const std::size_t cut = m_In.Next() % bytes.size();
                    m_Carry = bytes.substr(cut);
                    bytes.resize(cut);
                }
                break;
            }
            case 2:
            case 3:
                toServer = false;
                bytes = AutoAnswer();
                break;
            case 4:
                toServer = false;
                bytes = kServerLines[m_In.Next() % 16];
                break;
            case 5:
                toServer = false;
                bytes = Body(m_In, m_LimitBytes, (m_In.Next() & 1) != 0) + ".\r\n";
                break;
            case 6:
            case 7: {
                toServer = op == 7;
                const std::size_t length = m_In.Next() % 48;
                for (std::size_t i = 0; i < length; ++i) {
                    const unsigned b = m_In.Next();
                    if (toServer && b >= 0xE0)
                        bytes += kClientTokens[(b - 0xE0) % 10];
                    else if (!toServer && b >= 0xE0)
                        bytes += kServerTokens[(b - 0xE0) % 12];
                    else
                        bytes += static_cast<char>(b);
                }
                break;
            }
            }
            if (bytes.empty()) continue;
            going = Write(toServer, bytes);
        }
        if (going) {
            // The client ends: a line it left unfinished goes as it is.
            m_pSession->clientEnded = true;
            m_pSession->pace = 0;
            m_pSession->Pump();
            m_pModel->SlowClient(false);
            m_pModel->ClientPending(false);
            // A send that fails now (the QUIT let go) drops as any other.
            if (CheckStep()) m_Problem = CheckEnd(false);
        }
        if (m_Problem.empty() && g_host.badScanPath) m_Problem = "the scan was given a path that does not open";
        m_pSession = nullptr;
    }
    m_pModel = nullptr;

    if (m_Problem.empty() && g_host.contexts != 0) m_Problem = "scan context not released";
    if (m_Problem.empty()) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(TempFolder().path, error))
            if (m_Problem.empty()) {
                m_Problem = "file left in the temp folder: " + entry.path().filename().string();
                std::filesystem::remove(entry.path(), error);
            }
    }
    return m_Problem;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Dialogue dialogue(data, size);
    const std::string problem = dialogue.Run();
    if (!problem.empty()) {
        // VEDA_SESSION_FUZZ_SURVEY=1 lists every disagreement instead of
        // stopping at the first, for a look over many inputs.
        const char* survey = std::getenv("VEDA_SESSION_FUZZ_SURVEY");
        // Printed before the check, because without the survey setting the check aborts and the
        // trace of the dialogue would be lost.
        std::fprintf(stderr, "%s-- %s\n", dialogue.Trace().c_str(), problem.c_str());
        FUZZ_CHECK(survey != nullptr && survey[0] == '1', problem);
    }
    return 0;
}
