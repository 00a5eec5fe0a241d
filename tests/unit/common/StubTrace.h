// What the stub trace libraries record and how a test steers them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Common/srclib/DebugConfig.h"
#include "platform/Clock.h"

struct StubTraceState {
    // Steering, set by the test.
    std::int32_t initializeResult = 0;
    std::uint64_t handleToGive = 0x5157AB;
    std::int32_t traceResult = 0;
    std::int32_t getConfigResult = 0;
    // Report the two below instead of what Initialize received. A test may
    // change these three while other threads log.
    std::atomic<bool> reportOwnSwitches{false};
    std::atomic<std::uint8_t> reportEnable{0};
    std::atomic<std::int32_t> reportLevel{0};

    // Record of the calls.
    int initializeCalls = 0;
    int uninitializeCalls = 0;
    int traceCalls = 0;
    int getConfigCalls = 0;
    std::uint64_t lastHandle = 0;
    VaDadavu::WideDebugConfig received{};
    platform::SystemTime lastTime{};
    char16_t lastLine[8192] = {};
    // Every line handed over, one after the other, while there is room.
    std::size_t transcriptUnits = 0;
    bool transcriptFull = false;
    char16_t transcript[1 << 21] = {};
};

extern "C" typedef StubTraceState* (*PFN_StubTraceState)();
