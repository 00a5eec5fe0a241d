// A log call whose level is not admitted (goal: under 1 microsecond, also with
// 64 threads logging at once) and one that is, through the trace-library
// stand-in writing to a file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common/srclib/DebugLog.h"
#include "Common/srclib/RiVevo_IniFile.h"
#include "Common/srclib/Utility.h"
#include "platform/Clock.h"

namespace {

VaDadavu::DebugLog g_benchLog;

// With threads, Time is the wall time over the calls of all threads (one call
// per that much time, process-wide); thread_ns is what one call takes as its
// own thread sees it, waits for the lock and for a core included.
void NotAdmitted(benchmark::State& state)
{
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(g_benchLog.Trace(__FILE__, __LINE__, 16, "<-- CPop3Handle::Main in."));
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["thread_ns"] =
        benchmark::Counter(elapsed.count() / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(NotAdmitted)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void Admitted(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(
            g_benchLog.Trace(__FILE__, __LINE__, 256, "[CProxySockets] connect error (%d)", 111));
}
BENCHMARK(Admitted);

} // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    const fs::path folder =
        fs::temp_directory_path() / ("log-bench-" + std::to_string(platform::CurrentProcessId()));
    fs::create_directories(folder);
    const std::string library = VaDadavu::DebugLog::TraceLibraryName();
    fs::copy_file(VaDadavu::GetApplicationPath() + library, folder / library, fs::copy_options::overwrite_existing);
    std::ofstream(folder / "DoDarar.ini", std::ios::binary)
        << "[InteractiveSession]\r\nEnable=1\r\nLevel=256\r\nLogFolder=" << (folder / "").string() << "\r\n";

    const std::string folderText = (folder / "").string();
    if (!g_benchLog.Initialize("VedaDiz3", VaDadavu::Storage::Key(1, folderText.c_str(), "DoDarar.ini"))) {
        std::fprintf(stderr, "the trace library did not start from %s\n", folderText.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_benchLog.Uninitialize();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
