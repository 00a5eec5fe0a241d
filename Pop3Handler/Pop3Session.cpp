#include "Pop3Handler/Pop3Session.h"

#include <cstring>
#include <new>

#include "Common/srclib/DebugLog.h"

namespace {

// Command ids of the client's keyword table that change what follows.
constexpr int kCommandRetr = 6;
constexpr int kCommandTop = 10;
constexpr int kCommandListAll = 13;
constexpr int kCommandUidlAll = 14;

constexpr int kResponsePositive = 1;
constexpr int kResponseNegative = 2;

// Handles as the log prints them.
long HandleAsLong(platform::Handle h)
{
    return static_cast<long>(reinterpret_cast<std::intptr_t>(h));
}
unsigned HandleAsHex(platform::Handle h)
{
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(h));
}

int PieceLength(const char* data, int length)
{
    int piece = FindLineEnd(data, length);
    return piece < 0 ? length : piece;
}

const KeywordEntry kExtensionTable[] = {
    {"CAPA\r\n", CPop3Extension::CAPA},
    {"STLS\r\n", CPop3Extension::STLS},
};

} // namespace

CPop3Extension::~CPop3Extension() = default;

int CPop3Extension::GetKeywordTable(const KeywordEntry*& pTable) const
{
    pTable = kExtensionTable;
    return static_cast<int>(sizeof(kExtensionTable) / sizeof(kExtensionTable[0]));
}

int CTerminationScanner::Step(const char* data, int length)
{
    for (int i = 0; i < length; ++i) {
        const char c = data[i];
        switch (m_State) {
        case LineStart:
            m_State = c == '.' ? Dot : c == '\r' ? OtherCR : Other;
            break;
        case Dot:
            m_State = c == '\r' ? DotCR : Other;
            break;
        case DotCR:
            if (c == '\n') {
                m_State = LineStart;
                return i + 1;
            }
            m_State = c == '\r' ? OtherCR : Other;
            break;
        case OtherCR:
            m_State = c == '\n' ? LineStart : c == '\r' ? OtherCR : Other;
            break;
        case Other:
            m_State = c == '\r' ? OtherCR : Other;
            break;
        }
    }
    return -1;
}

// A termination line that began in an earlier piece ends within the first
// few bytes; any other is "CR LF . CR LF" inside this piece, found through
// its dot, which is rare in answers. Afterwards the state is rebuilt from
// the last line of the piece: after a CR LF a line always starts afresh.
int CTerminationScanner::Feed(const char* data, int length)
{
    const int head = length < 4 ? length : 4;
    const int found = Step(data, head);
    if (found >= 0 || head == length) return found;

    for (int p = 2; p + 2 < length;) {
        const void* dot = std::memchr(data + p, '.', static_cast<std::size_t>(length - 2 - p));
        if (!dot) break;
        p = static_cast<int>(static_cast<const char*>(dot) - data);
        if (data[p - 2] == '\r' && data[p - 1] == '\n' && data[p + 1] == '\r' && data[p + 2] == '\n') {
            m_State = LineStart;
            return p + 3;
        }
        ++p;
    }

    int lastLine = length;
    while (lastLine > head && !(data[lastLine - 1] == '\n' && data[lastLine - 2] == '\r')) --lastLine;
    if (lastLine > head) {
        m_State = LineStart;
    } else {
        lastLine = head;
    }
    Step(data + lastLine, length - lastLine);
    return -1;
}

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
    m_nState = state;
}

void CPop3Session::OnRelayEnded()
{
    // The workers must be gone before the sockets are closed.
    EndHold();
}

// ---------------------------------------------------------------------------
// Client side

void CPop3Session::OnLocal()
{
    char buffer[kBufferSize] = {};
    const int received = m_pSockets->ReceiveFromLocal(buffer, kBufferSize - 1);
    if (received < 0) {
        const int error = platform::SocketLastError();
        EndHold();
        DEBUG_LOG(Error, "ReceiveFromLocal() failed: %d (0x%08x)", received, static_cast<unsigned>(error));
        return;
    }
    ProcessClientData(buffer, received);
}

void CPop3Session::ProcessClientData(const char* data, int length)
{
    if (!m_bTlsStarted) ClassifyCommands(data, length);
    SendToServer(data, length);
}

bool CPop3Session::SendToClient(const char* data, int length)
{
    return m_pSockets->SendToLocal(data, length) == length;
}

bool CPop3Session::SendToServer(const char* data, int length)
{
    return m_pSockets->SendToRemote(data, length) == length;
}

// Every complete command line is queued with the kind of answer it gets, so
// that the server's answers can be followed in order however the client
// pipelines. A line split between chunks is carried by the parsers; a line
// that ends in a bare LF counts as ended too, as servers take it so.
void CPop3Session::ClassifyCommands(const char* data, int length)
{
    while (length > 0) {
        const void* lf = std::memchr(data, '\n', static_cast<std::size_t>(length));
        const int piece = lf ? static_cast<int>(static_cast<const char*>(lf) - data) + 1 : length;
        const bool bareLf = lf && (piece >= 2 ? data[piece - 2] != '\r' : !m_bClientLineEndsInCR);
        int id = 0;
        int extension = 0;
        bool ended = false;
        if (bareLf) {
            m_CommandParser.ParseLine(data, piece - 1, id);
            m_ExtensionParser.ParseLine(data, piece - 1, extension);
            ended = m_CommandParser.ParseLine("\r\n", 2, id);
            m_ExtensionParser.ParseLine("\r\n", 2, extension);
        } else {
            ended = m_CommandParser.ParseLine(data, piece, id);
            m_ExtensionParser.ParseLine(data, piece, extension);
        }
        m_bClientLineEndsInCR = data[piece - 1] == '\r';
        if (ended) QueueAnswerTo(id, extension);
        data += piece;
        length -= piece;
    }
}

void CPop3Session::QueueAnswerTo(int commandId, int extensionId)
{
    Answer answer = Answer::Line;
    if (commandId == kCommandRetr)
        answer = Answer::Retrieve;
    else if (commandId == kCommandTop || commandId == kCommandListAll || commandId == kCommandUidlAll ||
             extensionId == CPop3Extension::CAPA)
        answer = Answer::MultiLine;
    else if (extensionId == CPop3Extension::STLS)
        answer = Answer::StartTls;
    m_PendingAnswers.push_back(answer);
    if (answer == Answer::Retrieve && m_nState == STATE_PASS && m_PendingAnswers.size() == 1 &&
        !m_bUnsolicitedLineOpen && !m_bRawRetrieveBody)
        SetState(STATE_CHECK_RESPONSE);
}

// ---------------------------------------------------------------------------
// Server side

void CPop3Session::OnRemote()
{
    // Large receives keep the relay's cost per byte low; the store takes
    // what it holds in pieces of its own.
    char fallback[kBufferSize];
    char* buffer = fallback;
    int size = kBufferSize;
    if (!m_pServerBuffer) m_pServerBuffer.reset(new (std::nothrow) char[kServerBufferSize]);
    if (m_pServerBuffer) {
        buffer = m_pServerBuffer.get();
        size = kServerBufferSize;
    }
    const int received = m_pSockets->ReceiveFromRemote(buffer, size - 1);
    if (received < 0) {
        const int error = platform::SocketLastError();
        EndHold();
        DEBUG_LOG(Error, "ReceiveFromRemote() failed: %d (0x%08x)", received, static_cast<unsigned>(error));
        return;
    }
    ProcessServerData(buffer, received);
}

void CPop3Session::ProcessServerData(const char* data, int length)
{
    while (length > 0) {
        if (m_bTlsStarted) {
            ForwardToClient(data, length);
            return;
        }
        int used = 0;
        bool stop = false;
        if (m_nNoopLinesToDrop > 0)
            used = DropNoopAnswers(data, length);
        else if (m_nState == STATE_CHECK_RESPONSE)
            used = CheckResponse(data, length, &stop);
        else if (m_nState == STATE_STORE_MAIL)
            used = StoreMail(data, length, &stop);
        else if (m_bRawRetrieveBody)
            used = PassRawBody(data, length);
        else
            used = PassAnswers(data, length);
        if (stop) return;
        data += used;
        length -= used;
    }
}

// Answers that are not held pass at once; this walks them only to find
// where each ends, and stops where the answer to a RETR begins.
int CPop3Session::PassAnswers(const char* data, int length)
{
    int offset = 0;
    while (offset < length) {
        if (m_bUnsolicitedLineOpen || m_PendingAnswers.empty()) {
            // A line nobody asked for, such as the greeting.
            const int piece = PieceLength(data + offset, length - offset);
            int id = 0;
            m_bUnsolicitedLineOpen = !m_ResponseParser.ParseLine(data + offset, piece, id);
            offset += piece;
            continue;
        }
        const Answer head = m_PendingAnswers.front();
        if (head == Answer::Retrieve) {
            SetState(STATE_CHECK_RESPONSE);
            break;
        }
        if (m_Phase == Phase::Body) {
            const int end = m_BodyScanner.Feed(data + offset, length - offset);
            if (end < 0) {
                offset = length;
                break;
            }
            offset += end;
            m_PendingAnswers.pop_front();
            m_Phase = Phase::StatusLine;
            continue;
        }
        const int piece = PieceLength(data + offset, length - offset);
        int id = 0;
        const bool ended = m_ResponseParser.ParseLine(data + offset, piece, id);
        offset += piece;
        if (!ended) continue;
        if (id == kResponsePositive && head == Answer::MultiLine) {
            m_Phase = Phase::Body;
            m_BodyScanner.Reset();
            continue;
        }
        m_PendingAnswers.pop_front();
        if (id == kResponsePositive && head == Answer::StartTls) {
            // From here on the connection is TLS; nothing is parsed.
            m_bTlsStarted = true;
            m_PendingAnswers.clear();
            break;
        }
    }
    if (offset > 0) ForwardToClient(data, offset);
    return offset;
}

int CPop3Session::CheckResponse(const char* data, int length, bool* pStop)
{
    DEBUG_LOG(Trace, "STATE_CHECK_RESPONSE");
    const int piece = PieceLength(data, length);
    int id = 0;
    const bool ended = m_ResponseParser.ParseLine(data, piece, id);
    ForwardToClient(data, piece);
    if (!ended) {
        DEBUG_LOG(Trace, "\t\t\tNeed more data to find command.");
        return piece;
    }
    if (id != kResponsePositive) {
        if (id == kResponseNegative)
            DEBUG_LOG(Error, "STATE_CHECK_RESPONSE:  -ERR case");
        else
            DEBUG_LOG(Error, "STATE_CHECK_RESPONSE:  unknown case");
        m_PendingAnswers.pop_front();
        SetState(STATE_PASS);
        return piece;
    }

    char directory[260] = {};
    m_pFunc->GetTempDirectory(directory, sizeof(directory));
    directory[sizeof(directory) - 1] = '\0';
    if (m_MailMessage.Prepare(directory, m_Configuration.LimitSize, m_pFunc, m_nProtocolId) != 0) {
        // The client has the positive status line but will not get the
        // message: both connections go, the message stays on the server.
        DropConnection();
        *pStop = true;
        return piece;
    }
    SetState(STATE_STORE_MAIL);
    DEBUG_LOG(Trace, "STATE_CHECK_RESPONSE:  change state to STATE_STORE_MAIL.");
    m_BodyScanner.Reset();
    StartKeepAliveClient();
    return piece;
}

int CPop3Session::StoreMail(const char* data, int length, bool* pStop)
{
    bool bOverLimitSize = false;
    int consumed = length;
    bool writeFailed = false;
    // Kept in step with the store, for the case that the rest of the
    // message has to come straight through.
    m_BodyScanner.Feed(data, length);
    if (!m_MailMessage.WriteToFile(data, length, bOverLimitSize, &consumed, &writeFailed)) return length;

    DEBUG_LOG(Trace, "\t\t\t WriteToFile() end.");
    SetState(STATE_KEEP_ALIVE);
    if (writeFailed) {
        // Never deliver a message that is not whole as if it were.
        DropConnection();
        *pStop = true;
        return consumed;
    }
    // NOOP answers must not mix with answers still due to the client.
    const bool serverMayBeIdle = m_PendingAnswers.size() == 1 && consumed == length;
    ScanAndDeliver(bOverLimitSize, serverMayBeIdle);
    if (bOverLimitSize) {
        m_bRawRetrieveBody = true;
    } else {
        m_PendingAnswers.pop_front();
    }
    if (!m_PendingAnswers.empty() && m_PendingAnswers.front() == Answer::Retrieve && !m_bRawRetrieveBody)
        SetState(STATE_CHECK_RESPONSE);
    return consumed;
}

int CPop3Session::PassRawBody(const char* data, int length)
{
    const int end = m_BodyScanner.Feed(data, length);
    const int used = end < 0 ? length : end;
    ForwardToClient(data, used);
    if (end >= 0) {
        m_bRawRetrieveBody = false;
        m_PendingAnswers.pop_front();
    }
    return used;
}

int CPop3Session::DropNoopAnswers(const char* data, int length)
{
    int offset = 0;
    while (offset < length && m_nNoopLinesToDrop > 0) {
        const void* lf = std::memchr(data + offset, '\n', static_cast<std::size_t>(length - offset));
        if (!lf) return length;
        offset = static_cast<int>(static_cast<const char*>(lf) - data) + 1;
        --m_nNoopLinesToDrop;
    }
    return offset;
}

void CPop3Session::ForwardToClient(const char* data, int length)
{
    if (m_Configuration.SendDelay) platform::SleepMs(m_Configuration.SendDelay);
    SendToClient(data, length);
}

// ---------------------------------------------------------------------------
// Scan and delivery

void CPop3Session::ScanAndDeliver(bool bOverLimitSize, bool serverMayBeIdle)
{
    if (bOverLimitSize) {
        DEBUG_LOG(Trace, "\t\t\t bOverLimitSize is true");
    } else {
        DEBUG_LOG(Trace, "\t\t bOverLimitSize is false.");
        if (serverMayBeIdle) StartKeepAliveServer();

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

    DEBUG_LOG(Trace, "\t STOP keep alive for CLIENT: m_hStopKeepAliveClient: 0x%08x",
              HandleAsHex(m_hStopKeepAliveClient));
    DEBUG_LOG(Trace, "\t STOP keep alive for CLIENT: m_hKeepAliveClientThread: %ld",
              HandleAsLong(m_hKeepAliveClientThread));
    CloseKeepAliveClient();

    DeliverFile();
    m_MailMessage.Clear();

    if (!bOverLimitSize) {
        DEBUG_LOG(Trace, "\t STOP keep alive for SERVER: m_hKeepAliveServerThread: %ld",
                  HandleAsLong(m_hKeepAliveServerThread));
        CloseKeepAliveServer();
        if (m_Configuration.SendDelay) platform::SleepMs(m_Configuration.SendDelay);
        SendToClient(".\r\n", 3);
        DEBUG_LOG(Trace, "\t\t SendToLocal(): .CRLF termination");
    }
    SetState(STATE_PASS);
}

// Each read of the file is sent after a pause of SendDelay. Without a pause
// the reads are gathered into sends of up to the server buffer's size, which
// the client cannot tell apart on the stream.
void CPop3Session::DeliverFile()
{
    char single[kBufferSize];
    if (m_Configuration.SendDelay == 0 && !m_pDeliveryBuffer)
        m_pDeliveryBuffer.reset(new (std::nothrow) char[kServerBufferSize]);
    char* batch = m_Configuration.SendDelay == 0 ? m_pDeliveryBuffer.get() : nullptr;
    char* const out = batch ? batch : single;
    const int capacity = batch ? kServerBufferSize : kBufferSize;
    int pending = 0;
    int failures = 0;
    bool endOfFile = false;
    while (!endOfFile) {
        if (m_Configuration.SendDelay) platform::SleepMs(m_Configuration.SendDelay);
        std::memset(out + pending, 0, kBufferSize);
        const int read = m_MailMessage.ReadFromFile(out + pending, kBufferSize, endOfFile);
        if (read >= 0) {
            pending += read;
            if (!batch || endOfFile || capacity - pending < kBufferSize) {
                SendToClient(out, pending);
                pending = 0;
            }
            failures = 0;
            continue;
        }
        if (failures > 1000) {
            DEBUG_LOG(Error, "ReadFromFile failed and exceed retry times.");
            break;
        }
        ++failures;
    }
    if (pending > 0) SendToClient(out, pending);
}

void CPop3Session::EndHold()
{
    CloseKeepAliveClient();
    CloseKeepAliveServer();
    m_MailMessage.Clear();
    SetState(STATE_PASS);
}

void CPop3Session::DropConnection()
{
    EndHold();
    Disconnect();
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
    platform::Handle CPop3Session::*stopEvent;
    platform::Handle CPop3Session::*thread;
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
    m_nNoopsSent = 0;
    m_nNoopLinesRead = 0;
    StartKeepAlive(kServerWorker);
}

void CPop3Session::StartKeepAlive(const KeepAliveWorker& worker)
{
    // An interval of 0 means no keep-alive at all.
    if (m_Configuration.IntervalLength == 0) return;
    platform::Handle& stopEvent = this->*worker.stopEvent;
    platform::Handle& thread = this->*worker.thread;
    DEBUG_LOG(Trace, worker.startText, HandleAsLong(thread));
    if (thread) {
        DEBUG_LOG(Error, worker.existsText, HandleAsHex(thread));
        return;
    }
    stopEvent = platform::NewManualEvent();
    if (!stopEvent) {
        DEBUG_LOG(Error, "Failed to create event (error=%lu)", platform::LastErrorCode());
        return;
    }
    thread = platform::StartThread(worker.entry, this);
    DEBUG_LOG(Trace, worker.threadText, HandleAsLong(thread));
    if (!thread) {
        DEBUG_LOG(Error, "%s", worker.failedText);
        platform::ReleaseHandle(stopEvent);
        stopEvent = nullptr;
    }
}

void CPop3Session::DoKeepAliveClient()
{
    DEBUG_LOG(Trace, "CPop3Session::DoKeepAliveClient() in.  m_hStopKeepAliveClient: 0x%08x, IntervalLength: %ld",
              HandleAsHex(m_hStopKeepAliveClient), static_cast<long>(m_Configuration.IntervalLength));
    static const char kComments[] = "Comments:  \r\n";
    while (platform::WaitHandle(m_hStopKeepAliveClient, m_Configuration.IntervalLength) ==
           platform::WaitResult::TimedOut) {
        m_pSockets->SendToLocal(kComments, static_cast<int>(sizeof(kComments) - 1));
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
    while (platform::WaitHandle(m_hStopKeepAliveServer, m_Configuration.IntervalLength) ==
           platform::WaitResult::TimedOut) {
        DEBUG_LOG(Trace, "\t\t\t\t\t\t m_pSockets->SendToRemote( NOOP ).  m_hStopKeepAliveServer: 0x%08x",
                  HandleAsHex(m_hStopKeepAliveServer));
        if (m_Configuration.SendDelay) platform::SleepMs(m_Configuration.SendDelay);
        bool sent = false;
        const int result = m_pSockets->SendAndReceive(CProxySockets::REMOTE, "NOOP\r\n", 6, buffer, kBufferSize,
                                                      static_cast<int>(m_Configuration.IntervalLength), &sent);
        if (sent) ++m_nNoopsSent;
        if (result > 0) {
            int lines = 0;
            for (int i = 0; i < result; ++i) lines += buffer[i] == '\n';
            m_nNoopLinesRead += lines;
        }
        if (result <= 0) {
            DEBUG_LOG(Error, "SendAndReceive() failed : %d", result);
            break;
        }
    }
    DEBUG_LOG(Trace, "DoKeepAliveServer() Finishing...m_hStopKeepAliveServer: 0x%08x", HandleAsHex(m_hStopKeepAliveServer));
    DEBUG_LOG(Trace, "DoKeepAliveServer out.");
}

void CPop3Session::CloseKeepAliveClient()
{
    CloseKeepAlive(kClientWorker);
}

void CPop3Session::CloseKeepAliveServer()
{
    if (!CloseKeepAlive(kServerWorker)) return;
    // Answers to NOOPs the worker did not read are still on their way;
    // they must never reach the client.
    const int unanswered = m_nNoopsSent - m_nNoopLinesRead;
    if (unanswered > 0) m_nNoopLinesToDrop += unanswered;
    m_nNoopsSent = 0;
    m_nNoopLinesRead = 0;
}

bool CPop3Session::CloseKeepAlive(const KeepAliveWorker& worker)
{
    platform::Handle& stopEvent = this->*worker.stopEvent;
    platform::Handle& thread = this->*worker.thread;
    DEBUG_LOG(Trace, "%s", worker.closeInText);
    const bool running = thread != nullptr;
    if (running) {
        DEBUG_LOG(Trace, worker.pulseText, HandleAsHex(stopEvent));
        platform::SignalEvent(stopEvent);
        DEBUG_LOG(Trace, worker.checkText, HandleAsLong(thread));
        if (platform::WaitHandle(thread, platform::kInfinite) == platform::WaitResult::Signaled)
            DEBUG_LOG(Trace, "\t WAIT_OBJECT_0");
        else
            DEBUG_LOG(Trace, "\t WAIT_FAILED: GetLastError: %ld", static_cast<long>(platform::LastErrorCode()));
        platform::ReleaseHandle(thread);
        thread = nullptr;
        if (!platform::ReleaseHandle(stopEvent))
            DEBUG_LOG(Error, "\t fail to call CloseHandle(): %ld", static_cast<long>(platform::LastErrorCode()));
        stopEvent = nullptr;
    }
    DEBUG_LOG(Trace, "%s", worker.closeOutText);
    return running;
}
