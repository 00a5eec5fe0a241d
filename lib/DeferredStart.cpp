/*
 * Runs functions on threads of their own after a delay, using one shared timer thread. Schedule
 * fills in the start and puts its pointer on the timer's list; the timer thread sleeps until the
 * nearest due time, starts what is due and leaves the new thread's handle in the start, where
 * Cancel collects it. The list and each start's queue flag and handle change only under the
 * timer's lock, while the scheduled flag belongs to the owner and is touched without it.
 */
#include "lib/DeferredStart.h"

#include <algorithm>
#include <list>
#include <new>

#include "Common/srclib/DebugLog.h"
#include "lib/RareSync.h"
#include "platform/Clock.h"

class CDeferredStartTimer {
public:
    static CDeferredStartTimer& Get()
    {
        static CDeferredStartTimer timer;
        return timer;
    }

    // The module's exit has stopped the thread already; a process that
    // ends without it must not free what the thread still waits on.
    ~CDeferredStartTimer() { Stop(); }

    bool Add(CDeferredStart* start)
    {
        RareSingleLock hold(&m_Lock);
        if (!EnsureRunning()) return false;
        try {
            m_Pending.push_back(start);
        } catch (const std::bad_alloc&) {
            return false;
        }
        start->m_bQueued = true;
        platform::SignalEvent(m_Changed.Get());
        return true;
    }

    platform::Handle Remove(CDeferredStart* start)
    {
        RareSingleLock hold(&m_Lock);
        // Run starts threads with this lock held, so a start is either still listed and will not
        // run, or already off the list with its handle, if any, stored.
        if (start->m_bQueued) {
            m_Pending.remove(start);
            start->m_bQueued = false;
        }
        platform::Handle thread = start->m_Thread;
        start->m_Thread = nullptr;
        return thread;
    }

    void Stop()
    {
        platform::Handle thread = nullptr;
        {
            RareSingleLock hold(&m_Lock);
            if (!m_Thread) return;
            m_bStopping = true;
            platform::SignalEvent(m_Changed.Get());
            thread = m_Thread.Get();
        }
        // Waited for without the lock, because Run must take it to see the stop flag.
        platform::WaitHandle(thread, platform::kInfinite);
        RareSingleLock hold(&m_Lock);
        m_Thread.Reset();
        // Cleared so that a thread started by a later Add does not return at once.
        m_bStopping = false;
    }

private:
    bool EnsureRunning()
    {
        if (m_Thread) return true;
        // A manual event stays signalled until Run resets it, so a signal sent between Run's look
        // at the list and its wait is not lost.
        if (!m_Changed) m_Changed.Reset(platform::NewManualEvent());
        if (!m_Changed) return false;
        m_Thread.Reset(platform::StartThread(&CDeferredStartTimer::Entry, this));
        return static_cast<bool>(m_Thread);
    }

    static unsigned Entry(void* timer)
    {
        static_cast<CDeferredStartTimer*>(timer)->Run();
        return 0;
    }

    void Run()
    {
        for (;;) {
            unsigned waitMs = platform::kInfinite;
            {
                RareSingleLock hold(&m_Lock);
                if (m_bStopping) return;
                // Reset before the look: an Add after it signals again.
                platform::ResetEvent(m_Changed.Get());
                const std::uint64_t now = platform::MonotonicMs();
                for (auto it = m_Pending.begin(); it != m_Pending.end();) {
                    CDeferredStart* start = *it;
                    if (start->m_DueMs <= now) {
                        // A refused thread is logged and not retried; the handle stays null.
                        start->m_Thread = platform::StartThread(start->m_Entry, start->m_pArgument);
                        if (!start->m_Thread) DEBUG_LOG(Error, "%s", start->m_FailedText);
                        start->m_bQueued = false;
                        it = m_Pending.erase(it);
                        continue;
                    }
                    const std::uint64_t left = start->m_DueMs - now;
                    // Keeps the shortest time left: at 1000, starts due at 1300 and 1120 give a
                    // wait of 120. The cap keeps a long delay from turning into an endless wait.
                    waitMs = std::min<std::uint64_t>(waitMs, std::min<std::uint64_t>(left, platform::kInfinite - 1));
                    ++it;
                }
            }
            if (platform::WaitHandle(m_Changed.Get(), waitMs) == platform::WaitResult::Failed)
                platform::SleepMs(kFailedWaitPauseMs);
        }
    }

    static constexpr unsigned kFailedWaitPauseMs = 10;

    CQnCriticalSection m_Lock;
    platform::ScopedHandle m_Changed;
    platform::ScopedHandle m_Thread;
    std::list<CDeferredStart*> m_Pending;
    bool m_bStopping = false;
};

bool CDeferredStart::Schedule(platform::ThreadEntry entry, void* argument, unsigned delayMs, const char* failedText)
{
    // Off the list first, since the timer thread could otherwise read the fields while they change
    // here.
    Cancel();
    m_Entry = entry;
    m_pArgument = argument;
    m_FailedText = failedText;
    m_DueMs = platform::MonotonicMs() + delayMs;
    m_bScheduled = CDeferredStartTimer::Get().Add(this);
    return m_bScheduled;
}

platform::Handle CDeferredStart::Cancel()
{
    // The flag stays set after the thread has started, so its handle can still be collected.
    if (!m_bScheduled) return nullptr;
    m_bScheduled = false;
    return CDeferredStartTimer::Get().Remove(this);
}

void CDeferredStart::StopTimer()
{
    CDeferredStartTimer::Get().Stop();
}
