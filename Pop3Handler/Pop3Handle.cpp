#include "Pop3Handler/Pop3Handle.h"

#include <iterator>
#include <memory>
#include <new>

#include "Common/srclib/DebugLog.h"
#include "Common/srclib/RiVevo_IniFile.h"
#include "Common/srclib/Utility.h"
#include "Pop3Handler/Pop3Session.h"
#include "lib/DeferredStart.h"
#include "lib/ProxySession.h"
#include "platform/MemoryBlock.h"
#include "platform/Threads.h"

CPop3Handle g_Pop3Handle;

namespace {

// The session that the calling thread relays, while it relays; a host
// callback made from inside the session runs on that thread.
thread_local CProxySession* t_pCurrentSession = nullptr;
// How many of the active calls are the calling thread's own.
thread_local int t_nActiveCalls = 0;

class CurrentSession {
public:
    explicit CurrentSession(CProxySession* session) : m_pPrevious(t_pCurrentSession) { t_pCurrentSession = session; }
    ~CurrentSession() { t_pCurrentSession = m_pPrevious; }
    CurrentSession(const CurrentSession&) = delete;
    CurrentSession& operator=(const CurrentSession&) = delete;

private:
    CProxySession* m_pPrevious;
};

} // namespace

CPop3Handle::ActiveCall::ActiveCall(std::atomic<int>& count) : m_Count(count)
{
    m_Count.fetch_add(1);
    ++t_nActiveCalls;
}

CPop3Handle::ActiveCall::~ActiveCall()
{
    --t_nActiveCalls;
    m_Count.fetch_sub(1, std::memory_order_release);
}

CSessionManager::CSessionManager()
{
    try {
        m_Index.reserve(kIndexRoom);
    } catch (const std::bad_alloc&) {
        // The index then grows as sessions come.
    }
}

bool CSessionManager::AddSession(CProxySession* session)
{
    RareSingleLock hold(&m_Lock);
    if (m_Index.count(session) != 0) return false; // registered already
    try {
        m_Sessions.push_back(Entry{session, m_ullNextSerial, 0, 0, nullptr});
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        m_Index.emplace(session, std::prev(m_Sessions.end()));
    } catch (const std::bad_alloc&) {
        m_Sessions.pop_back();
        return false;
    }
    ++m_ullNextSerial;
    return true;
}

void CSessionManager::RemoveSession(CProxySession* session)
{
    // Made only when a disconnecter holds the entry, which is rare.
    platform::ScopedHandle idle;
    for (;;) {
        {
            RareSingleLock hold(&m_Lock);
            const auto found = m_Index.find(session);
            if (found == m_Index.end()) return;
            const Entries::iterator entry = found->second;
            if (entry->nBusy == 0) {
                m_Sessions.erase(entry);
                m_Index.erase(found);
                WakeDisconnecters();
                return;
            }
            // Reset under the lock: the release signals it under the lock.
            if (idle) {
                platform::ResetEvent(idle.Get());
                entry->hIdle = idle.Get();
            }
        }
        // A disconnecter is inside the session's Disconnect: the session must
        // outlive that call. Waited for without the lock.
        if (!idle) {
            idle.Reset(platform::NewManualEvent());
            if (idle) continue;
        }
        if (!idle || platform::WaitHandle(idle.Get(), kLateComerLookMs) == platform::WaitResult::Failed)
            platform::SleepMs(kDisconnectPollMs);
    }
}

void CSessionManager::WakeDisconnecters()
{
    for (platform::Handle wake : m_Wakes) platform::SignalEvent(wake);
}

bool CSessionManager::OthersRegistered(CProxySession* own) const
{
    for (const Entry& entry : m_Sessions)
        if (entry.pSession != own && entry.nParked == 0) return true;
    return false;
}

void CSessionManager::Park(CProxySession* own, int change)
{
    const auto found = m_Index.find(own);
    if (found != m_Index.end()) found->second->nParked += change;
}

CSessionManager::Entries::iterator CSessionManager::FirstFrom(std::uint64_t ullSerial)
{
    Entries::iterator first = m_Sessions.end();
    while (first != m_Sessions.begin() && std::prev(first)->ullSerial >= ullSerial) --first;
    return first;
}

void CSessionManager::Release(Entries::iterator entry)
{
    if (--entry->nBusy == 0 && entry->hIdle) platform::SignalEvent(entry->hIdle);
}

void CSessionManager::DisconnectAll(CProxySession* own)
{
    // The wait ends when a session leaves the list; without an event it
    // looks again after a short pause.
    platform::ScopedHandle wake(platform::NewManualEvent());
    std::list<platform::Handle>::iterator registered;
    bool isRegistered = false;
    {
        RareSingleLock hold(&m_Lock);
        if (own) Park(own, 1);
        if (wake) {
            try {
                registered = m_Wakes.insert(m_Wakes.end(), wake.Get());
                isRegistered = true;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    auto leave = [&] {
        RareSingleLock hold(&m_Lock);
        if (isRegistered) m_Wakes.erase(registered);
        if (own) Park(own, -1);
    };
    // Every session is broken once, late-comers too: this call goes through
    // the list in order, and later through what registered behind it.
    std::uint64_t ullNext = 0;
    Entries::iterator entry;
    bool pinned = false;
    for (;;) {
        bool wait = false;
        {
            RareSingleLock hold(&m_Lock);
            if (pinned) {
                // Still in the list: its RemoveSession waits for this release.
                const Entries::iterator next = std::next(entry);
                Release(entry);
                entry = next;
            } else {
                entry = FirstFrom(ullNext);
            }
            pinned = entry != m_Sessions.end();
            if (pinned) {
                ++entry->nBusy;
                ullNext = entry->ullSerial + 1;
            } else {
                // Reset under the lock: a session that leaves after the look
                // below signals it again.
                if (isRegistered) platform::ResetEvent(wake.Get());
                wait = OthersRegistered(own);
            }
        }
        if (pinned) {
            // Without the manager's lock: Disconnect takes the session's own.
            try {
                entry->pSession->Disconnect();
            } catch (...) {
                {
                    RareSingleLock hold(&m_Lock);
                    Release(entry);
                }
                leave();
                throw;
            }
            continue;
        }
        if (!wait) break;
        if (!isRegistered || platform::WaitHandle(wake.Get(), kLateComerLookMs) == platform::WaitResult::Failed)
            platform::SleepMs(kDisconnectPollMs);
    }
    leave();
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
    m_bReady.store(true, std::memory_order_release);
    return 0;
}

std::int32_t CPop3Handle::Exit()
{
    DEBUG_LOG(Trace, "ZuzaExit");
    m_bReady.store(false, std::memory_order_release);
    m_SessionManager.DisconnectAll(t_pCurrentSession);
    // A thread that has unregistered may still be on its way out; the log
    // must outlive it. A host callback's own connection ends only after
    // this returns, so it is not waited for.
    while (m_nActiveCalls.load(std::memory_order_acquire) > t_nActiveCalls) platform::SleepMs(5);
    // Its thread runs module code: it must be gone before the module may be unloaded.
    CDeferredStart::StopTimer();
    // The host may unload the module next; its kept blocks go with it.
    platform::TrimBlockCache();
    g_DebugLog.Uninitialize();
    return 0;
}

std::int32_t CPop3Handle::DisconnectAllSessions()
{
    DEBUG_LOG(Trace, "ZuzaDisconnectAllSessions");
    m_SessionManager.DisconnectAll(t_pCurrentSession);
    return 0;
}

template <typename CreateSession>
std::int32_t CPop3Handle::RunSession(const ProxyConnectionInfo* info,
                                     CreateSession create, const char* outText)
{
    std::unique_ptr<CPop3Session> pop3Session;
    std::unique_ptr<CProxySession> passSession;
    CProxySession* session = nullptr;
    try {
        pop3Session.reset(new (std::nothrow) CPop3Session);
        session = pop3Session.get();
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

        if (!m_SessionManager.AddSession(session)) {
            // Disconnect-all could never break it: it does not run at all.
            // With -1 the sockets stay the host's, which refuses the client
            // and closes them; closed here, the host would use handles the
            // system may already have given to another connection.
            DEBUG_LOG(Error, "ZuzaMain(): the session could not be registered, the connection is broken.");
            passSession.reset();
            pop3Session.reset();
            return -1;
        }
        int result = 0;
        {
            CurrentSession current(session);
            result = create(*session);
        }
        session->Disconnect();
        if (result != 0 && result != kErrorServerSocket)
            DEBUG_LOG(Error, "ZuzaMain(): CProxySession::Create() failed (ret=%d)", result);
        m_SessionManager.RemoveSession(session);
        DEBUG_LOG(Trace, outText, 0);

        passSession.reset();
        pop3Session.reset();
        return 0;
    } catch (...) {
        // Broken, unregistered and destroyed like a session that ended; its
        // destructor stops its workers and closes what it had taken.
        if (session) {
            session->Disconnect();
            m_SessionManager.RemoveSession(session);
        }
        passSession.reset();
        pop3Session.reset();
        DEBUG_LOG(Error, "ZuzaMain(): the session failed with an exception, the connection is broken.");
        return -1;
    }
}

// Before Init, after Exit or without a connection record nothing can run:
// the host keeps its sockets.
bool CPop3Handle::Callable(const ProxyConnectionInfo* info) const
{
    if (!m_bReady.load(std::memory_order_acquire)) {
        DEBUG_LOG(Error, "called outside ZuzaInit and ZuzaExit: the connection is refused");
        return false;
    }
    if (info == nullptr) {
        DEBUG_LOG(Error, "no connection record: the connection is refused");
        return false;
    }
    return true;
}

std::int32_t CPop3Handle::Main(SOCKET clientSocket, const sockaddr* serverAddress, std::int32_t addressLength,
                               const ProxyConnectionInfo* info)
{
    ActiveCall active(m_nActiveCalls);
    DEBUG_LOG(Trace, "ZuzaMain");
    DEBUG_LOG(Trace, "<-- CPop3Handle::Main in.");
    if (!Callable(info)) return -1;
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
    if (!Callable(info)) return -1;
    return RunSession(
        info,
        [&](CProxySession& session) { return session.Create(clientSocket, serverSocket); },
        "--> CPop3Handle::MainEx() out.  lRet: %d.");
}
