// A trace library that records what the log hands it. Built once with all
// five exports and once without ZuZavSetDebugConfig.
#include "tests/unit/common/StubTrace.h"

#include <cstring>

namespace {
// One record per loaded copy of the library, written by the exports below. Apart from the three
// atomic switches its fields are plain, so reading them while another thread logs would be a race.
StubTraceState g_state;
}

extern "C" {

// Has C linkage so that it can be found by its plain name. The pointer it returns is good only
// while the library stays loaded.
STUB_EXPORT StubTraceState* StubTraceStateOf()
{
    return &g_state;
}

STUB_EXPORT std::int32_t ZuZavInitialize(std::uint64_t* handle, const VaDadavu::WideDebugConfig* config)
{
    ++g_state.initializeCalls;
    // A copy, so the test can still inspect the configuration once the caller's own is gone.
    std::memcpy(&g_state.received, config, sizeof(g_state.received));
    *handle = g_state.handleToGive;
    return g_state.initializeResult;
}

STUB_EXPORT std::int32_t ZuZavUninitialize(std::uint64_t handle)
{
    ++g_state.uninitializeCalls;
    g_state.lastHandle = handle;
    return 0;
}

STUB_EXPORT std::int32_t ZuZavTrace(std::uint64_t handle, const void* localTime, const char16_t* line)
{
    ++g_state.traceCalls;
    g_state.lastHandle = handle;
    std::memcpy(&g_state.lastTime, localTime, sizeof(g_state.lastTime));
    std::size_t n = 0;
    // Stops at 8191 units, leaving the last of the 8192 for the terminator.
    while (line[n] != 0 && n + 1 < sizeof(g_state.lastLine) / sizeof(g_state.lastLine[0])) {
        g_state.lastLine[n] = line[n];
        ++n;
    }
    g_state.lastLine[n] = 0;
    const std::size_t room = sizeof(g_state.transcript) / sizeof(g_state.transcript[0]) - g_state.transcriptUnits;
    // Strictly less, so at least one zero unit always remains behind the transcript and ends it.
    if (n < room) {
        std::memcpy(g_state.transcript + g_state.transcriptUnits, line, n * sizeof(char16_t));
        g_state.transcriptUnits += n;
    } else {
        g_state.transcriptFull = true;
    }
    return g_state.traceResult;
}

#ifndef STUB_WITHOUT_SET_CONFIG
STUB_EXPORT std::int32_t ZuZavSetDebugConfig(std::uint64_t, const VaDadavu::NarrowDebugConfig*)
{
    return 0;
}
#endif

STUB_EXPORT std::int32_t ZuZavGetDebugConfig(std::uint64_t handle, VaDadavu::NarrowDebugConfig* config)
{
    ++g_state.getConfigCalls;
    g_state.lastHandle = handle;
    // Read once, so both fields come from the same source even if a test flips the switch during
    // the call.
    const bool own = g_state.reportOwnSwitches.load();
    config->Enable = own ? g_state.reportEnable.load() : g_state.received.Enable;
    config->Level = own ? g_state.reportLevel.load() : g_state.received.Level;
    return g_state.getConfigResult;
}

} // extern "C"
