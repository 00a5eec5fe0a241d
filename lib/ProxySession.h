// One proxied connection. By itself it relays everything unchanged (the
// pass-through session); the POP3 session derives from it.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/ConnectionRecord.h"
#include "lib/HostInterface.h"
#include "lib/ProxySockets.h"
#include "lib/RareSync.h"

class CProxySession : public CProxySockets::IProxySocketsListener {
public:
    CProxySession();
    void OnLocal() override;
    void OnRemote() override;
    virtual ~CProxySession();
    CProxySession(const CProxySession&) = delete;
    CProxySession& operator=(const CProxySession&) = delete;

    // Both relay the whole connection on the calling thread: 0 when the
    // relay ran and ended, kErrorOutOfMemory, or kErrorServerSocket. The
    // sockets given are the session's from here on, whatever the result.
    virtual int Create(SOCKET clientSocket, SOCKET serverSocket);
    virtual int Create(SOCKET clientSocket, const sockaddr* serverAddress, int addressLength);
    // Safe from any thread and any number of times.
    virtual void Disconnect();
    virtual bool readConfiguration();

    // False also when no memory was left for the copy of the record.
    bool Initialize(HostFunctionTable* pFunc, const ProxyConnectionInfo* info, bool passThrough);
    bool createScanContext(HostFunctionTable* pFunc);
    void releaseScanContext();

protected:
    // Called on the relay thread when the relay has ended, while the
    // sockets are still open; a derived session stops its helpers here.
    virtual void OnRelayEnded() {}

    std::unique_ptr<CProxySockets> m_pSockets;
    void* m_pScanContext = nullptr;
    HostFunctionTable* m_pFunc = nullptr;
    std::int32_t m_nProtocolId = 0;
    CConnectionRecord m_ConnectionInfo;
    bool m_bDisconnected = false;

private:
    // Makes the pair or fails with kErrorOutOfMemory, after closing the
    // sockets given; *pStopped when a disconnect came first, so that Create
    // ends without connecting.
    int MakeSockets(SOCKET clientSocket, SOCKET serverSocket, bool* pStopped);
    int RelayUntilEnd();
    // From here on a Disconnect closes the sockets itself.
    void EndRelaying();

    // Guards the pair pointer and the flags below against Disconnect from
    // another thread.
    CQnCriticalSection m_StateLock;
    bool m_bRelaying = false;
    bool m_bDisconnectRequested = false;
};
