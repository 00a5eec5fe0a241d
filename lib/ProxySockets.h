// The two stream sockets of one intercepted connection and the relay loop
// that tells the session which side has data.
//
// Each direction has one queue, owned here: a send takes what the peer
// accepts now and the rest waits in the queue of that side. The relay
// never blocks in a send. While a queue holds kQueueLimit bytes or more,
// the side that feeds it is not read, and the other direction goes on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/ByteQueue.h"
#include "lib/RareSync.h"
#include "lib/RelayDeadlines.h"
#include "platform/Sockets.h"

class CProxySockets {
public:
    enum Side { LOCAL = 0, REMOTE = 1 };

    class IProxySocketsListener {
    public:
        virtual void OnLocal() = 0;
        virtual void OnRemote() = 0;
        // Whether the relay may read the side now; it also reads a side
        // only while the queue that side feeds has room.
        virtual bool WantsToRead(int /*side*/) { return true; }
        // Bytes of the listener's own for the side (a delivery from a file):
        // OnRoom is called while the side's queue has room for them.
        virtual bool HasOutput(int /*side*/) { return false; }
        virtual void OnRoom(int /*side*/) {}
        // Bytes the listener keeps back for the side: its end of stream
        // waits for them.
        virtual bool HoldsBytesFor(int /*side*/) { return false; }
        // Once every pass, before the wait: the listener's own deadlines and
        // held bytes. *waitMs, when the listener lowers it, bounds the wait.
        // False ends the relay (the listener has said why).
        virtual bool OnPass(int* /*waitMs*/) { return true; }

    protected:
        ~IProxySocketsListener() = default;
    };

    explicit CProxySockets(SOCKET localSocket);
    CProxySockets(SOCKET localSocket, SOCKET remoteSocket);
    // Closes the sockets it still holds.
    virtual ~CProxySockets();
    CProxySockets(const CProxySockets&) = delete;
    CProxySockets& operator=(const CProxySockets&) = delete;

    void SetListener(IProxySocketsListener* pListener) { m_pListener = pListener; }
    const RelayDeadlines& Deadlines() const { return m_Deadlines; }

    SOCKET CreateRemoteSocket(const sockaddr* address);
    int ConnectRemote(SOCKET remoteSocket, const sockaddr* address, int length);

    int Run();
    int SelectAndDispatch();

    int ReceiveFromLocal(char* buffer, int size) { return Receive(LOCAL, buffer, size); }
    int ReceiveFromRemote(char* buffer, int size) { return Receive(REMOTE, buffer, size); }
    int SendToLocal(const char* data, int length) { return Send(LOCAL, data, length); }
    int SendToRemote(const char* data, int length) { return Send(REMOTE, data, length); }

    // One recv: bytes read, or 0 when the side is closed or has nothing
    // right now (the sockets are non-blocking). The recv itself tells a
    // closed peer (an orderly close or a failed connection), which
    // PeerClosed then reports; no FIONREAD is asked first.
    int Receive(int index, char* buffer, int size);
    // True once a receive on the side found the peer gone.
    bool PeerClosed(int index) const { return m_bPeerClosed[index].load(std::memory_order_acquire); }
    // The one checked send, safe from any thread: what the peer does not
    // take now waits in the side's queue, behind what waits there already.
    // length once the bytes are sent or queued; -1 when the connection
    // failed, a stop was requested, or no memory was left for the queue.
    // It never waits.
    int Send(int index, const char* data, int length);
    // Bytes waiting in the side's queue.
    std::size_t Queued(int index) const { return m_nQueued[index].load(std::memory_order_acquire); }
    // Sends what waits for the side and waits for room until the queue is
    // empty: 1 once it is, 0 when timeoutMs passed first, -1 on failure or
    // a stop.
    int Flush(int index, int timeoutMs);
    // Whether the side has taken no byte for peerStallMs while bytes
    // waited for it.
    bool Stalled(int index) const;
    bool IsClosed(int index);
    // Waits up to timeoutMs, the wake included: 1 readable (a closed peer
    // reads as readable), 0 timed out, -1 error or stop requested.
    int WaitReadable(int index, int timeoutMs);
    // A pause of the given length that a stop cuts short; false when a
    // stop was requested.
    bool Pause(unsigned milliseconds);

    int ReceiveWithTimeOut(int direction, char* buffer, int size, int timeoutMs);
    // *pSent, when given, tells whether the request went out whole.
    int SendAndReceive(int direction, const char* data, int length, char* buffer, int size, int timeoutMs,
                       bool* pSent = nullptr);

    // Close only once no other thread can use the sockets any more (the
    // session makes sure of that); each socket is shut down and closed once.
    void CloseSocket(int index);
    void CloseSockets();
    // Shuts down and closes a socket that no pair holds, as a pair would.
    static void CloseGiven(SOCKET s);

    // Asks a connect, relay, send or wait in progress to end at once; safe
    // from any thread. Every wait of the pair includes its wake, which this
    // signals. The sockets are shut down, not closed, so the relay thread
    // never uses a handle that the system may already have given to
    // somebody else.
    void RequestStop();
    bool StopRequested() const { return m_bStopRequested.load(std::memory_order_acquire); }

    // Only when the system gave the pair no wake: how long one wait may
    // last before it looks at a stop request.
    static constexpr int kSliceMs = 50;
    static constexpr int kSelectTimeoutMs = 5000;
    static constexpr int kConnectFailed = -11;
    // A queue that holds this much stops the reading of the side that feeds it.
    static constexpr std::size_t kQueueLimit = 256 * 1024;

private:
    void ShutdownOnce(int index);
    // The longest single wait: all of it with a wake, a slice without.
    long WaitSlice(long milliseconds) const;
    // Sends data until the peer takes no more: *pSent tells how much went;
    // false when the connection failed. Under the side's queue lock.
    bool SendUntilFull(int index, const char* data, std::size_t length, std::size_t* pSent);
    // Sends what the side's queue holds until the peer takes no more;
    // false when the connection failed. Under the side's queue lock.
    bool FlushQueue(int index);
    bool FlushQueues();
    // The client's end of stream reaches the server once nothing more is
    // on its way there.
    void ForwardEndOfStream();
    // How long the pass may wait: the rest of the select time-out, or less
    // for a deadline.
    long NextWaitMs(long left);
    bool CheckStalls();
    // The listener's own output, while the client's queue has room.
    void ServeOutput();
    // Whether a side that was found readable has gone, after the listener
    // had its turn.
    bool FoundClosed(int index, bool closedBefore, bool stoppedBefore);
    // Whether the side is read in this pass: its peer, the queue it feeds
    // and the listener allow it.
    bool MayRead(int index);

    SOCKET m_Sockets[2];
    IProxySocketsListener* m_pListener = nullptr;
    RelayDeadlines m_Deadlines;
    // Held around the relay's wait and a keep-alive exchange's wait for
    // its answer.
    CQnCriticalSection m_Lock;
    // Guards the socket table against a concurrent stop and close.
    CQnCriticalSection m_HandleLock;
    // One per direction: its queue, and when its peer last took a byte.
    CQnCriticalSection m_QueueLock[2];
    CByteQueue m_Queue[2];
    std::atomic<std::size_t> m_nQueued[2] = {{0}, {0}};
    std::atomic<std::uint64_t> m_nLastTakenMs[2] = {{0}, {0}};
    std::atomic<bool> m_bSendFailed[2] = {{false}, {false}};
    bool m_bShutDown[2] = {false, false};
    // The server worker receives too, so these are shared.
    std::atomic<bool> m_bEndForwarded{false};
    // When the server last sent a byte, or the client's end reached it.
    std::atomic<std::uint64_t> m_nServerHeardMs{0};
    bool m_bLocalEndLogged = false;
    // The relay's last wait ran its whole time without a byte.
    bool m_bIdle = false;
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bPeerClosed[2] = {{false}, {false}};
    // Receives on each side during the current dispatch, so that a side that
    // the listener did not read is still checked for a closed peer.
    std::atomic<int> m_nReceived[2] = {{0}, {0}};
    // Through the sockets: a stop ends the pair's use of them anyway, and a
    // session so holds no descriptor beyond its two sockets.
    platform::SocketWake m_Wake{platform::SocketWake::Kind::ThroughSockets};
};
