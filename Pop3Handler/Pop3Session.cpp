#include "Pop3Handler/Pop3Session.h"

#include <cstring>
#include <string>

#include "Common/srclib/DebugLog.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

using Kind = CAnswerTracker::Kind;
using Status = CStatusLine::Status;

// Handles as the log prints them.
long HandleAsLong(const platform::ScopedHandle& h)
{
    return static_cast<long>(reinterpret_cast<std::intptr_t>(h.Get()));
}
unsigned HandleAsHex(const platform::ScopedHandle& h)
{
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(h.Get()));
}

const char* StateName(CPop3Session::State state)
{
    switch (state) {
    case CPop3Session::STATE_PASS: return "STATE_PASS";
    case CPop3Session::STATE_CHECK_RESPONSE: return "STATE_CHECK_RESPONSE";
    case CPop3Session::STATE_STORE_MAIL: return "STATE_STORE_MAIL";
    case CPop3Session::STATE_KEEP_ALIVE: return "STATE_KEEP_ALIVE";
    case CPop3Session::STATE_PASS_BODY: return "STATE_PASS_BODY";
    case CPop3Session::STATE_PASS_OVER_LIMIT: return "STATE_PASS_OVER_LIMIT";
    case CPop3Session::STATE_TLS: return "STATE_TLS";
    case CPop3Session::STATE_DROPPED: return "STATE_DROPPED";
    }
    return "?";
}

} // namespace

CPop3Session::CPop3Session()
{
    m_nProtocolId = kPop3ProtocolId;
}

CPop3Session::~CPop3Session()
{
    DEBUG_LOG(Trace, "CPop3Session::~CPop3Session() in.");
    CloseKeepAliveClient();
    CloseKeepAliveServer();
    DEBUG_LOG(Trace, "CPop3Session::~CPop3Session() out.");
}

bool CPop3Session::readConfiguration()
{
    std::uint64_t size = sizeof(m_Configuration);
    const std::int32_t result = m_pFunc->GetConfiguration(1, 0, &m_Configuration, &size);
    if (result == 0) return true;
    DEBUG_LOG(Error, "readConfiguration fails (%d)", result);
    m_pFunc->ReportError(m_nProtocolId, result);
    return false;
}

void CPop3Session::SetState(State state)
{
    if (state == m_nState) return;
    DEBUG_LOG(Trace, "CPop3Session state %s -> %s", StateName(m_nState), StateName(state));
    m_nState = state;
}

void CPop3Session::Disconnect()
{
    CProxySession::Disconnect();
    // A worker waiting for its next interval ends now; it is still joined
    // and released by its Close.
    RareSingleLock hold(&m_WorkerLock);
    if (m_hStopKeepAliveClient) platform::SignalEvent(m_hStopKeepAliveClient.Get());
    if (m_hStopKeepAliveServer) platform::SignalEvent(m_hStopKeepAliveServer.Get());
}

bool CPop3Session::PauseBeforeSend()
{
    if (m_Configuration.SendDelay == 0) return true;
    if (m_pSockets) return m_pSockets->Pause(m_Configuration.SendDelay);
    platform::SleepMs(m_Configuration.SendDelay);
    return true;
}

void CPop3Session::OnRelayEnded()
{
    // The workers must be gone before the sockets are closed.
    EndHold();
}

bool CPop3Session::SendToClient(const char* data, int length)
{
    return m_pSockets->SendToLocal(data, length) == length;
}

bool CPop3Session::SendToServer(const char* data, int length)
{
    return m_pSockets->SendToRemote(data, length) == length;
}

void CPop3Session::DropConnection(const char* reason)
{
    if (m_nState == STATE_DROPPED) return;
    DEBUG_LOG(Error, "CPop3Session drops both connections: %s", reason);
    // Answers already found whole still reach the client, as they would
    // have without the gathering.
    const int pending = m_iForwardLength;
    m_iForwardLength = 0;
    if (pending > 0) SendToClient(m_pForwardStart, pending);
    EndHold();
    SetState(STATE_DROPPED);
    Disconnect();
}

void CPop3Session::EndHold()
{
    CloseKeepAliveClient();
    CloseKeepAliveServer();
    m_MailMessage.Clear();
}

// ---------------------------------------------------------------------------
// Client side

void CPop3Session::OnLocal()
{
    char buffer[kBufferSize] = {};
    const int received = m_pSockets->ReceiveFromLocal(buffer, kBufferSize - 1);
    if (received < 0) {
        const int error = platform::SocketLastError();
        DEBUG_LOG(Error, "ReceiveFromLocal() failed: %d (0x%08x)", received, static_cast<unsigned>(error));
        DropConnection("the client connection failed");
        return;
    }
    ProcessClientData(buffer, received);
}

// Commands are forwarded as they come; each line that ends is queued with
// the answer it gets, however the client pipelines or cuts its lines.
void CPop3Session::ProcessClientData(const char* data, int length)
{
    if (length <= 0 || m_nState == STATE_DROPPED) return;
    if (m_nState != STATE_TLS) m_Tracker.FollowClient(data, length);
    if (!SendToServer(data, length)) DropConnection("a send to the server failed");
}

// ---------------------------------------------------------------------------
// Server side

void CPop3Session::OnRemote()
{
    // Dialogue fits the small buffer. A receive that fills it means a bulk
    // answer is streaming: from then on receives match the socket buffers,
    // until the stream runs dry, so that an idle session holds no more
    // than its stack. The block's size is the system's bulk receive size.
    // While receives come back full, the next one follows without another
    // wait, a few times per pass.
    // A message being held is received straight into the store's block,
    // so that the session needs no block of its own meanwhile.
    char small[kBufferSize];
    for (int round = 0; round < kReceivesPerPass; ++round) {
        int room = 0;
        char* const held = HeldReceiveRoom(&room);
        if (held != nullptr) m_ServerBlock.Release();
        char* buffer = small;
        int want = kBufferSize - 1;
        if (held != nullptr) {
            buffer = held;
            want = room;
        } else if (m_ServerBlock) {
            buffer = m_ServerBlock.Get();
            want = static_cast<int>(m_ServerBlock.Size()) - 1;
        }
        const int received = m_pSockets->ReceiveFromRemote(buffer, want);
        if (received < 0) {
            const int error = platform::SocketLastError();
            DEBUG_LOG(Error, "ReceiveFromRemote() failed: %d (0x%08x)", received, static_cast<unsigned>(error));
            DropConnection("the server connection failed");
            return;
        }
        ProcessServerData(buffer, received);
        const bool full = received == want;
        if (!m_ServerBlock && full && m_nState != STATE_STORE_MAIL) {
            m_ServerBlock.Allocate(static_cast<std::size_t>(platform::SocketBulkReceiveSize()));
        } else if (m_ServerBlock && received < kBufferSize - 1) {
            m_ServerBlock.Release();
        }
        if (!full || m_nState == STATE_DROPPED || m_pSockets->StopRequested()) return;
    }
}

char* CPop3Session::HeldReceiveRoom(int* room)
{
    *room = 0;
    return m_nState == STATE_STORE_MAIL ? m_MailMessage.ReceiveRoom(room) : nullptr;
}

void CPop3Session::ProcessServerData(const char* data, int length)
{
    // What follows a held message, kept while it is scanned and delivered.
    char restSmall[kBufferSize];
    platform::MemoryBlock restBlock;
    while (length > 0) {
        int used = 0;
        switch (m_nState) {
        case STATE_TLS:
            if (!Forward(data, length)) return;
            used = length;
            break;
        case STATE_PASS: used = PassStatusLine(data, length); break;
        case STATE_CHECK_RESPONSE: used = CheckResponse(data, length); break;
        case STATE_STORE_MAIL: used = StoreMail(data, length); break;
        case STATE_PASS_BODY:
        case STATE_PASS_OVER_LIMIT: used = PassBody(data, length); break;
        case STATE_KEEP_ALIVE: // scanning happens inside StoreMail
        case STATE_DROPPED: length = 0; continue;
        }
        data += used;
        length -= used;
        if (m_nState == STATE_KEEP_ALIVE) {
            // A hold has just ended: the scan and delivery are done with
            // no block of the relay's or the store's left.
            KeepRest(&data, length, restSmall, &restBlock);
            EndOfHold(length == 0);
        }
    }
    FlushForward();
}

// Moves what follows a held message out of the receive blocks into as
// little memory as it takes, and gives those blocks back. Without memory
// for a copy, the block it is in stays.
void CPop3Session::KeepRest(const char** data, int length, char* small, platform::MemoryBlock* rest)
{
    FlushForward();
    platform::MemoryBlock storeBlock = m_MailMessage.TakeBlock();
    bool moved = true;
    if (length <= 0) {
        *data = small;
    } else if (length <= kBufferSize) {
        std::memmove(small, *data, static_cast<std::size_t>(length));
        *data = small;
    } else {
        platform::MemoryBlock copy;
        if (copy.Allocate(static_cast<std::size_t>(length))) {
            std::memcpy(copy.Get(), *data, static_cast<std::size_t>(length));
            *data = copy.Get();
            *rest = std::move(copy);
        } else {
            moved = false;
            if (storeBlock) *rest = std::move(storeBlock);
        }
    }
    const auto at = reinterpret_cast<std::uintptr_t>(*data);
    const auto server = reinterpret_cast<std::uintptr_t>(m_ServerBlock.Get());
    if (moved || at < server || at >= server + m_ServerBlock.Size()) m_ServerBlock.Release();
}

void CPop3Session::EndOfHold(bool restEmpty)
{
    if (m_bHoldOverLimit) {
        if (!ScanAndDeliver(true, false)) return;
        SetState(STATE_PASS_OVER_LIMIT);
        return;
    }
    // The server owes nothing more for this RETR. NOOPs of the module
    // must not mix with answers still due to the client.
    m_Tracker.Pop();
    const bool bServerIdle = m_Tracker.Empty() && !m_Tracker.ClientLineOpen() && restEmpty;
    if (!ScanAndDeliver(false, bServerIdle)) return;
    if (!AwaitNoopAnswers()) return;
    SetState(STATE_PASS);
}

bool CPop3Session::Forward(const char* data, int length)
{
    if (length <= 0) return m_nState != STATE_DROPPED;
    if (m_iForwardLength > 0 && m_pForwardStart + m_iForwardLength == data) {
        m_iForwardLength += length;
        return true;
    }
    if (!FlushForward()) return false;
    m_pForwardStart = data;
    m_iForwardLength = length;
    return true;
}

bool CPop3Session::FlushForward()
{
    const int length = m_iForwardLength;
    m_iForwardLength = 0;
    if (m_nState == STATE_DROPPED) return false;
    return ForwardToClient(m_pForwardStart, length);
}

bool CPop3Session::ForwardToClient(const char* data, int length)
{
    if (length <= 0) return true;
    // A pause cut short by a disconnect is followed by a send that fails.
    PauseBeforeSend();
    if (SendToClient(data, length)) return true;
    DropConnection("a send to the client failed");
    return false;
}

int CPop3Session::PassStatusLine(const char* data, int length)
{
    if (m_Tracker.Empty()) {
        DropConnection("the server sent what nobody asked for");
        return length;
    }
    const Kind kind = m_Tracker.Head();
    if (kind == Kind::Retrieve) {
        SetState(STATE_CHECK_RESPONSE);
        return 0;
    }

    // The first bytes of a status line are kept back until they tell what
    // the line is, so that a line that answers nothing never reaches the
    // client.
    const int keptBack = m_StatusLine.Released() ? 0 : m_StatusLine.HeadLength();
    const int piece = m_StatusLine.Feed(data, length);
    const Status status = m_StatusLine.Classify();
    if (status == Status::Unknown) return piece;
    const bool continuation = status == Status::Continuation && kind == Kind::Auth;
    if (status == Status::Other || (status == Status::Continuation && !continuation)) {
        DropConnection("the server's answer is no status line");
        return piece;
    }
    if (kind != Kind::ModuleNoop) {
        if (keptBack > 0 && !(FlushForward() && ForwardToClient(m_StatusLine.Head(), keptBack))) return piece;
        if (!Forward(data, piece)) return piece;
    }
    m_StatusLine.Release();
    if (!m_StatusLine.Ended()) return piece;
    m_StatusLine.Reset();
    m_Tracker.Pop();
    if (status == Status::Positive && kind == Kind::MultiLine) {
        m_BodyDecoder.Reset();
        SetState(STATE_PASS_BODY);
    } else if (status == Status::Positive && kind == Kind::StartTls) {
        // From here on the connection is TLS; nothing is parsed.
        SetState(STATE_TLS);
    } else if (continuation) {
        m_Tracker.ExpectClientContinuation();
    }
    return piece;
}

int CPop3Session::PassBody(const char* data, int length)
{
    const CDotDecoder::Result result = m_BodyDecoder.Feed(data, length, nullptr);
    if (!Forward(data, result.consumed)) return length;
    if (result.ended) {
        if (m_nState == STATE_PASS_OVER_LIMIT) m_Tracker.Pop();
        SetState(STATE_PASS);
    }
    return result.consumed;
}

int CPop3Session::CheckResponse(const char* data, int length)
{
    DEBUG_LOG(Trace, "STATE_CHECK_RESPONSE");
    const int keptBack = m_StatusLine.Released() ? 0 : m_StatusLine.HeadLength();
    const int piece = m_StatusLine.Feed(data, length);
    const Status status = m_StatusLine.Classify();
    if (status == Status::Unknown) {
        DEBUG_LOG(Trace, "\t\t\tNeed more data to find command.");
        return piece;
    }
    if (status != Status::Positive && status != Status::Negative) {
        // Where this answer begins cannot be told: the message stays on the
        // server, and the client can fetch it again.
        DEBUG_LOG(Error, "STATE_CHECK_RESPONSE:  unknown case");
        DropConnection("the answer to RETR has no status line");
        return piece;
    }
    if (keptBack > 0 && !(FlushForward() && ForwardToClient(m_StatusLine.Head(), keptBack))) return piece;
    if (!Forward(data, piece)) return piece;
    m_StatusLine.Release();
    if (!m_StatusLine.Ended()) {
        DEBUG_LOG(Trace, "\t\t\tNeed more data to find command.");
        return piece;
    }
    m_StatusLine.Reset();
    // The status line reaches the client before anything else of the answer.
    if (!FlushForward()) return piece;
    if (status == Status::Negative) {
        DEBUG_LOG(Error, "STATE_CHECK_RESPONSE:  -ERR case");
        m_Tracker.Pop();
        SetState(STATE_PASS);
        return piece;
    }

    char directory[260] = {};
    m_pFunc->GetTempDirectory(directory, sizeof(directory));
    directory[sizeof(directory) - 1] = '\0';
    if (m_MailMessage.Prepare(directory, m_Configuration.LimitSize, m_pFunc, m_nProtocolId) != 0) {
        // The client has the positive status line but will not get the
        // message: both connections go, the message stays on the server.
        DropConnection("the message cannot be held");
        return piece;
    }
    SetState(STATE_STORE_MAIL);
    DEBUG_LOG(Trace, "STATE_CHECK_RESPONSE:  change state to STATE_STORE_MAIL.");
    StartKeepAliveClient();
    return piece;
}

int CPop3Session::StoreMail(const char* data, int length)
{
    bool bOverLimitSize = false;
    int consumed = length;
    bool writeFailed = false;
    if (!m_MailMessage.WriteToFile(data, length, bOverLimitSize, &consumed, &writeFailed)) return length;

    DEBUG_LOG(Trace, "\t\t\t WriteToFile() end.");
    if (writeFailed) {
        // Never deliver a message that is not whole as if it were.
        DropConnection("the message could not be written");
        return length;
    }
    // Scanned and delivered by ProcessServerData, which first puts what
    // follows out of the receive blocks.
    SetState(STATE_KEEP_ALIVE);
    m_bHoldOverLimit = bOverLimitSize;
    // The rest of a message over the limit comes straight from the server;
    // its end is found from where the store stopped.
    if (bOverLimitSize) m_BodyDecoder = m_MailMessage.Decoder();
    return consumed;
}

// ---------------------------------------------------------------------------
// Scan and delivery

void CPop3Session::Scan()
{
    char path[260] = {};
    const std::string fileName = m_MailMessage.GetFileName();
    std::strncpy(path, fileName.c_str(), sizeof(path) - 1);
    ProxyConnectionInfo connectionInfo = m_ConnectionInfo;
    ScanRequest request = {};
    request.version = 1;
    request.reserved1 = 0;
    request.reserved2 = 0;
    request.path = path;
    request.connectionInfoSize = static_cast<std::int32_t>(sizeof(ProxyConnectionInfo));
    request.connectionInfo = &connectionInfo;

    DEBUG_LOG(Trace, "\t\t\t call scan().");
    if (m_pFunc->Scan(m_pScanContext, &request) == RARE_SCAN_RESULT_ERROR) {
        DEBUG_LOG(Error, "\t\t\t RARE_SCAN_RESULT_ERROR.");
        DEBUG_LOG(Error, "\t\t\t Let POP3 mail pass.");
    }
    // Deliver whatever file the host leaves named.
    path[sizeof(path) - 1] = '\0';
    if (request.path) m_MailMessage.SetFileName(request.path);
}

// False when the connection was dropped: then nothing more of the message
// went out, and no termination line.
bool CPop3Session::ScanAndDeliver(bool bOverLimitSize, bool bServerIdle)
{
    if (bOverLimitSize) {
        DEBUG_LOG(Trace, "\t\t\t bOverLimitSize is true");
    } else {
        DEBUG_LOG(Trace, "\t\t bOverLimitSize is false.");
        if (bServerIdle) StartKeepAliveServer();
        Scan();
    }

    DEBUG_LOG(Trace, "\t STOP keep alive for CLIENT: m_hStopKeepAliveClient: 0x%08x",
              HandleAsHex(m_hStopKeepAliveClient));
    DEBUG_LOG(Trace, "\t STOP keep alive for CLIENT: m_hKeepAliveClientThread: %ld",
              HandleAsLong(m_hKeepAliveClientThread));
    CloseKeepAliveClient();

    if (m_bServerOutOfStep) {
        DropConnection("the server sent what nobody asked for during the scan");
        return false;
    }
    if (!DeliverFile()) {
        DropConnection("the held message could not be delivered whole");
        return false;
    }

    char termination[8];
    const int terminationLength = m_MailMessage.GetTerminationLine(termination);
    const CDotDecoder& decoder = m_MailMessage.Decoder();
    const char* pending = nullptr;
    const int pendingLength = bOverLimitSize ? decoder.Pending(&pending) : 0;
    std::string kept(pending ? pending : "", static_cast<std::size_t>(pendingLength));

    // The file goes once the client has had the last of it: freeing a
    // large file takes time the client need not wait for.
    if (bOverLimitSize) {
        // What the store took of a line that may end the message goes out
        // as received; the rest of it follows from the server.
        const bool forwarded = ForwardToClient(kept.data(), static_cast<int>(kept.size()));
        m_MailMessage.Clear();
        return forwarded;
    }

    DEBUG_LOG(Trace, "\t STOP keep alive for SERVER: m_hKeepAliveServerThread: %ld",
              HandleAsLong(m_hKeepAliveServerThread));
    CloseKeepAliveServer();
    if (m_bServerOutOfStep) {
        m_MailMessage.Clear();
        DropConnection("the server sent what nobody asked for during delivery");
        return false;
    }
    const bool terminated = ForwardToClient(termination, terminationLength);
    m_MailMessage.Clear();
    if (!terminated) return false;
    DEBUG_LOG(Trace, "\t\t SendToLocal(): .CRLF termination");
    return true;
}

// As large as the file to deliver needs, up to a full block: a short
// message takes a small block from the heap instead of pages of its own.
std::size_t CPop3Session::DeliveryBlockSize() const
{
    unsigned long long bytes = 0;
    if (!platform::FileSize(m_MailMessage.GetFileName().c_str(), &bytes)) return kDeliverySize;
    // One read takes two thirds of the block and must find the end too.
    const unsigned long long needed = bytes / 2 * 3 + 8;
    if (needed >= static_cast<unsigned long long>(kDeliverySize)) return kDeliverySize;
    return needed < kLeastDeliverySize ? kLeastDeliverySize : static_cast<std::size_t>(needed);
}

// Reads of the file that cannot be opened are tried again for a while (a
// scanner may still hold it); a message that cannot be read whole is never
// terminated.
bool CPop3Session::DeliverFile()
{
    // Unpaced, each block of the file goes out in one send; paced, the
    // blocks stay as small as the pauses are meant for.
    const bool paced = m_Configuration.SendDelay != 0;
    char single[kPacedDeliverySize];
    platform::MemoryBlock block;
    if (!paced) block.Allocate(DeliveryBlockSize());
    char* const out = block ? block.Get() : single;
    const int size = block ? static_cast<int>(block.Size()) : kPacedDeliverySize;

    std::uint64_t firstFailure = 0;
    for (;;) {
        if (paced) PauseBeforeSend();
        bool endOfFile = false;
        const int read = m_MailMessage.ReadFromFile(out, size, endOfFile);
        if (read == -1) {
            const std::uint64_t now = platform::MonotonicMs();
            if (firstFailure == 0) firstFailure = now ? now : 1;
            if (now - firstFailure >= kUnreadableFileGraceMs) {
                DEBUG_LOG(Error, "ReadFromFile failed and exceed retry times.");
                return false;
            }
            if (!m_pSockets->Pause(kUnreadableFilePauseMs)) return false;
            continue;
        }
        if (read < 0) return false;
        if (read > 0 && !SendToClient(out, read)) return false;
        if (endOfFile) return true;
    }
}

// NOOPs of the module whose answers the worker did not see are answered
// before any command of the client goes to the server; a server that does
// not answer them in good time has lost step.
bool CPop3Session::AwaitNoopAnswers()
{
    const std::uint64_t start = platform::MonotonicMs();
    const std::uint64_t limit = kNoopAnswerGraceMs + m_Configuration.IntervalLength;
    char buffer[kBufferSize];
    while (!m_Tracker.Empty() && m_Tracker.Head() == Kind::ModuleNoop) {
        const std::uint64_t waited = platform::MonotonicMs() - start;
        if (waited >= limit) {
            DropConnection("the server did not answer a NOOP");
            return false;
        }
        const int ready = m_pSockets->WaitReadable(CProxySockets::REMOTE, static_cast<int>(limit - waited));
        if (ready == 0) continue;
        const int received = ready > 0 ? m_pSockets->ReceiveFromRemote(buffer, kBufferSize) : -1;
        if (received <= 0 && (ready < 0 || m_pSockets->PeerClosed(CProxySockets::REMOTE))) {
            DropConnection("the server did not answer a NOOP");
            return false;
        }
        int offset = 0;
        while (offset < received && m_nState != STATE_DROPPED)
            offset += PassStatusLine(buffer + offset, received - offset);
        if (m_nState == STATE_DROPPED) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Keep-alive workers

unsigned CPop3Session::KeepAliveClientEntry(void* session)
{
    static_cast<CPop3Session*>(session)->DoKeepAliveClient();
    return 0;
}

unsigned CPop3Session::KeepAliveServerEntry(void* session)
{
    static_cast<CPop3Session*>(session)->DoKeepAliveServer();
    return 0;
}

// What tells the two workers apart: their fields, body and log texts.
struct CPop3Session::KeepAliveWorker {
    platform::ScopedHandle CPop3Session::*stopEvent;
    platform::ScopedHandle CPop3Session::*thread;
    CDeferredStart CPop3Session::*start;
    platform::ThreadEntry entry;
    const char* startText;
    const char* existsText;
    const char* threadText;
    const char* failedText;
    const char* closeInText;
    const char* pulseText;
    const char* checkText;
    const char* closeOutText;
};

const CPop3Session::KeepAliveWorker CPop3Session::kClientWorker = {
    &CPop3Session::m_hStopKeepAliveClient,
    &CPop3Session::m_hKeepAliveClientThread,
    &CPop3Session::m_KeepAliveClientStart,
    &CPop3Session::KeepAliveClientEntry,
    "\t START keep alive for CLIENT: %ld",
    "m_hKeepAliveClientThread has already existed.: 0x%08x",
    "\t m_hKeepAliveClientThread: %ld",
    "Failed to create m_hKeepAliveClientThread.",
    "CloseKeepAliveClient() in.",
    "\t Pulse to m_hStopKeepAliveClient[0x%08x]",
    "\t Check to m_hKeepAliveClientThread[%ld]",
    "CloseKeepAliveClient() out.",
};

const CPop3Session::KeepAliveWorker CPop3Session::kServerWorker = {
    &CPop3Session::m_hStopKeepAliveServer,
    &CPop3Session::m_hKeepAliveServerThread,
    &CPop3Session::m_KeepAliveServerStart,
    &CPop3Session::KeepAliveServerEntry,
    "\t START keep alive for SERVER: %ld",
    "m_hKeepAliveServerThread has already existed.: 0x%08x",
    "\t m_hKeepAliveServerThread: %ld",
    "Failed to create m_hKeepAliveServerThread.",
    "CloseKeepAliveServer() in.",
    "\t Pulse to m_hStopKeepAliveServer[0x%08x]",
    "\t Check to m_hKeepAliveServerThread[%ld]",
    "CloseKeepAliveServer() out.",
};

void CPop3Session::StartKeepAliveClient()
{
    StartKeepAlive(kClientWorker);
}

void CPop3Session::StartKeepAliveServer()
{
    StartKeepAlive(kServerWorker);
}

void CPop3Session::StartKeepAlive(const KeepAliveWorker& worker)
{
    // An interval of 0 means no keep-alive at all.
    if (m_Configuration.IntervalLength == 0) return;
    platform::ScopedHandle& stopEvent = this->*worker.stopEvent;
    platform::ScopedHandle& thread = this->*worker.thread;
    CDeferredStart& start = this->*worker.start;
    DEBUG_LOG(Trace, worker.startText, HandleAsLong(thread));
    if (thread || start.Scheduled()) {
        DEBUG_LOG(Error, worker.existsText, HandleAsHex(thread));
        return;
    }
    {
        RareSingleLock hold(&m_WorkerLock);
        stopEvent.Reset(platform::NewManualEvent());
        // A disconnect that came first ends the worker at once.
        if (stopEvent && m_pSockets && m_pSockets->StopRequested()) platform::SignalEvent(stopEvent.Get());
    }
    if (!stopEvent) {
        DEBUG_LOG(Error, "Failed to create event (error=%lu)", platform::LastErrorCode());
        return;
    }
    // Nothing to do before the first interval: a message delivered within
    // it never costs a thread.
    const bool scheduled = start.Schedule(worker.entry, this, m_Configuration.IntervalLength, worker.failedText);
    DEBUG_LOG(Trace, worker.threadText, HandleAsLong(thread));
    if (!scheduled) {
        DEBUG_LOG(Error, "%s", worker.failedText);
        RareSingleLock hold(&m_WorkerLock);
        stopEvent.Reset();
    }
}

void CPop3Session::DoKeepAliveClient()
{
    DEBUG_LOG(Trace, "CPop3Session::DoKeepAliveClient() in.  m_hStopKeepAliveClient: 0x%08x, IntervalLength: %ld",
              HandleAsHex(m_hStopKeepAliveClient), static_cast<long>(m_Configuration.IntervalLength));
    static const char kComments[] = "Comments:  \r\n";
    // Started once the first interval has passed.
    unsigned wait = 0;
    while (platform::WaitHandle(m_hStopKeepAliveClient.Get(), wait) == platform::WaitResult::TimedOut) {
        wait = m_Configuration.IntervalLength;
        // A client that is gone shows at delivery, which then fails too.
        if (!SendToClient(kComments, static_cast<int>(sizeof(kComments) - 1))) break;
        DEBUG_LOG(Trace, "SendToLocal: Comments");
    }
    DEBUG_LOG(Trace, "DoKeepAliveClient() Finising...m_hStopKeepAliveClient: 0x%08x", HandleAsHex(m_hStopKeepAliveClient));
    DEBUG_LOG(Trace, "DoKeepAliveClient out.");
}

void CPop3Session::DoKeepAliveServer()
{
    DEBUG_LOG(Trace, "CPop3Session::DoKeepAliveServer() in.  m_hStopKeepAliveServer: 0x%08x, IntervalLength: %ld",
              HandleAsHex(m_hStopKeepAliveServer), static_cast<long>(m_Configuration.IntervalLength));
    char buffer[kBufferSize];
    // Started once the first interval has passed.
    unsigned wait = 0;
    while (platform::WaitHandle(m_hStopKeepAliveServer.Get(), wait) == platform::WaitResult::TimedOut) {
        wait = m_Configuration.IntervalLength;
        DEBUG_LOG(Trace, "\t\t\t\t\t\t m_pSockets->SendToRemote( NOOP ).  m_hStopKeepAliveServer: 0x%08x",
                  HandleAsHex(m_hStopKeepAliveServer));
        // Cut short by a disconnect, the exchange that follows fails at once.
        PauseBeforeSend();
        // Queued before it goes out: its answer is owed from then on.
        m_Tracker.QueueModuleNoop();
        bool sent = false;
        const int result = m_pSockets->SendAndReceive(CProxySockets::REMOTE, "NOOP\r\n", 6, buffer, kBufferSize,
                                                      static_cast<int>(m_Configuration.IntervalLength), &sent);
        if (!sent) {
            // Part of a command may have gone out: the server's stream can
            // no longer be followed.
            m_bServerOutOfStep = true;
        } else if (result > 0 && !ConsumeNoopAnswers(buffer, result)) {
            m_bServerOutOfStep = true;
            break;
        }
        if (result <= 0) {
            DEBUG_LOG(Error, "SendAndReceive() failed : %d", result);
            break;
        }
    }
    DEBUG_LOG(Trace, "DoKeepAliveServer() Finishing...m_hStopKeepAliveServer: 0x%08x", HandleAsHex(m_hStopKeepAliveServer));
    DEBUG_LOG(Trace, "DoKeepAliveServer out.");
}

bool CPop3Session::ConsumeNoopAnswers(const char* data, int length)
{
    while (length > 0) {
        if (m_Tracker.Empty() || m_Tracker.Head() != Kind::ModuleNoop) return false;
        const int piece = m_StatusLine.Feed(data, length);
        const Status status = m_StatusLine.Classify();
        if (status == Status::Other || status == Status::Continuation) return false;
        if (m_StatusLine.Ended()) {
            m_StatusLine.Reset();
            m_Tracker.Pop();
        }
        data += piece;
        length -= piece;
    }
    return true;
}

void CPop3Session::CloseKeepAliveClient()
{
    CloseKeepAlive(kClientWorker);
}

void CPop3Session::CloseKeepAliveServer()
{
    CloseKeepAlive(kServerWorker);
}

void CPop3Session::CloseKeepAlive(const KeepAliveWorker& worker)
{
    platform::ScopedHandle& stopEvent = this->*worker.stopEvent;
    platform::ScopedHandle& thread = this->*worker.thread;
    CDeferredStart& start = this->*worker.start;
    DEBUG_LOG(Trace, "%s", worker.closeInText);
    if (start.Scheduled()) {
        thread.Reset(start.Cancel());
        // Its interval had not come: no thread, only the event to release.
        if (!thread) {
            RareSingleLock hold(&m_WorkerLock);
            stopEvent.Reset();
        }
    }
    if (thread) {
        DEBUG_LOG(Trace, worker.pulseText, HandleAsHex(stopEvent));
        platform::SignalEvent(stopEvent.Get());
        DEBUG_LOG(Trace, worker.checkText, HandleAsLong(thread));
        if (platform::WaitHandle(thread.Get(), platform::kInfinite) == platform::WaitResult::Signaled)
            DEBUG_LOG(Trace, "\t WAIT_OBJECT_0");
        else
            DEBUG_LOG(Trace, "\t WAIT_FAILED: GetLastError: %ld", static_cast<long>(platform::LastErrorCode()));
        thread.Reset();
        bool released = false;
        {
            RareSingleLock hold(&m_WorkerLock);
            released = stopEvent.Reset();
        }
        if (!released)
            DEBUG_LOG(Error, "\t fail to call CloseHandle(): %ld", static_cast<long>(platform::LastErrorCode()));
    }
    DEBUG_LOG(Trace, "%s", worker.closeOutText);
}
