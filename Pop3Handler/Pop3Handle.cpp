#include "Pop3Handler/Pop3Handle.h"

#include <memory>
#include <new>

#include "Common/srclib/DebugLog.h"
#include "Common/srclib/RiVevo_IniFile.h"
#include "Common/srclib/Utility.h"
#include "Pop3Handler/Pop3Session.h"
#include "lib/ProxySession.h"
#include "platform/Threads.h"

CPop3Handle g_Pop3Handle;

bool CSessionManager::AddSession(CProxySession* session)
{
    RareSingleLock hold(&m_Lock);
    try {
        m_Sessions.push_back(session);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CSessionManager::RemoveSession(CProxySession* session)
{
    RareSingleLock hold(&m_Lock);
    m_Sessions.remove(session);
}

void CSessionManager::DisconnectAll()
{
    for (;;) {
        m_Lock.Lock();
        if (m_Sessions.empty()) {
            m_Lock.Unlock();
            return;
        }
        m_Sessions.front()->Disconnect();
        m_Lock.Unlock();
        platform::SleepMs(kDisconnectPollMs);
    }
}

std::int32_t CPop3Handle::Init(HostFunctionTable* pFunc, void*)
{
    const std::string folder = VaDadavu::GetApplicationPath();
    VaDadavu::Storage::Key key(1, folder.c_str(), "DoDarar.ini");
    g_DebugLog.Initialize("VedaDiz3", key);

    DEBUG_LOG(Trace, "ZuzaInit");
    if (!pFunc) {
        DEBUG_LOG(Error, "pFunc is NULL");
        return -1;
    }
    m_pFunc = pFunc;
    return 0;
}

std::int32_t CPop3Handle::Exit()
{
    DEBUG_LOG(Trace, "ZuzaExit");
    m_SessionManager.DisconnectAll();
    // A thread that has unregistered may still be on its way out; the log
    // must outlive it.
    while (m_nActiveCalls.load(std::memory_order_acquire) > 0) platform::SleepMs(5);
    g_DebugLog.Uninitialize();
    return 0;
}

std::int32_t CPop3Handle::DisconnectAllSessions()
{
    DEBUG_LOG(Trace, "ZuzaDisconnectAllSessions");
    m_SessionManager.DisconnectAll();
    return 0;
}

template <typename CreateSession>
std::int32_t CPop3Handle::RunSession(const ProxyConnectionInfo* info, CreateSession create, const char* outText)
{
    std::unique_ptr<CPop3Session> pop3Session(new (std::nothrow) CPop3Session);
    std::unique_ptr<CProxySession> passSession;
    CProxySession* session = pop3Session.get();
    if (!pop3Session || !pop3Session->Initialize(m_pFunc, info, false)) {
        DEBUG_LOG(Error, "Failed to initialize POP3 session");
        DEBUG_LOG(Warning, "Try to create Pass session instead.");
        passSession.reset(new (std::nothrow) CProxySession);
        session = passSession.get();
        if (!passSession || !passSession->Initialize(m_pFunc, info, true)) {
            DEBUG_LOG(Error, "Failed to initialize Pass session, the connection will be broken.");
            passSession.reset();
            pop3Session.reset();
            return -1;
        }
    }

    m_SessionManager.AddSession(session);
    const int result = create(*session);
    session->Disconnect();
    if (result != 0 && result != kErrorServerSocket)
        DEBUG_LOG(Error, "ZuzaMain(): CProxySession::Create() failed (ret=%d)", result);
    m_SessionManager.RemoveSession(session);
    DEBUG_LOG(Trace, outText, 0);

    passSession.reset();
    pop3Session.reset();
    return 0;
}

std::int32_t CPop3Handle::Main(SOCKET clientSocket, const sockaddr* serverAddress, std::int32_t addressLength,
                               const ProxyConnectionInfo* info)
{
    ActiveCall active(m_nActiveCalls);
    DEBUG_LOG(Trace, "ZuzaMain");
    DEBUG_LOG(Trace, "<-- CPop3Handle::Main in.");
    if (!serverAddress) {
        DEBUG_LOG(Error, "addr is NULL");
        m_pFunc->ReportError(kPop3ProtocolId, kErrorNoServerAddress);
        return -1;
    }
    return RunSession(
        info,
        [&](CProxySession& session) { return session.Create(clientSocket, serverAddress, addressLength); },
        "--> CPop3Handle::Main() out.  lRet: %d.");
}

std::int32_t CPop3Handle::MainEx(SOCKET clientSocket, SOCKET serverSocket, const ProxyConnectionInfo* info)
{
    ActiveCall active(m_nActiveCalls);
    DEBUG_LOG(Trace, "ZuzaMainEx");
    DEBUG_LOG(Trace, "<-- CPop3Handle::MainEx in.");
    return RunSession(
        info, [&](CProxySession& session) { return session.Create(clientSocket, serverSocket); },
        "--> CPop3Handle::MainEx() out.  lRet: %d.");
}
