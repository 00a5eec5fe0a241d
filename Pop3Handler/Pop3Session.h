// The session the module runs for every POP3 connection: relays the
// dialogue, holds each message retrieved with RETR until it is complete,
// has the host scan it and delivers it, keeping both peers awake meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "Pop3Handler/LineParser.h"
#include "lib/HostInterface.h"
#include "lib/MailMessage.h"
#include "lib/ProxySession.h"
#include "platform/Threads.h"

// Commands outside the classic table whose answers the session must follow.
class CPop3Extension : public CLineParser {
public:
    enum { CAPA = 1, STLS = 2 };
    ~CPop3Extension() override;
    int GetKeywordTable(const KeywordEntry*& pTable) const override;
};

// Finds the end of a multi-line answer (a line of one dot) in a byte stream
// cut anywhere, one byte of state at a time.
class CTerminationScanner {
public:
    // Offset just past the termination line, or -1 when data holds none.
    int Feed(const char* data, int length);
    void Reset() { m_State = LineStart; }

private:
    // Byte by byte from the current state; as Feed.
    int Step(const char* data, int length);

    enum State { LineStart, Dot, DotCR, Other, OtherCR };
    State m_State = LineStart;
};

class CPop3Session : public CProxySession {
public:
    enum State {
        STATE_PASS = 0,
        STATE_CHECK_RESPONSE = 1,
        STATE_STORE_MAIL = 2,
        STATE_KEEP_ALIVE = 3,
        // Both connections were dropped: the session lost step or could not
        // hold or deliver a message whole.
        STATE_DROPPED = 8,
    };

    CPop3Session();
    void OnLocal() override;
    void OnRemote() override;
    ~CPop3Session() override;
    bool readConfiguration() override;

    State GetState() const { return m_nState; }

protected:
    void OnRelayEnded() override;

    // The bytes each peer sent, as received; tests drive these directly.
    void ProcessClientData(const char* data, int length);
    void ProcessServerData(const char* data, int length);
    // Every byte for a peer goes through these: false when it did not go
    // out whole, and the caller then drops the connection.
    virtual bool SendToClient(const char* data, int length);
    virtual bool SendToServer(const char* data, int length);

private:
    // What the server's answer to a forwarded command looks like.
    enum class Answer : std::uint8_t {
        Line,      // one status line
        MultiLine, // a status line and, when positive, lines up to a lone dot
        Retrieve,  // RETR: held, scanned and delivered
        StartTls,  // STLS: when positive, the rest is TLS and relayed as is
    };
    // Where the session stands in the answer at the head of the queue.
    enum class Phase : std::uint8_t { StatusLine, Body };

    static constexpr int kBufferSize = 4096;
    static constexpr int kServerBufferSize = 64 * 1024;

    void SetState(State state);
    void ClassifyCommands(const char* data, int length);
    void QueueAnswerTo(int commandId, int extensionId);
    int PassAnswers(const char* data, int length);
    int CheckResponse(const char* data, int length, bool* pStop);
    int StoreMail(const char* data, int length, bool* pStop);
    int PassRawBody(const char* data, int length);
    int DropNoopAnswers(const char* data, int length);
    void ForwardToClient(const char* data, int length);
    void ScanAndDeliver(bool bOverLimitSize, bool serverMayBeIdle);
    void DeliverFile();
    void EndHold();
    void DropConnection();

    struct KeepAliveWorker;
    static const KeepAliveWorker kClientWorker;
    static const KeepAliveWorker kServerWorker;
    void StartKeepAlive(const KeepAliveWorker& worker);
    // True when a worker was running.
    bool CloseKeepAlive(const KeepAliveWorker& worker);

    void StartKeepAliveClient();
    void StartKeepAliveServer();
    void CloseKeepAliveClient();
    void CloseKeepAliveServer();
    void DoKeepAliveClient();
    void DoKeepAliveServer();
    static unsigned KeepAliveClientEntry(void* session);
    static unsigned KeepAliveServerEntry(void* session);

    CPop3Command m_CommandParser;
    CPop3Response m_ResponseParser;
    State m_nState = STATE_PASS;
    CMailMessage m_MailMessage;
    Pop3Configuration m_Configuration = {};
    platform::Handle m_hStopKeepAliveClient = nullptr;
    platform::Handle m_hStopKeepAliveServer = nullptr;
    platform::Handle m_hKeepAliveClientThread = nullptr;
    platform::Handle m_hKeepAliveServerThread = nullptr;

    // Following the dialogue when the client pipelines.
    CPop3Extension m_ExtensionParser;
    std::deque<Answer> m_PendingAnswers;
    bool m_bClientLineEndsInCR = false;
    Phase m_Phase = Phase::StatusLine;
    CTerminationScanner m_BodyScanner;
    // The server sent a line nobody asked for and it has not ended yet.
    bool m_bUnsolicitedLineOpen = false;
    // After a positive answer to STLS nothing is parsed any more.
    bool m_bTlsStarted = false;
    // The over-limit rest of a retrieved message comes straight through.
    bool m_bRawRetrieveBody = false;

    // Keep-alive NOOP accounting: the worker counts what it sent and the
    // answer lines it read; the rest is dropped from the server stream.
    std::atomic<int> m_nNoopsSent{0};
    std::atomic<int> m_nNoopLinesRead{0};
    int m_nNoopLinesToDrop = 0;

    // Server data is received into this, and delivery gathered in that,
    // when they could be had.
    std::unique_ptr<char[]> m_pServerBuffer;
    std::unique_ptr<char[]> m_pDeliveryBuffer;
};
