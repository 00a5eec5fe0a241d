// The module object behind the exports and its list of running sessions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "lib/HostInterface.h"
#include "lib/RareSync.h"
#include "platform/Threads.h"

class CProxySession;

class CSessionManager {
public:
    CSessionManager();
    virtual ~CSessionManager() = default;
    CSessionManager(const CSessionManager&) = delete;
    CSessionManager& operator=(const CSessionManager&) = delete;

    // False when the entry could not be allocated.
    bool AddSession(CProxySession* session);
    // Removes every entry equal to the pointer; waits, without the lock,
    // while a caller of DisconnectAll is still calling its Disconnect.
    void RemoveSession(CProxySession* session);
    // Breaks every registered session at once (and those that register
    // meanwhile), then returns when none is registered any more. `own` is
    // the session of the calling thread when a host callback made on its
    // relay thread calls here: it is broken too but not waited for, since
    // it can only end after this returns. Neither is a session whose own
    // thread waits in here: two such callers would wait for each other.
    // Each session is broken once per call, with no lock of the manager
    // held.
    void DisconnectAll(CProxySession* own = nullptr);

    // While sessions are still registered, the list is looked at again
    // whenever one leaves it, and otherwise this often, for sessions that
    // registered meanwhile: late enough that they have had time to connect.
    static constexpr unsigned kLateComerLookMs = 100;
    // Only when no event could be made for the wait.
    static constexpr unsigned kDisconnectPollMs = 5;

private:
    struct Entry {
        CProxySession* pSession;
        // Entries are numbered as they come, so that a caller of
        // DisconnectAll can tell the ones it has not broken yet.
        std::uint64_t ullSerial;
        // Callers of DisconnectAll inside the session's Disconnect right
        // now: the entry stays, and with it the session, until they are done.
        int nBusy;
        // Callers of DisconnectAll on the session's own relay thread.
        int nParked;
        // The event of a RemoveSession waiting for nBusy to drop to 0.
        platform::Handle hIdle;
    };
    using Entries = std::list<Entry>;

    bool OthersRegistered(CProxySession* own) const;
    void Park(CProxySession* own, int change);
    // Under the lock: the first entry from that serial on, looked for from
    // the end, where sessions that came meanwhile are.
    Entries::iterator FirstFrom(std::uint64_t ullSerial);
    // Under the lock: a caller of DisconnectAll is done with the entry.
    void Release(Entries::iterator entry);
    // Under the lock: a session leaving the list wakes the callers of
    // DisconnectAll, which wait on an event each.
    void WakeDisconnecters();

    CQnCriticalSection m_Lock;
    Entries m_Sessions;
    // Each session's entry, so that leaving the list costs no walk of it:
    // a thousand sessions that end at once would each walk a thousand.
    // Room for this many is taken at the start, so that a registration
    // costs two allocations (the entry and its index) until there are more.
    static constexpr std::size_t kIndexRoom = 4096;
    std::unordered_map<CProxySession*, Entries::iterator> m_Index;
    std::uint64_t m_ullNextSerial = 0;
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

    // A session that cannot be registered closes the sockets given (no
    // server socket for Main) and gives -1.
    template <typename CreateSession>
    std::int32_t RunSession(const ProxyConnectionInfo* info,
                            CreateSession create, const char* outText);
    bool Callable(const ProxyConnectionInfo* info) const;

    HostFunctionTable* m_pFunc = nullptr;
    // Between a successful Init and Exit: a careless host's Main outside
    // that time is refused instead of running on a table it never gave.
    std::atomic<bool> m_bReady{false};
    CSessionManager m_SessionManager;
    // Threads inside Main or MainEx; Exit waits for them to leave before
    // it stops the log (all but its own, when a host callback calls it).
    std::atomic<int> m_nActiveCalls{0};
};

// The one module object.
extern CPop3Handle g_Pop3Handle;
