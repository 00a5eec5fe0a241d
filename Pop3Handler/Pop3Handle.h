// The module object behind the exports and its list of running sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "lib/HostInterface.h"
#include "lib/RareSync.h"
#include "platform/Threads.h"

class CProxySession;

class CSessionManager {
public:
    CSessionManager() = default;
    virtual ~CSessionManager() = default;
    CSessionManager(const CSessionManager&) = delete;
    CSessionManager& operator=(const CSessionManager&) = delete;

    // False when the entry could not be allocated.
    bool AddSession(CProxySession* session);
    // Removes every entry equal to the pointer.
    void RemoveSession(CProxySession* session);
    // Breaks every registered session at once (and those that register
    // meanwhile), then returns when none is registered any more. `own` is
    // the session of the calling thread when a host callback made on its
    // relay thread calls here: it is broken too but not waited for, since
    // it can only end after this returns. Neither is a session whose own
    // thread waits in here: two such callers would wait for each other.
    void DisconnectAll(CProxySession* own = nullptr);

    // While sessions are still registered, the list is looked at again
    // whenever one leaves it, and otherwise this often, for sessions that
    // registered meanwhile: late enough that they have had time to connect.
    static constexpr unsigned kLateComerLookMs = 100;
    // Only when no event could be made for the wait.
    static constexpr unsigned kDisconnectPollMs = 5;

private:
    bool OthersRegistered(CProxySession* own) const;
    // Under the lock: a session leaving the list wakes the callers of
    // DisconnectAll, which wait on an event each.
    void WakeDisconnecters();

    CQnCriticalSection m_Lock;
    std::list<CProxySession*> m_Sessions;
    // Sessions whose relay thread is inside DisconnectAll.
    std::list<CProxySession*> m_Waiting;
    // The events that the callers of DisconnectAll wait on.
    std::list<platform::Handle> m_Wakes;
};

class CPop3Handle {
public:
    CPop3Handle() = default;
    virtual ~CPop3Handle() = default;
    CPop3Handle(const CPop3Handle&) = delete;
    CPop3Handle& operator=(const CPop3Handle&) = delete;

    std::int32_t Init(HostFunctionTable* pFunc, void* reserved);
    std::int32_t Exit();
    std::int32_t Main(SOCKET clientSocket, const sockaddr* serverAddress, std::int32_t addressLength,
                      const ProxyConnectionInfo* info);
    std::int32_t MainEx(SOCKET clientSocket, SOCKET serverSocket, const ProxyConnectionInfo* info);
    std::int32_t DisconnectAllSessions();

private:
    // Counts a thread for the whole of Main or MainEx.
    class ActiveCall {
    public:
        explicit ActiveCall(std::atomic<int>& count);
        ~ActiveCall();
        ActiveCall(const ActiveCall&) = delete;
        ActiveCall& operator=(const ActiveCall&) = delete;

    private:
        std::atomic<int>& m_Count;
    };

    template <typename CreateSession>
    std::int32_t RunSession(const ProxyConnectionInfo* info, CreateSession create, const char* outText);

    HostFunctionTable* m_pFunc = nullptr;
    CSessionManager m_SessionManager;
    // Threads inside Main or MainEx; Exit waits for them to leave before
    // it stops the log (all but its own, when a host callback calls it).
    std::atomic<int> m_nActiveCalls{0};
};

// The one module object.
extern CPop3Handle g_Pop3Handle;
