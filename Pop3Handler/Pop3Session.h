// The session the module runs for every POP3 connection: relays the
// dialogue, holds each message retrieved with RETR (or its head, with TOP)
// until it is complete, has the host scan it and delivers it, keeping both
// peers awake meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

#include "Pop3Handler/AnswerTracker.h"
#include "lib/ByteQueue.h"
#include "lib/DeferredStart.h"
#include "lib/DotStream.h"
#include "lib/HostInterface.h"
#include "lib/MailMessage.h"
#include "lib/ProxySession.h"
#include "platform/MemoryBlock.h"
#include "platform/Threads.h"

class CPop3Session : public CProxySession {
public:
    // Where the session stands in the server's stream. Changed only through
    // SetState, which logs every change.
    enum State {
        STATE_PASS = 0,            // at or in the status line of an answer that passes
        STATE_CHECK_RESPONSE = 1,  // in the status line of a RETR or TOP answer
        STATE_STORE_MAIL = 2,      // the message is being held
        STATE_KEEP_ALIVE = 3,      // the message is scanned and delivered
        STATE_PASS_BODY = 4,       // in the lines of a listing that passes
        STATE_PASS_OVER_LIMIT = 5, // the rest of a message over the limit passes as it is
        // Both connections were dropped: the session lost step, or could not
        // hold or deliver a message whole.
        STATE_DROPPED = 7,
    };

    CPop3Session();
    void OnLocal() override;
    void OnRemote() override;
    ~CPop3Session() override;
    bool readConfiguration() override;
    // Also ends the keep-alive workers' waits at once.
    void Disconnect() override;

    State GetState() const { return m_nState; }

    // The relay asks these each pass.
    bool WantsToRead(int side) override;
    bool HasOutput(int side) override;
    void OnRoom(int side) override;
    bool HoldsBytesFor(int side) override;
    bool OnPass(int* waitMs) override;
    // How long delivery waits for a held file that cannot be opened (a
    // scanner may still hold it).
    static constexpr unsigned kUnreadableFileGraceMs = 2000;
    static constexpr unsigned kUnreadableFilePauseMs = 50;
    // Between tries to join a worker whose wait failed.
    static constexpr unsigned kJoinRetryMs = 10;

protected:
    void OnRelayEnded() override;

    // The bytes each peer sent, as received; tests drive these directly.
    void ProcessClientData(const char* data, int length);
    void ProcessServerData(const char* data, int length);
    // Where the next piece from the server is received while a message is
    // held: the store's block, so that the session needs none of its own.
    // Null in every other state.
    char* HeldReceiveRoom(int* room);
    // Bytes waiting for the side in the relay's queue; 0 without a relay.
    virtual std::size_t QueuedFor(int side) const;
    // The client has ended its stream (a half-close, or it has gone).
    virtual bool ClientEnded() const;
    // A QUIT of the client waits for the messages before it.
    bool QuitWaiting() const { return !m_ClientBacklog.Empty(); }
    // Every byte for a peer goes through these: false when it did not go
    // out whole, and the caller then drops the connection.
    virtual bool SendToClient(const char* data, int length);
    virtual bool SendToServer(const char* data, int length);

private:
    static constexpr int kBufferSize = 4096;
    static constexpr int kReceivesPerPass = 8;
    // Paced delivery reads 3072 bytes at a time; unpaced, 256 KiB, the
    // room the stuffing of such a block can take at most.
    static constexpr int kPacedDeliverySize = 4608;
    static constexpr int kDeliveryReadSize = 256 * 1024;
    static constexpr int kDeliverySize = kDeliveryReadSize / 2 * 3 + 2;
    static constexpr std::size_t kLeastDeliverySize = 4096;

    void SetState(State state);
    static void FitBulkBlock(platform::MemoryBlock* block, bool streaming, bool drained);
    const RelayDeadlines& Deadlines() const;
    // The pause before a send to a peer; false when a disconnect cut it short.
    bool PauseBeforeSend();
    bool PauseFor(unsigned milliseconds);

    // Server stream, one step each: the bytes of data it used.
    int PassStatusLine(const char* data, int length);
    int CheckResponse(const char* data, int length);
    int StoreMail(const char* data, int length);
    // What follows a held message waits in m_ServerBacklog until the
    // message has been delivered; the receive blocks go back meanwhile.
    bool KeepRest(const char* data, int length);
    void EndOfHold();
    void ResumeServerBacklog();
    int PassBody(const char* data, int length);
    enum class ListVerdict { Undecided, Line, StatusLine, Omitted };
    ListVerdict FeedListHead(char c);
    int PassListing(const char* data, int length);

    // Bytes of the current server chunk that pass go out together: the
    // pieces of one chunk are gathered while they follow each other.
    bool Forward(const char* data, int length);
    bool FlushForward();
    bool ForwardToClient(const char* data, int length);
    // Scans, then starts the delivery, which the relay drives as the client
    // takes it; false when the connection was dropped.
    bool ScanAndDeliver(bool bOverLimitSize, bool bServerIdle);
    void Scan();
    std::size_t DeliveryBlockSize() const;
    // One block of the file to the client; the end of the file ends the
    // delivery.
    void DeliverBlock();
    bool FinishDelivery();
    bool ServerWorkerAlive() const;

    // Client side: commands go to the server as they come, but a QUIT
    // waits, with all that follows it, while a message retrieved before it
    // has not reached the client whole, and an STLS never goes: the gate
    // that looks at each line's first bytes tells both.
    enum class QuitVerdict { Undecided, NotQuit, Quit, StartTls };
    // Answers the STLS lines of the client whose turn has come.
    void AnswerRefusals();
    QuitVerdict FeedQuitGate(char c);
    void ResetQuitGate();
    bool RetrievalsOutstanding() const;
    void ReleaseWaitingQuit();
    bool ForwardClientBytes(const char* data, int length);
    bool KeepClientBytes(const char* head, int headLength, const char* data, int length);
    // On the server worker: consumes what answers the module's NOOPs;
    // false when the server sent anything else.
    bool ConsumeNoopAnswers(const char* data, int length);
    void EndHold();
    void DropConnection(const char* reason);

    struct KeepAliveWorker;
    static const KeepAliveWorker kClientWorker;
    static const KeepAliveWorker kServerWorker;
    void StartKeepAlive(const KeepAliveWorker& worker);
    void CloseKeepAlive(const KeepAliveWorker& worker);

    void StartKeepAliveClient();
    void StartKeepAliveServer();
    void CloseKeepAliveClient();
    void CloseKeepAliveServer();
    void DoKeepAliveClient();
    void DoKeepAliveServer();
    static unsigned KeepAliveClientEntry(void* session);
    static unsigned KeepAliveServerEntry(void* session);

    State m_nState = STATE_PASS;
    CMailMessage m_MailMessage;
    Pop3Configuration m_Configuration = {};
    platform::ScopedHandle m_hStopKeepAliveClient;
    platform::ScopedHandle m_hStopKeepAliveServer;
    platform::ScopedHandle m_hKeepAliveClientThread;
    platform::ScopedHandle m_hKeepAliveServerThread;
    // A worker's thread starts only when its first interval has passed.
    CDeferredStart m_KeepAliveClientStart;
    CDeferredStart m_KeepAliveServerStart;
    // Guards the stop events against a disconnect from another thread,
    // which signals them.
    CQnCriticalSection m_WorkerLock;

    // The answers the server owes and the status line being read. While
    // the server worker runs, it alone touches both; the relay thread
    // does again once it has joined the worker.
    CAnswerTracker m_Tracker;
    CStatusLine m_StatusLine;
    // The end of a listing that passes, or of the rest of a message over
    // the limit.
    CDotDecoder m_BodyDecoder;
    // Set by a worker that could not keep its peer in step.
    std::atomic<bool> m_bServerOutOfStep{false};
    // The hold that ended ran over the limit.
    bool m_bHoldOverLimit = false;

    const char* m_pForwardStart = nullptr;
    int m_iForwardLength = 0;

    // The system's, so that it leaves the process when given back.
    platform::MemoryBlock m_ServerBlock;

    // The client's bulk block, while it pipelines.
    platform::MemoryBlock m_ClientBlock;
    // What the server sent after a held message, until it is delivered.
    CByteQueue m_ServerBacklog;
    // A QUIT and what the client sent after it, while it must wait.
    CByteQueue m_ClientBacklog;
    // The line the client is writing: the first bytes of one that may be
    // a QUIT, kept back until they tell; those from an earlier receive are
    // in m_szGateHead.
    static constexpr int kGateHeadSize = 16;
    char m_szGateHead[kGateHeadSize] = {};
    int m_iGateHead = 0;
    int m_iGateSeen = 0;
    // Letters of the line's keyword seen so far, and which of QUIT and
    // STLS they may still spell.
    int m_iGateKeyword = 0;
    bool m_bGateMayQuit = true;
    bool m_bGateMayStls = true;
    bool m_bGateLineDecided = false;
    // The rest of an STLS line, which never goes to the server.
    bool m_bGateSwallowing = false;

    // The listing passing: the head of its current line (-1: inside a
    // line), and how much of it came in a piece before.
    char m_szListHead[4] = {};
    int m_iListHeadSeen = 0;
    int m_iListHeadKept = 0;
    bool m_bListAfterCR = false; // inside a listing line, right after a CR
    // A capability listing, and whether its current line is being left out.
    bool m_bCapabilityBody = false;
    bool m_bListOmitting = false;

    // The delivery in progress: the block it reads into and how it goes.
    bool m_bDelivering = false;
    bool m_bDeliverOverLimit = false;
    platform::MemoryBlock m_DeliveryBlock;
    std::uint64_t m_nDeliveryFirstFailure = 0;
    // Set while the server owes answers to NOOPs of the module after a scan.
    std::uint64_t m_nNoopAnswersDueMs = 0;
};
