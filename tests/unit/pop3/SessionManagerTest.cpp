// The session manager driven directly, with sessions that count and steer
// their Disconnect: disconnect-all breaks each session once per call, with
// no lock of the manager held, and a session is never destroyed under it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "Pop3Handler/Pop3Handle.h"
#include "lib/ProxySession.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace {

constexpr unsigned kDeadlineMs = 10000;

template <typename Condition>
bool WaitFor(Condition condition, unsigned timeoutMs = kDeadlineMs)
{
    const std::uint64_t start = platform::MonotonicMs();
    while (!condition()) {
        if (platform::MonotonicMs() - start > timeoutMs) return false;
        platform::SleepMs(1);
    }
    return true;
}

// Counts its Disconnect calls; a test may run code inside them.
class ProbeSession : public CProxySession {
public:
    explicit ProbeSession(std::function<void()> onDisconnect = nullptr) : m_OnDisconnect(std::move(onDisconnect)) {}
    void Disconnect() override
    {
        m_nDisconnects.fetch_add(1);
        if (m_OnDisconnect) m_OnDisconnect();
    }
    int Disconnects() const { return m_nDisconnects.load(); }

private:
    std::function<void()> m_OnDisconnect;
    std::atomic<int> m_nDisconnects{0};
};

// A thread that reports when its work has returned.
class Worker {
public:
    explicit Worker(std::function<void()> work)
        : m_Thread([this, work] {
              work();
              m_bDone = true;
          })
    {
    }
    ~Worker() { Join(); }
    bool Done() const { return m_bDone.load(); }
    void Join()
    {
        if (m_Thread.joinable()) m_Thread.join();
    }

private:
    std::atomic<bool> m_bDone{false};
    std::thread m_Thread;
};

// Another thread can use the manager while a session's Disconnect runs: a
// Disconnect that waits for a thread that registers would otherwise never
// see it, the shape of a lock taken in the wrong order.
TEST(SessionManager, DisconnectRunsWithoutTheManagersLock)
{
    CSessionManager manager;
    ProbeSession other;
    std::atomic<bool> otherThreadGotThrough{false};
    std::atomic<bool> looked{false};
    std::unique_ptr<Worker> registering;
    ProbeSession session([&] {
        if (registering) return;
        registering.reset(new Worker([&] {
            ASSERT_TRUE(manager.AddSession(&other));
            manager.RemoveSession(&other);
        }));
        otherThreadGotThrough = WaitFor([&] { return registering->Done(); }, 5000);
        looked = true;
    });
    ASSERT_TRUE(manager.AddSession(&session));

    Worker disconnecting([&] { manager.DisconnectAll(); });
    ASSERT_TRUE(WaitFor([&] { return looked.load(); }));
    manager.RemoveSession(&session);
    ASSERT_TRUE(WaitFor([&] { return disconnecting.Done(); }));
    disconnecting.Join();
    registering->Join();
    EXPECT_TRUE(otherThreadGotThrough) << "the manager's lock was held around Disconnect";
}

// Sessions leave in any order and only the one that leaves goes: a
// disconnect-all afterwards breaks exactly those still registered, once
// each. A session registered twice is refused the second time.
TEST(SessionManager, OnlyTheLeavingSessionGoesWhateverTheOrder)
{
    struct Case {
        const char* name;
        std::vector<int> leaving; // indexes of the eight sessions, in the order they leave
    };
    const Case cases[] = {
        {"none", {}},
        {"the first", {0}},
        {"the last", {7}},
        {"one from the middle", {4}},
        {"from both ends inwards", {0, 7, 1, 6}},
        {"backwards", {7, 6, 5, 4, 3, 2, 1}},
        {"all, scattered", {3, 0, 6, 1, 7, 2, 5, 4}},
    };
    for (const Case& c : cases) {
        CSessionManager manager;
        std::vector<std::unique_ptr<ProbeSession>> sessions;
        for (int i = 0; i < 8; ++i) {
            sessions.push_back(std::make_unique<ProbeSession>());
            ASSERT_TRUE(manager.AddSession(sessions.back().get())) << c.name << " " << i;
        }
        EXPECT_FALSE(manager.AddSession(sessions[2].get())) << c.name;
        std::vector<bool> left(8, false);
        for (int i : c.leaving) {
            manager.RemoveSession(sessions[i].get());
            left[i] = true;
        }
        // It returns once every session it broke has left.
        Worker disconnecting([&] { manager.DisconnectAll(); });
        ASSERT_TRUE(WaitFor([&] {
            for (int i = 0; i < 8; ++i)
                if (!left[i] && sessions[i]->Disconnects() == 0) return false;
            return true;
        })) << c.name;
        for (int i = 0; i < 8; ++i) {
            if (!left[i]) manager.RemoveSession(sessions[i].get());
        }
        ASSERT_TRUE(WaitFor([&] { return disconnecting.Done(); })) << c.name;
        // Nothing is left to break, so this returns at once.
        manager.DisconnectAll();
        for (int i = 0; i < 8; ++i) EXPECT_EQ(left[i] ? 0 : 1, sessions[i]->Disconnects()) << c.name << " " << i;
    }
}

// Two callers at once, a late-comer among the sessions: every session is
// broken exactly once by each call, however often the callers look again.
TEST(SessionManager, EachCallBreaksEverySessionOnceLateComersToo)
{
    CSessionManager manager;
    ProbeSession first, second, late;
    ASSERT_TRUE(manager.AddSession(&first));
    ASSERT_TRUE(manager.AddSession(&second));

    Worker one([&] { manager.DisconnectAll(); });
    Worker two([&] { manager.DisconnectAll(); });
    ASSERT_TRUE(WaitFor([&] { return first.Disconnects() == 2 && second.Disconnects() == 2; }))
        << first.Disconnects() << " " << second.Disconnects();
    ASSERT_TRUE(manager.AddSession(&late));
    ASSERT_TRUE(WaitFor([&] { return late.Disconnects() == 2; })) << late.Disconnects();

    // Several looks for late-comers, and a wake when a session leaves.
    platform::SleepMs(4 * CSessionManager::kLateComerLookMs);
    manager.RemoveSession(&first);
    platform::SleepMs(2 * CSessionManager::kLateComerLookMs);
    EXPECT_FALSE(one.Done() || two.Done()) << "returned while sessions were registered";
    manager.RemoveSession(&second);
    manager.RemoveSession(&late);
    ASSERT_TRUE(WaitFor([&] { return one.Done() && two.Done(); }));

    EXPECT_EQ(2, first.Disconnects());
    EXPECT_EQ(2, second.Disconnects());
    EXPECT_EQ(2, late.Disconnects());
}

// The session's own thread leaves while a disconnecter is still inside its
// Disconnect: RemoveSession returns only after that call has.
TEST(SessionManager, RemoveSessionWaitsUntilDisconnectHasReturned)
{
    CSessionManager manager;
    std::atomic<bool> entered{false}, open{false}, returned{false};
    ProbeSession session([&] {
        entered = true;
        WaitFor([&] { return open.load(); });
        returned = true;
    });
    ASSERT_TRUE(manager.AddSession(&session));

    Worker disconnecting([&] { manager.DisconnectAll(); });
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    std::atomic<bool> returnedFirst{false};
    Worker removing([&] {
        manager.RemoveSession(&session);
        returnedFirst = returned.load();
    });
    platform::SleepMs(300);
    EXPECT_FALSE(removing.Done()) << "removed while its Disconnect ran";
    open = true;
    ASSERT_TRUE(WaitFor([&] { return removing.Done() && disconnecting.Done(); }));
    EXPECT_TRUE(returnedFirst);
    EXPECT_EQ(1, session.Disconnects());
}

// The caller's own session is broken but not waited for; the others are.
TEST(SessionManager, OwnSessionIsBrokenButNotWaitedFor)
{
    CSessionManager manager;
    ProbeSession own, other;
    ASSERT_TRUE(manager.AddSession(&own));
    ASSERT_TRUE(manager.AddSession(&other));

    Worker disconnecting([&] { manager.DisconnectAll(&own); });
    ASSERT_TRUE(WaitFor([&] { return other.Disconnects() == 1; }));
    platform::SleepMs(2 * CSessionManager::kLateComerLookMs);
    EXPECT_FALSE(disconnecting.Done()) << "did not wait for the other session";
    manager.RemoveSession(&other);
    ASSERT_TRUE(WaitFor([&] { return disconnecting.Done(); }));
    EXPECT_EQ(1, own.Disconnects());
    EXPECT_EQ(1, other.Disconnects());
    manager.RemoveSession(&own);
}

} // namespace
