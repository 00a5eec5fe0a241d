// Threads that start only once their delay has passed. A keep-alive worker
// has nothing to do before its first interval, and most held messages are
// scanned and delivered well within it: those never cost a thread. (Under
// Wine a thread costs about a megabyte, four descriptors and a millisecond
// of start-up, for every message retrieved.) One timer thread serves all
// pending starts of the module; it waits without a time-out while none is
// pending. The pending starts are a heap by due time, each knowing its
// place in it: a schedule and a cancel cost O(log n) under the timer's
// lock, and the thread itself is started outside it.
#pragma once

#include <cstdint>

#include "platform/Threads.h"

class CDeferredStart {
public:
    CDeferredStart() = default;
    // The owner joins a thread it started before; this only keeps the
    // timer from looking at a start that is gone.
    ~CDeferredStart()
    {
        if (platform::Handle thread = Cancel()) platform::ReleaseHandle(thread);
    }
    CDeferredStart(const CDeferredStart&) = delete;
    CDeferredStart& operator=(const CDeferredStart&) = delete;

    // Starts entry(argument) on a thread of its own once delayMs have
    // passed, unless cancelled first. failedText goes to the error log when
    // the system refuses the thread. False when no start could be
    // scheduled (no timer thread); then nothing will run.
    bool Schedule(platform::ThreadEntry entry, void* argument, unsigned delayMs, const char* failedText);
    // True from a Schedule until the Cancel that follows it.
    bool Scheduled() const { return m_bScheduled; }
    // Takes the start back: afterwards nothing of it runs any more but the
    // thread it may have started already, whose handle it returns (null if
    // none); the caller joins and releases it.
    platform::Handle Cancel();

    // Ends the timer thread, for the module's exit; a later Schedule starts
    // it again. Every start must have been cancelled.
    static void StopTimer();

private:
    friend class CDeferredStartTimer;

    platform::ThreadEntry m_Entry = nullptr;
    void* m_pArgument = nullptr;
    const char* m_FailedText = "";
    std::uint64_t m_DueMs = 0;
    // The timer's view, under its lock: the place in its heap (kNotQueued
    // when out of it), and whether its thread is being started right now.
    // Kept as small as the padding it fills: a session holds two starts,
    // and its relay's hot fields come after them.
    static constexpr std::uint32_t kNotQueued = 0xFFFFFFFFu;
    std::uint32_t m_HeapIndex = kNotQueued;
    bool m_bScheduled = false; // the owner's view
    bool m_bStarting = false;
    platform::Handle m_Thread = nullptr;
};
