// A retrieved message through the store (hold, unstuff, write, read back,
// re-stuff) against writing and reading the same bytes with plain
// fwrite/fread, for messages of 1, 10 and 50 MB with many dotted lines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/MailMessage.h"
#include "platform/Files.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// About a quarter of the lines begin with a dot once stuffed.
std::string ServerAnswer(std::size_t size)
{
    static const char* const kLines[] = {
        "Received: from mail.example.org by relay.example.net with ESMTP id 12345\r\n",
        "..signature -- with a dot that the server doubled for us\r\n",
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod\r\n",
        "tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim\r\n",
        "...\r\n",
        "veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea\r\n",
        "..\r\n",
        "c29tZSBiYXNlNjQgdGV4dCBvZiBhbiBhdHRhY2htZW50IGF0dGFjaGVkIGhlcmUgYW5kIGE=\r\n",
    };
    std::string out;
    out.reserve(size + 128);
    for (std::size_t i = 0; out.size() < size; ++i) out += kLines[i % 8];
    return out + ".\r\n";
}

struct Folder {
    Folder()
    {
        path = std::filesystem::temp_directory_path() / ("mailmessage-bench-" + std::to_string(std::random_device()()));
        std::filesystem::create_directories(path);
        name = path.string() + platform::PathSeparator();
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
    std::string name;
};

Folder& BenchFolder()
{
    static Folder folder;
    return folder;
}

void StoreRoundTrip(benchmark::State& state)
{
    const std::string server = ServerAnswer(static_cast<std::size_t>(state.range(0)) * kMiB);
    const unsigned limit = static_cast<unsigned>(server.size() / 1024 + 1);
    std::vector<char> output(4096);
    CMailMessage store;
    for (auto _ : state) {
        if (store.Prepare(BenchFolder().name.c_str(), limit, nullptr, 1) != 0) {
            state.SkipWithError("Prepare failed");
            break;
        }
        bool bOverLimit = false;
        for (std::size_t at = 0; at < server.size(); at += 4095) {
            const int chunk = static_cast<int>(std::min<std::size_t>(4095, server.size() - at));
            if (store.WriteToFile(server.data() + at, chunk, bOverLimit)) break;
        }
        std::size_t delivered = 0;
        bool bEndOfFile = false;
        while (!bEndOfFile) {
            const int n = store.ReadFromFile(output.data(), 4096, bEndOfFile);
            if (n < 0) break;
            delivered += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(delivered);
        if (delivered + 3 != server.size()) state.SkipWithError("read-back differs in size");
        store.Clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * server.size()));
}

// The same bytes written in one block and read back in one block.
void PlainRoundTrip(benchmark::State& state)
{
    const std::string server = ServerAnswer(static_cast<std::size_t>(state.range(0)) * kMiB);
    const std::string name = BenchFolder().name + "plain.tmp";
    std::vector<char> input(server.size());
    for (auto _ : state) {
        std::FILE* out = std::fopen(name.c_str(), "wb");
        std::fwrite(server.data(), server.size(), 1, out);
        std::fclose(out);
        std::FILE* in = std::fopen(name.c_str(), "rb");
        const std::size_t count = std::fread(input.data(), 1, input.size(), in);
        std::fclose(in);
        std::remove(name.c_str());
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(input.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * server.size()));
}

} // namespace

BENCHMARK(PlainRoundTrip)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreRoundTrip)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
