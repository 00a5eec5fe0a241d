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

char AsciiUpperChar(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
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

const RelayDeadlines& CPop3Session::Deadlines() const
{
    static const RelayDeadlines kDefaults;
    return m_pSockets ? m_pSockets->Deadlines() : kDefaults;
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
    return PauseFor(m_Configuration.SendDelay);
}

bool CPop3Session::PauseFor(unsigned milliseconds)
{
    if (milliseconds == 0) return true;
    if (m_pSockets) return m_pSockets->Pause(milliseconds);
    platform::SleepMs(milliseconds);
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
    // A QUIT that waited never reaches the server: it deletes nothing.
    m_ClientBacklog.Clear();
    m_ServerBacklog.Clear();
    SetState(STATE_DROPPED);
    Disconnect();
}

void CPop3Session::EndHold()
{
    CloseKeepAliveClient();
    CloseKeepAliveServer();
    m_bDelivering = false;
    m_DeliveryBlock.Release();
    m_MailMessage.Clear();
}

// ---------------------------------------------------------------------------
// What the relay asks of the session

bool CPop3Session::ServerWorkerAlive() const
{
    return m_hKeepAliveServerThread || m_KeepAliveServerStart.Scheduled();
}

bool CPop3Session::WantsToRead(int side)
{
    if (m_nState == STATE_DROPPED) return false;
    if (side == CProxySockets::REMOTE) return !m_bDelivering;
    // While the server worker runs it alone talks to the server and follows
    // its answers.
    if (m_bDelivering && ServerWorkerAlive()) return false;
    if (!m_ClientBacklog.Empty()) return false;
    // NOOPs of the module whose answers the worker did not see are
    // answered before any command of the client goes to the server.
    if (m_nNoopAnswersDueMs != 0 && !m_Tracker.Empty() && m_Tracker.Head() == Kind::ModuleNoop) return false;
    return m_Tracker.Size() < Deadlines().maxOwedAnswers;
}

bool CPop3Session::HasOutput(int side)
{
    return side == CProxySockets::LOCAL && m_bDelivering;
}

void CPop3Session::OnRoom(int side)
{
    if (side == CProxySockets::LOCAL && m_bDelivering) DeliverBlock();
}

bool CPop3Session::HoldsBytesFor(int side)
{
    return side == CProxySockets::REMOTE && (!m_ClientBacklog.Empty() || m_iGateHead > 0);
}

// A QUIT that waited goes once every message before it has reached the
// client.
void CPop3Session::ReleaseWaitingQuit()
{
    // An answer has ended: refusals due next go first.
    AnswerRefusals();
    if (m_ClientBacklog.Empty() || RetrievalsOutstanding()) return;
    CByteQueue waiting;
    waiting.Swap(m_ClientBacklog);
    ProcessClientData(waiting.Data(), static_cast<int>(waiting.Size()));
}

// The line the client gets for an STLS: the module cannot scan inside TLS,
// and a host that wants TLS terminates it itself.
void CPop3Session::AnswerRefusals()
{
    static const char kRefusal[] = "-ERR STLS is not available through this mail scanner\r\n";
    while (m_nState == STATE_PASS && !m_bDelivering && m_StatusLine.HeadLength() == 0 && !m_Tracker.Empty() &&
           m_Tracker.Head() == Kind::Refused) {
        m_Tracker.Pop();
        DEBUG_LOG(Trace, "STLS refused: %s", "-ERR STLS is not available through this mail scanner");
        if (!FlushForward() || !ForwardToClient(kRefusal, static_cast<int>(sizeof(kRefusal) - 1))) return;
    }
}

bool CPop3Session::OnPass(int* waitMs)
{
    if (m_nState == STATE_DROPPED) return true;
    ReleaseWaitingQuit();
    if (m_nState == STATE_DROPPED) return true;
    const bool clientEnded = ClientEnded();
    // A line the client left unfinished goes as it is, once nothing else
    // talks to the server.
    if (clientEnded && m_iGateHead > 0 && m_ClientBacklog.Empty() && !(m_bDelivering && ServerWorkerAlive())) {
        const int head = m_iGateHead;
        ResetQuitGate();
        if (!ForwardClientBytes(m_szGateHead, head)) return true;
    }
    if (m_nNoopAnswersDueMs != 0 && !m_bDelivering) {
        if (m_Tracker.Empty() || m_Tracker.Head() != Kind::ModuleNoop) {
            m_nNoopAnswersDueMs = 0;
        } else {
            const std::uint64_t now = platform::MonotonicMs();
            if (now >= m_nNoopAnswersDueMs) {
                DropConnection("the server did not answer a NOOP");
                return true;
            }
            const std::uint64_t left = m_nNoopAnswersDueMs - now;
            if (left < static_cast<std::uint64_t>(*waitMs)) *waitMs = static_cast<int>(left);
        }
    }
    // The client has ended and every answer it asked for has reached it.
    if (clientEnded && m_Tracker.Empty() && !RetrievalsOutstanding() && m_ClientBacklog.Empty() &&
        m_nState == STATE_PASS && m_iGateHead == 0 && QueuedFor(CProxySockets::REMOTE) == 0) {
        DEBUG_LOG(Trace, "CPop3Session: the client has ended and nothing is owed to it");
        return false;
    }
    return true;
}

// A side that streams is read in blocks of the system's bulk size; one
// whose receives come back small again gives its block back.
void CPop3Session::FitBulkBlock(platform::MemoryBlock* block, bool streaming, bool drained)
{
    if (!*block && streaming)
        block->Allocate(static_cast<std::size_t>(platform::SocketBulkReceiveSize()));
    else if (*block && drained)
        block->Release();
}

// ---------------------------------------------------------------------------
// Client side

void CPop3Session::OnLocal()
{
    // Commands fit the small buffer; a client that pipelines fills it, and
    // is then read in blocks of the system's bulk size, as the server is.
    char small[kBufferSize];
    for (int round = 0; round < kReceivesPerPass; ++round) {
        char* const buffer = m_ClientBlock ? m_ClientBlock.Get() : small;
        const int want = m_ClientBlock ? static_cast<int>(m_ClientBlock.Size()) : kBufferSize - 1;
        const int received = m_pSockets->ReceiveFromLocal(buffer, want);
        if (received < 0) {
            const int error = platform::SocketLastError();
            DEBUG_LOG(Error, "ReceiveFromLocal() failed: %d (0x%08x)", received, static_cast<unsigned>(error));
            DropConnection("the client connection failed");
            return;
        }
        ProcessClientData(buffer, received);
        const bool full = received == want;
        const bool goOn = full && WantsToRead(CProxySockets::LOCAL) && !m_pSockets->StopRequested() &&
                          m_pSockets->Queued(CProxySockets::REMOTE) < CProxySockets::kQueueLimit;
        FitBulkBlock(&m_ClientBlock, goOn, received < kBufferSize - 1);
        if (!goOn) return;
    }
}

bool CPop3Session::ForwardClientBytes(const char* data, int length)
{
    if (length <= 0) return true;
    m_Tracker.FollowClient(data, length);
    if (SendToServer(data, length)) return true;
    DropConnection("a send to the server failed");
    return false;
}

// A message is outstanding from its RETR or TOP until the client's socket
// has taken its last byte.
bool CPop3Session::RetrievalsOutstanding() const
{
    switch (m_nState) {
    case STATE_CHECK_RESPONSE:
    case STATE_STORE_MAIL:
    case STATE_KEEP_ALIVE:
    case STATE_PASS_OVER_LIMIT: return true;
    case STATE_PASS:
    case STATE_PASS_BODY:
    case STATE_DROPPED: break;
    }
    // What waits in the server's backlog answers commands the tracker
    // still counts.
    if (m_bDelivering) return true;
    if (m_Tracker.RetrievesOwed() > 0) return true;
    return QueuedFor(CProxySockets::LOCAL) > 0;
}

std::size_t CPop3Session::QueuedFor(int side) const
{
    return m_pSockets ? m_pSockets->Queued(side) : 0;
}

bool CPop3Session::ClientEnded() const
{
    return m_pSockets && m_pSockets->PeerClosed(CProxySockets::LOCAL);
}

void CPop3Session::ResetQuitGate()
{
    m_iGateHead = 0;
    m_iGateSeen = 0;
    m_iGateKeyword = 0;
    m_bGateMayQuit = true;
    m_bGateMayStls = true;
    m_bGateLineDecided = false;
    m_bGateSwallowing = false;
}

// The first bytes of a line, one at a time: blanks before the keyword are
// skipped, as the server may.
CPop3Session::QuitVerdict CPop3Session::FeedQuitGate(char c)
{
    ++m_iGateSeen;
    const bool blank = c == ' ' || c == '\t';
    const bool lineEnd = c == '\r' || c == '\n';
    QuitVerdict verdict = QuitVerdict::Undecided;
    if (blank || lineEnd) {
        if (m_iGateKeyword == 4 && m_bGateMayQuit) verdict = QuitVerdict::Quit;
        else if (m_iGateKeyword == 4 && m_bGateMayStls) verdict = QuitVerdict::StartTls;
        else if (m_iGateKeyword > 0 || lineEnd) verdict = QuitVerdict::NotQuit;
    } else if (m_iGateKeyword < 4) {
        const char upper = static_cast<char>(c & ~0x20);
        m_bGateMayQuit = m_bGateMayQuit && upper == "QUIT"[m_iGateKeyword];
        m_bGateMayStls = m_bGateMayStls && upper == "STLS"[m_iGateKeyword];
        ++m_iGateKeyword;
        if (!m_bGateMayQuit && !m_bGateMayStls) verdict = QuitVerdict::NotQuit;
    } else {
        verdict = QuitVerdict::NotQuit;
    }
    if (verdict == QuitVerdict::Undecided && m_iGateSeen >= kGateHeadSize) verdict = QuitVerdict::NotQuit;
    if (verdict != QuitVerdict::Undecided) {
        m_iGateSeen = 0;
        m_iGateKeyword = 0;
        m_bGateMayQuit = true;
        m_bGateMayStls = true;
        m_bGateLineDecided = c != '\n';
    }
    return verdict;
}

bool CPop3Session::KeepClientBytes(const char* head, int headLength, const char* data, int length)
{
    if (m_ClientBacklog.Append(head, static_cast<std::size_t>(headLength)) &&
        m_ClientBacklog.Append(data, static_cast<std::size_t>(length)))
        return true;
    DropConnection("no memory for the client's commands");
    return false;
}

// Commands are forwarded as they come; each line that ends is queued with
// the answer it gets, however the client pipelines or cuts its lines.
void CPop3Session::ProcessClientData(const char* data, int length)
{
    if (length <= 0 || m_nState == STATE_DROPPED) return;
    if (!m_ClientBacklog.Empty()) {
        KeepClientBytes(nullptr, 0, data, length);
        return;
    }
    // The bytes from run on go next; the line in progress began at
    // lineStart, or in the head kept from the receive before.
    const char* run = data;
    int lineStart = 0;
    int i = 0;
    while (i < length) {
        if (m_bGateSwallowing) {
            // An STLS line goes nowhere, up to and with its LF.
            const void* lf = std::memchr(data + i, '\n', static_cast<std::size_t>(length - i));
            i = lf == nullptr ? length : static_cast<int>(static_cast<const char*>(lf) - data) + 1;
            run = data + i;
            lineStart = i;
            if (lf != nullptr) m_bGateSwallowing = false;
            continue;
        }
        if (m_bGateLineDecided) {
            const void* lf = std::memchr(data + i, '\n', static_cast<std::size_t>(length - i));
            if (lf == nullptr) {
                i = length;
                break;
            }
            i = static_cast<int>(static_cast<const char*>(lf) - data) + 1;
            m_bGateLineDecided = false;
            lineStart = i;
            continue;
        }
        const char c = data[i++];
        const QuitVerdict verdict = FeedQuitGate(c);
        if (verdict == QuitVerdict::Undecided) continue;
        if (verdict == QuitVerdict::Quit || verdict == QuitVerdict::StartTls) {
            // What came before the line is followed first: it may be the
            // RETR a QUIT waits for, or the AUTH an STLS line answers.
            const char* line = data + lineStart;
            if (line > run && !ForwardClientBytes(run, static_cast<int>(line - run))) return;
            run = line;
        }
        // A line of an AUTH exchange may answer the server's question,
        // whatever it reads: it goes on, and should it be a command after
        // all, a server that then begins TLS drops the connection.
        if (verdict == QuitVerdict::StartTls && !m_Tracker.AuthOutstanding()) {
            // TLS cannot be scanned: the module answers the line itself, in
            // its turn, and the server never sees it.
            ResetQuitGate();
            m_Tracker.QueueRefusal();
            AnswerRefusals();
            if (m_nState == STATE_DROPPED) return;
            m_bGateSwallowing = c != '\n';
            run = data + i;
            lineStart = i;
            continue;
        }
        if (verdict == QuitVerdict::Quit && RetrievalsOutstanding()) {
            const int head = m_iGateHead;
            ResetQuitGate();
            KeepClientBytes(m_szGateHead, head, run, static_cast<int>(data + length - run));
            return;
        }
        if (m_iGateHead > 0) {
            // The line began in the receive before; its head goes first.
            const int head = m_iGateHead;
            m_iGateHead = 0;
            if (!ForwardClientBytes(m_szGateHead, head)) return;
        }
        if (c == '\n') lineStart = i;
    }
    if (!m_bGateLineDecided && m_iGateSeen > 0) {
        // A line that may still be a QUIT waits for the bytes that tell.
        const char* line = data + lineStart;
        if (line > run && !ForwardClientBytes(run, static_cast<int>(line - run))) return;
        const int more = static_cast<int>(data + length - line);
        std::memcpy(m_szGateHead + m_iGateHead, line, static_cast<std::size_t>(more));
        m_iGateHead += more;
        return;
    }
    ForwardClientBytes(run, static_cast<int>(data + length - run));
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
        // A message to deliver, or a client that takes less than the server
        // sends: the server waits.
        const bool goOn = full && !m_bDelivering && m_nState != STATE_DROPPED && !m_pSockets->StopRequested() &&
                          m_pSockets->Queued(CProxySockets::LOCAL) < CProxySockets::kQueueLimit;
        FitBulkBlock(&m_ServerBlock, goOn && m_nState != STATE_STORE_MAIL,
                     received < kBufferSize - 1 || m_bDelivering);
        if (!goOn) return;
    }
}

char* CPop3Session::HeldReceiveRoom(int* room)
{
    *room = 0;
    return m_nState == STATE_STORE_MAIL ? m_MailMessage.ReceiveRoom(room) : nullptr;
}

void CPop3Session::ProcessServerData(const char* data, int length)
{
    while (length > 0 && !m_bDelivering) {
        int used = 0;
        switch (m_nState) {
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
            // A hold has just ended: what follows waits, and the scan and
            // delivery are done with no block of the relay's or the
            // store's left.
            if (!KeepRest(data, length)) return;
            length = 0;
            EndOfHold();
        }
    }
    FlushForward();
}

bool CPop3Session::KeepRest(const char* data, int length)
{
    FlushForward();
    const bool kept = m_ServerBacklog.Append(data, static_cast<std::size_t>(length > 0 ? length : 0));
    m_MailMessage.TakeBlock();
    m_ServerBlock.Release();
    if (!kept) DropConnection("no memory for what the server sent after a message");
    return kept;
}

void CPop3Session::EndOfHold()
{
    if (m_bHoldOverLimit) {
        ScanAndDeliver(true, false);
        return;
    }
    // The server owes nothing more for this RETR or TOP. NOOPs of the module
    // must not mix with answers still due to the client.
    m_Tracker.Pop();
    const bool bServerIdle = m_Tracker.Empty() && !m_Tracker.ClientLineOpen() && m_ServerBacklog.Empty() &&
                             QueuedFor(CProxySockets::REMOTE) == 0;
    ScanAndDeliver(false, bServerIdle);
}

// What the server sent after a delivered message is taken up where it was
// left; it may hold the next message to deliver.
void CPop3Session::ResumeServerBacklog()
{
    if (m_ServerBacklog.Empty() || m_bDelivering || m_nState == STATE_DROPPED) return;
    CByteQueue waiting;
    waiting.Swap(m_ServerBacklog);
    ProcessServerData(waiting.Data(), static_cast<int>(waiting.Size()));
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
    // What the server sends now answers a command after the refused ones.
    AnswerRefusals();
    if (m_nState == STATE_DROPPED) return length;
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
    if (status == Status::Positive && kind == Kind::StartTls) {
        // An STLS the module did not see for what it was: the server now
        // speaks TLS, which cannot be followed or scanned.
        DropConnection("the server began TLS, which cannot be scanned");
        return piece;
    }
    if (status == Status::Positive && (kind == Kind::Listing || kind == Kind::Capabilities)) {
        m_BodyDecoder.Reset();
        m_bCapabilityBody = kind == Kind::Capabilities;
        m_bListOmitting = false;
        m_iListHeadSeen = 0;
        m_iListHeadKept = 0;
        m_bListAfterCR = false;
        SetState(STATE_PASS_BODY);
    } else if (continuation) {
        m_Tracker.ExpectClientContinuation();
    }
    return piece;
}

// A listing or capability line that begins as a status line does: the
// server left out a body, or its end, and what follows would pass as its
// lines. The first bytes of a line that begins so are kept back until they
// tell; true while the line may still be one.
CPop3Session::ListVerdict CPop3Session::FeedListHead(char c)
{
    static const char kOk[] = "+OK";
    static const char kErr[] = "-ERR";
    static const char kStls[] = "STLS";
    const char first = m_iListHeadSeen == 0 ? c : m_szListHead[0];
    const char* word = first == '+' ? kOk : first == '-' ? kErr : kStls;
    const int wordLength = word == kOk ? 3 : 4;
    // STLS is told by the byte after it, which need not be kept.
    if (word == kStls && m_iListHeadSeen == wordLength)
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' ? ListVerdict::Omitted : ListVerdict::Line;
    m_szListHead[m_iListHeadSeen++] = c;
    if (AsciiUpperChar(c) != word[m_iListHeadSeen - 1]) return ListVerdict::Line;
    return m_iListHeadSeen == wordLength && word != kStls ? ListVerdict::StatusLine : ListVerdict::Undecided;
}

int CPop3Session::PassListing(const char* data, int length)
{
    const CDotDecoder::Result result = m_BodyDecoder.Feed(data, length, nullptr);
    const int consumed = result.consumed;
    const char* run = data;
    int headAt = -1; // where an undecided head began in data
    // Lines end at CR LF only, as the body's end does.
    for (int i = 0; i < consumed; ++i) {
        const char c = data[i];
        if (m_iListHeadSeen < 0) {
            if (m_bListOmitting) run = data + i + 1;
            if (c == '\n' && m_bListAfterCR) {
                m_iListHeadSeen = 0;
                m_bListOmitting = false;
            }
            m_bListAfterCR = c == '\r';
            continue;
        }
        const bool mayBeStls = m_bCapabilityBody && (c == 'S' || c == 's');
        if (m_iListHeadSeen == 0 && c != '+' && c != '-' && !mayBeStls) {
            m_iListHeadSeen = -1;
            m_bListAfterCR = c == '\r';
            continue;
        }
        if (m_iListHeadSeen == 0) headAt = i;
        const ListVerdict verdict = FeedListHead(c);
        if (verdict == ListVerdict::StatusLine) {
            if (!Forward(run, static_cast<int>(data + (headAt >= 0 ? headAt : 0) - run))) return length;
            DropConnection("a line of a listing is a status line: the server left out a body or its end");
            return length;
        }
        if (verdict == ListVerdict::Undecided) continue;
        if (verdict == ListVerdict::Omitted) {
            // The client is never offered what the module refuses: the line
            // goes nowhere, up to its CR LF.
            if (!Forward(run, static_cast<int>(data + (headAt >= 0 ? headAt : 0) - run))) return length;
            DEBUG_LOG(Trace, "the STLS capability is left out of the CAPA answer");
            m_iListHeadKept = 0;
            m_bListOmitting = true;
            run = data + i + 1;
        } else if (m_iListHeadKept > 0) {
            // An ordinary line: what was kept of it from the piece before goes first.
            if (!FlushForward() || !ForwardToClient(m_szListHead, m_iListHeadKept)) return length;
            m_iListHeadKept = 0;
        }
        m_iListHeadSeen = -1;
        m_bListAfterCR = c == '\r';
        headAt = -1;
    }
    if (m_iListHeadSeen > 0) {
        // The head waits for the bytes that tell; what came before it goes.
        // A head kept from the piece before is all that came of this one.
        const char* head = headAt >= 0 ? data + headAt : data;
        if (!Forward(run, static_cast<int>(head - run))) return length;
        m_iListHeadKept = m_iListHeadSeen;
    } else if (!Forward(run, static_cast<int>(data + consumed - run))) {
        return length;
    }
    if (result.ended) SetState(STATE_PASS);
    return consumed;
}

int CPop3Session::PassBody(const char* data, int length)
{
    if (m_nState == STATE_PASS_BODY) return PassListing(data, length);
    const CDotDecoder::Result result = m_BodyDecoder.Feed(data, length, nullptr);
    if (!Forward(data, result.consumed)) return length;
    if (result.ended) {
        const bool retrieved = m_nState == STATE_PASS_OVER_LIMIT;
        if (retrieved) m_Tracker.Pop();
        SetState(STATE_PASS);
        // The message's last bytes go to the client before a QUIT that
        // waited for them, and that before what the server sent next.
        if (retrieved && !m_ClientBacklog.Empty()) {
            if (!FlushForward()) return length;
            ReleaseWaitingQuit();
        }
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
        DropConnection("the answer to RETR or TOP has no status line");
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
        // No message comes: a QUIT that waited for it goes before what the
        // server sends next.
        ReleaseWaitingQuit();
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
    ProxyConnectionInfo connectionInfo;
    m_ConnectionInfo.CopyTo(&connectionInfo);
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
    // Unpaced, each block of the file goes out in one send; paced, the
    // blocks stay as small as the pauses are meant for.
    if (m_Configuration.SendDelay == 0) m_DeliveryBlock.Allocate(DeliveryBlockSize());
    m_nDeliveryFirstFailure = 0;
    m_bDeliverOverLimit = bOverLimitSize;
    // The relay delivers from here on, a block each time the client's
    // queue has room, so that what follows never nests in what came before.
    m_bDelivering = true;
    return true;
}

// Reads of the file that cannot be opened are tried again for a while (a
// scanner may still hold it); a message that cannot be read whole is never
// terminated.
void CPop3Session::DeliverBlock()
{
    char single[kPacedDeliverySize];
    char* const out = m_DeliveryBlock ? m_DeliveryBlock.Get() : single;
    const int size = m_DeliveryBlock ? static_cast<int>(m_DeliveryBlock.Size()) : kPacedDeliverySize;
    for (;;) {
        if (m_Configuration.SendDelay != 0) PauseBeforeSend();
        bool endOfFile = false;
        const int read = m_MailMessage.ReadFromFile(out, size, endOfFile);
        if (read == -1) {
            const std::uint64_t now = platform::MonotonicMs();
            if (m_nDeliveryFirstFailure == 0) m_nDeliveryFirstFailure = now ? now : 1;
            if (now - m_nDeliveryFirstFailure >= kUnreadableFileGraceMs) {
                DEBUG_LOG(Error, "ReadFromFile failed and exceed retry times.");
                DropConnection("the held message could not be delivered whole");
                return;
            }
            if (!PauseFor(kUnreadableFilePauseMs)) {
                DropConnection("the held message could not be delivered whole");
                return;
            }
            continue;
        }
        if (read < 0 || (read > 0 && !SendToClient(out, read))) {
            DropConnection("the held message could not be delivered whole");
            return;
        }
        if (endOfFile) FinishDelivery();
        return;
    }
}

bool CPop3Session::FinishDelivery()
{
    m_bDelivering = false;
    m_DeliveryBlock.Release();
    const bool bOverLimitSize = m_bDeliverOverLimit;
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
        if (!forwarded) return false;
        SetState(STATE_PASS_OVER_LIMIT);
        ResumeServerBacklog();
        return true;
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
    // NOOPs of the module whose answers the worker did not see are
    // answered in good time, or the server has lost step.
    if (!m_Tracker.Empty() && m_Tracker.Head() == Kind::ModuleNoop)
        m_nNoopAnswersDueMs =
            platform::MonotonicMs() + Deadlines().noopAnswerGraceMs + m_Configuration.IntervalLength;
    SetState(STATE_PASS);
    // Before what the server sent next: that may answer the QUIT.
    ReleaseWaitingQuit();
    ResumeServerBacklog();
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
        // What waits for the client goes first; the relay may be in the
        // scan. A client that takes nothing is not kept awake.
        if (m_pSockets->Flush(CProxySockets::LOCAL, 0) < 0 || m_pSockets->Stalled(CProxySockets::LOCAL)) break;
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
        // The server is not kept awake for a client that takes nothing.
        if (m_pSockets->Stalled(CProxySockets::LOCAL)) break;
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
        // The worker uses the session until it has ended: a wait that fails
        // is told and tried again, never taken for its end.
        bool told = false;
        while (platform::WaitHandle(thread.Get(), platform::kInfinite) != platform::WaitResult::Signaled) {
            if (!told)
                DEBUG_LOG(Trace, "\t WAIT_FAILED: GetLastError: %ld", static_cast<long>(platform::LastErrorCode()));
            told = true;
            platform::SleepMs(kJoinRetryMs);
        }
        DEBUG_LOG(Trace, "\t WAIT_OBJECT_0");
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
