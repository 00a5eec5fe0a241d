#include "lib/ProxySession.h"

#include <new>

#include "Common/srclib/DebugLog.h"

CProxySession::CProxySession() = default;

CProxySession::~CProxySession()
{
    // The pair's own destructor leaves its sockets open, so they are closed here; ones already
    // closed are skipped.
    if (m_pSockets) m_pSockets->CloseSockets();
    releaseScanContext();
}

bool CProxySession::Initialize(HostFunctionTable* pFunc, const ProxyConnectionInfo* info, bool passThrough)
{
    if (!m_ConnectionInfo.Keep(*info)) return false;
    if (passThrough) {
        m_pFunc = pFunc;
        return true;
    }
    return createScanContext(pFunc);
}

bool CProxySession::createScanContext(HostFunctionTable* pFunc)
{
    m_pFunc = pFunc;
    m_pScanContext = m_pFunc->CreateScanContext(m_nProtocolId);
    if (m_pScanContext) return readConfiguration();
    DEBUG_LOG(Trace, "createScanContext() fails");
    return false;
}

void CProxySession::releaseScanContext()
{
    if (m_pScanContext) m_pFunc->ReleaseScanContext(m_pScanContext);
    m_pScanContext = nullptr;
}

bool CProxySession::readConfiguration()
{
    return true;
}

int CProxySession::MakeSockets(SOCKET clientSocket, SOCKET serverSocket, bool* pStopped)
{
    CProxySockets* pSockets = serverSocket == INVALID_SOCKET
                                  ? new (std::nothrow) CProxySockets(clientSocket)
                                  : new (std::nothrow) CProxySockets(clientSocket, serverSocket);
    if (!pSockets) {
        DEBUG_LOG(Error, "[CProxySockets] Memory allocation error");
        // The sockets were given to the session: the host takes them for
        // closed whatever Create returns.
        CProxySockets::CloseGiven(serverSocket);
        CProxySockets::CloseGiven(clientSocket);
        return kErrorOutOfMemory;
    }
    RareSingleLock hold(&m_StateLock);
    m_pSockets.reset(pSockets);
    m_bRelaying = true;
    *pStopped = m_bDisconnectRequested;
    return 0;
}

int CProxySession::RelayUntilEnd()
{
    int result = m_pSockets->Run();
    // The hook runs while m_bRelaying is still true, so a concurrent Disconnect can only shut the
    // sockets down, not close them.
    OnRelayEnded();
    EndRelaying();
    return result;
}

void CProxySession::EndRelaying()
{
    RareSingleLock hold(&m_StateLock);
    m_bRelaying = false;
}

int CProxySession::Create(SOCKET clientSocket, const sockaddr* serverAddress, int addressLength)
{
    bool stopped = false;
    int result = MakeSockets(clientSocket, INVALID_SOCKET, &stopped);
    if (result != 0) return result;

    // A disconnect that came before the pair existed ends the session here.
    if (!stopped) {
        SOCKET serverSocket = m_pSockets->CreateRemoteSocket(serverAddress);
        if (serverSocket == INVALID_SOCKET) {
            result = kErrorServerSocket;
        } else {
            m_pFunc->NotifyRemoteSocket(serverSocket, m_ConnectionInfo.Cookie());
            m_pSockets->SetListener(this);
            if (m_pSockets->ConnectRemote(serverSocket, serverAddress, addressLength) != 0)
                result = kErrorServerSocket;
            else
                return RelayUntilEnd();
        }
    }
    EndRelaying();
    return result;
}

int CProxySession::Create(SOCKET clientSocket, SOCKET serverSocket)
{
    bool stopped = false;
    int result = MakeSockets(clientSocket, serverSocket, &stopped);
    if (result != 0) return result;
    if (!stopped) {
        m_pSockets->SetListener(this);
        return RelayUntilEnd();
    }
    EndRelaying();
    return 0;
}

void CProxySession::Disconnect()
{
    CProxySockets* pSockets = nullptr;
    bool relaying = false;
    {
        RareSingleLock hold(&m_StateLock);
        m_bDisconnectRequested = true;
        if (m_bDisconnected || !m_pSockets) return;
        pSockets = m_pSockets.get();
        relaying = m_bRelaying;
        // Set only on the closing path: a Disconnect during the relay leaves it false, so a later
        // one can still close.
        if (!relaying) m_bDisconnected = true;
    }
    // Only a thread that knows the relay is over closes; otherwise the relay
    // is asked to end and its own thread closes after it.
    if (relaying)
        pSockets->RequestStop();
    else
        pSockets->CloseSockets();
}

void CProxySession::OnLocal()
{
    char buffer[256] = {};
    // Reads at most 255 bytes; the rest stays readable for the next pass, so 600 waiting bytes can
    // cross as 255, 255 and 90.
    int received = m_pSockets->ReceiveFromLocal(buffer, sizeof(buffer) - 1);
    // A peer that takes no more ends the connection.
    if (received > 0 && m_pSockets->SendToRemote(buffer, received) != received) Disconnect();
}

void CProxySession::OnRemote()
{
    char buffer[256] = {};
    int received = m_pSockets->ReceiveFromRemote(buffer, sizeof(buffer) - 1);
    if (received > 0 && m_pSockets->SendToLocal(buffer, received) != received) Disconnect();
}
