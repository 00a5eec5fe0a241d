#include "lib/DeferredStart.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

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
        if (!EnsureRunning() || m_Heap.size() >= CDeferredStart::kNotQueued) return false;
        try {
            m_Heap.push_back(start);
        } catch (const std::bad_alloc&) {
            return false;
        }
        SiftUp(m_Heap.size() - 1);
        // Only a new earliest start changes how long the timer waits.
        if (m_Heap.front() == start) platform::SignalEvent(m_Changed.Get());
        return true;
    }

    platform::Handle Remove(CDeferredStart* start)
    {
        m_Lock.Lock();
        if (start->m_HeapIndex != CDeferredStart::kNotQueued) Erase(start->m_HeapIndex);
        // Its thread is being started outside the lock: the handle comes
        // within moments, and the owner must have it to join the thread.
        while (start->m_bStarting) {
            platform::ResetEvent(m_Started.Get());
            m_Lock.Unlock();
            if (platform::WaitHandle(m_Started.Get(), kStartedWaitSliceMs) == platform::WaitResult::Failed)
                platform::SleepMs(kFailedWaitPauseMs);
            m_Lock.Lock();
        }
        platform::Handle thread = start->m_Thread;
        start->m_Thread = nullptr;
        m_Lock.Unlock();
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
        if (!m_Changed) m_Changed.Reset(platform::NewManualEvent());
        if (!m_Started) m_Started.Reset(platform::NewManualEvent());
        if (!m_Changed || !m_Started) return false;
        m_Thread.Reset(platform::StartThread(&CDeferredStartTimer::Entry, this));
        return static_cast<bool>(m_Thread);
    }

    static unsigned Entry(void* timer)
    {
        static_cast<CDeferredStartTimer*>(timer)->Run();
        return 0;
    }

    // ---- The heap: the earliest due start in front; every start knows
    // its place, so that a cancel takes it out without a search.

    static bool Earlier(const CDeferredStart* a, const CDeferredStart* b) { return a->m_DueMs < b->m_DueMs; }

    void Place(std::size_t index, CDeferredStart* start)
    {
        m_Heap[index] = start;
        start->m_HeapIndex = static_cast<std::uint32_t>(index);
    }

    void SiftUp(std::size_t index)
    {
        CDeferredStart* start = m_Heap[index];
        while (index > 0) {
            const std::size_t parent = (index - 1) / 2;
            if (!Earlier(start, m_Heap[parent])) break;
            Place(index, m_Heap[parent]);
            index = parent;
        }
        Place(index, start);
    }

    void SiftDown(std::size_t index)
    {
        CDeferredStart* start = m_Heap[index];
        const std::size_t size = m_Heap.size();
        for (;;) {
            std::size_t child = 2 * index + 1;
            if (child >= size) break;
            if (child + 1 < size && Earlier(m_Heap[child + 1], m_Heap[child])) ++child;
            if (!Earlier(m_Heap[child], start)) break;
            Place(index, m_Heap[child]);
            index = child;
        }
        Place(index, start);
    }

    void Erase(std::size_t index)
    {
        m_Heap[index]->m_HeapIndex = CDeferredStart::kNotQueued;
        CDeferredStart* last = m_Heap.back();
        m_Heap.pop_back();
        if (index == m_Heap.size()) return;
        Place(index, last);
        if (index > 0 && Earlier(last, m_Heap[(index - 1) / 2]))
            SiftUp(index);
        else
            SiftDown(index);
    }

    // The next start that is due, taken out of the heap and marked as
    // starting; null with *waitMs set to the wait for the next one.
    CDeferredStart* TakeDue(unsigned* waitMs)
    {
        *waitMs = platform::kInfinite;
        if (m_Heap.empty()) return nullptr;
        CDeferredStart* first = m_Heap.front();
        const std::uint64_t now = platform::MonotonicMs();
        if (first->m_DueMs > now) {
            *waitMs = static_cast<unsigned>(std::min<std::uint64_t>(first->m_DueMs - now, platform::kInfinite - 1));
            return nullptr;
        }
        Erase(0);
        first->m_bStarting = true;
        return first;
    }

    void Run()
    {
        for (;;) {
            unsigned waitMs = platform::kInfinite;
            CDeferredStart* due = nullptr;
            {
                RareSingleLock hold(&m_Lock);
                if (m_bStopping) return;
                // Reset before the look: an Add after it signals again.
                platform::ResetEvent(m_Changed.Get());
                due = TakeDue(&waitMs);
            }
            if (due != nullptr) {
                // Outside the lock: starting a thread takes long enough that
                // schedules and cancels of every other session would queue
                // behind it. The owner's cancel waits for the handle, so
                // nothing of the start changes meanwhile.
                platform::Handle thread = platform::StartThread(due->m_Entry, due->m_pArgument);
                if (!thread) DEBUG_LOG(Error, "%s", due->m_FailedText);
                RareSingleLock hold(&m_Lock);
                due->m_Thread = thread;
                due->m_bStarting = false;
                platform::SignalEvent(m_Started.Get());
                continue;
            }
            if (platform::WaitHandle(m_Changed.Get(), waitMs) == platform::WaitResult::Failed)
                platform::SleepMs(kFailedWaitPauseMs);
        }
    }

    static constexpr unsigned kFailedWaitPauseMs = 10;
    // A cancel looks again at least this often while a start is under way.
    static constexpr unsigned kStartedWaitSliceMs = 100;

    CQnCriticalSection m_Lock;
    platform::ScopedHandle m_Changed;
    // Signalled whenever a thread start has ended (see Remove).
    platform::ScopedHandle m_Started;
    platform::ScopedHandle m_Thread;
    std::vector<CDeferredStart*> m_Heap;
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
