// The two stream sockets of one intercepted connection and the relay loop
// that tells the session which side has data.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/RareSync.h"
#include "platform/Sockets.h"

class CProxySockets {
public:
    enum Side { LOCAL = 0, REMOTE = 1 };

    class IProxySocketsListener {
    public:
        virtual void OnLocal() = 0;
        virtual void OnRemote() = 0;

    protected:
        ~IProxySocketsListener() = default;
    };

    explicit CProxySockets(SOCKET localSocket);
    CProxySockets(SOCKET localSocket, SOCKET remoteSocket);
    // Does not close the sockets: the owner does that first.
    virtual ~CProxySockets();
    CProxySockets(const CProxySockets&) = delete;
    CProxySockets& operator=(const CProxySockets&) = delete;

    void SetListener(IProxySocketsListener* pListener) { m_pListener = pListener; }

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
    // The one checked send: length when every byte went out, otherwise -1
    // (an error, the peer gone, or a stop requested while the peer did not
    // read). Its waits for room include the pair's wake.
    int Send(int index, const char* data, int length);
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
    // How long a send waits for room before it tries again, so that a reset
    // that the wait does not report still ends it.
    static constexpr int kSendRetryMs = 5000;
    static constexpr int kConnectFailed = -11;

private:
    void ShutdownOnce(int index);
    // The longest single wait: all of it with a wake, a slice without.
    long WaitSlice(long milliseconds) const;

    SOCKET m_Sockets[2];
    IProxySocketsListener* m_pListener = nullptr;
    // Held around the relay's wait and a whole keep-alive exchange.
    CQnCriticalSection m_Lock;
    // Guards the socket table against a concurrent stop and close.
    CQnCriticalSection m_HandleLock;
    bool m_bShutDown[2] = {false, false};
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bPeerClosed[2] = {{false}, {false}};
    // Receives on each side during the current dispatch, so that a side that
    // the listener did not read is still checked for a closed peer.
    std::atomic<int> m_nReceived[2] = {{0}, {0}};
    platform::SocketWake m_Wake;
};
