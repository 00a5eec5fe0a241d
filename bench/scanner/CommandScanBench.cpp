// One message scanned by a command that exits at once (the system's `true`):
// what dodarar adds to a command scanner per message, starting the program
// and waiting for its end. The wait must cost nothing beyond the program's
// own run time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "host/Scanners.h"
#include "platform/Files.h"

namespace {

void CommandScanOfAMessage(benchmark::State& state)
{
    char folder[260] = {};
    char path[260] = {};
    platform::SystemTempDirectory(folder, sizeof(folder));
    if (!platform::CreateTempFile(folder, "bnc", path)) {
        state.SkipWithError("no message file");
        return;
    }
    host::CommandScanner scanner({"true", "{}"}, 20000);
    for (auto _ : state) {
        host::Verdict verdict = scanner.ScanFile(path);
        if (verdict.kind != host::VerdictKind::Clean) state.SkipWithError("the command did not answer clean");
        benchmark::DoNotOptimize(verdict);
    }
    platform::RemoveFile(path);
}
BENCHMARK(CommandScanOfAMessage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
