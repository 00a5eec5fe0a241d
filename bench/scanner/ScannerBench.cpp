// The built-in scanner on message files of 10 and 50 MiB: the whole scan
// (read once into a buffer of the file's size, then one linear search) and
// the search alone over bytes in memory. The counter ms_per_MiB should stay
// the same for both sizes (linear time); the goal is at most 0.2 ms/MiB for
// the whole scan of a file the system has cached.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "host/Scanners.h"
#include "platform/Files.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Mail-like bytes: base64 lines, as an attachment is sent, and no test string.
std::string MessageBytes(std::size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "From: a@example.org\r\nSubject: big\r\n\r\n";
    std::uint32_t seed = 12345;
    while (out.size() < size) {
        for (int i = 0; i < 76; ++i) {
            seed = seed * 1103515245u + 12345u;
            out.push_back(alphabet[(seed >> 16) & 63]);
        }
        out += "\r\n";
    }
    out.resize(size);
    return out;
}

class MessageFile {
public:
    explicit MessageFile(std::size_t size)
    {
        char folder[260] = {};
        platform::SystemTempDirectory(folder, sizeof(folder));
        platform::CreateTempFile(folder, "bnc", m_path);
        const std::string bytes = MessageBytes(size);
        std::FILE* file = std::fopen(m_path, "wb");
        if (file) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
    }
    ~MessageFile() { platform::RemoveFile(m_path); }
    std::string Path() const { return m_path; }

private:
    char m_path[260] = {};
};

void PerMiB(benchmark::State& state, std::size_t megabytes)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * megabytes * kMiB));
    // Seconds per MiB, shown scaled (u = microseconds).
    state.counters["time_per_MiB"] = benchmark::Counter(
        static_cast<double>(megabytes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// range(1): 0 reads the file in the scanner's default blocks, else in 16 MiB ones.
void BuiltInScanOfAFile(benchmark::State& state)
{
    const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
    MessageFile file(megabytes * kMiB);
    host::BuiltInScanner scanner(state.range(1) == 0 ? 0 : 16u << 20);
    for (auto _ : state) {
        host::Verdict verdict = scanner.ScanFile(file.Path());
        if (verdict.kind != host::VerdictKind::Clean) state.SkipWithError("the file did not scan clean");
        benchmark::DoNotOptimize(verdict);
    }
    PerMiB(state, megabytes);
}
BENCHMARK(BuiltInScanOfAFile)
    ->ArgNames({"MiB", "read"})
    ->Args({10, 0})
    ->Args({50, 0})
    ->Args({10, 1})
    ->Args({50, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BuiltInSearchInMemory(benchmark::State& state)
{
    const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
    const std::string bytes = MessageBytes(megabytes * kMiB);
    for (auto _ : state) {
        std::size_t at = host::FindTestVirus(bytes);
        benchmark::DoNotOptimize(at);
    }
    PerMiB(state, megabytes);
}
BENCHMARK(BuiltInSearchInMemory)->ArgName("MiB")->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
