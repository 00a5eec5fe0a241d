// A retrieved message through the store (hold, unstuff, write, read back,
// re-stuff) against writing and reading the same bytes with plain
// fwrite/fread. Both run in every iteration, in turn, so that both see the
// same machine; the store's time is the iteration time, and the counters
// give both means and their ratio.
//   RoundTrip/<MB>/<dotted lines in 64>
// And the dot-stream decoder alone over the same body in pieces of 64 KiB:
// finding the end only (what every multi-line answer passing through
// costs) and unstuffing.
//   Decode/<find_end 1, unstuff 0>/<dotted lines in 64>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/DotStream.h"
#include "lib/MailMessage.h"
#include "platform/Files.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// The server's answer: lines of 20 to 80 bytes, dotted of them (stuffed, so
// beginning with two or more dots) in every 64.
std::string ServerAnswer(std::size_t size, int dotted)
{
    static const char* const kPlain[] = {
        "Received: from mail.example.org by relay.example.net with ESMTP id 12345\r\n",
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod\r\n",
        "tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim\r\n",
        "c29tZSBiYXNlNjQgdGV4dCBvZiBhbiBhdHRhY2htZW50IGF0dGFjaGVkIGhlcmUgYW5kIGE=\r\n",
        "veniam, quis nostrud exercitation.\r\n",
    };
    static const char* const kDotted[] = {
        "..signature -- with a dot that the server doubled for us\r\n",
        "...\r\n",
        "..\r\n",
        "..indented text after a leading dot\r\n",
    };
    std::string out;
    out.reserve(size + 128);
    for (std::size_t i = 0; out.size() < size; ++i) {
        const std::size_t slot = i % 64;
        // Spread the dotted lines over the 64.
        if (dotted > 0 && slot * static_cast<std::size_t>(dotted) % 64 < static_cast<std::size_t>(dotted))
            out += kDotted[i % 4];
        else
            out += kPlain[i % 5];
    }
    return out + ".\r\n";
}

struct Folder {
    Folder()
    {
        path = std::filesystem::temp_directory_path() / ("mailmessage-bench-" + std::to_string(std::random_device()()));
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        name = path.string() + platform::PathSeparator();
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
    std::string name;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

constexpr int kPiece = 64 * 1024; // what one receive from the server gives
constexpr int kReadRoom = 4608;   // paced delivery: reads of 3072

// Hold in pieces as received, deliver in reads of 3072.
bool StoreRoundTrip(CMailMessage& store, const std::string& folder, const std::string& server,
                    std::vector<char>& output)
{
    const unsigned limit = static_cast<unsigned>(server.size() / 1024 + 1);
    if (store.Prepare(folder.c_str(), limit, nullptr, 1) != 0) return false;
    bool bOverLimit = false;
    for (std::size_t at = 0; at < server.size(); at += kPiece) {
        const int chunk = static_cast<int>(std::min<std::size_t>(kPiece, server.size() - at));
        if (store.WriteToFile(server.data() + at, chunk, bOverLimit)) break;
    }
    std::size_t delivered = 0;
    bool bEndOfFile = false;
    while (!bEndOfFile) {
        const int n = store.ReadFromFile(output.data(), kReadRoom, bEndOfFile);
        if (n < 0) return false;
        delivered += static_cast<std::size_t>(n);
    }
    store.Clear();
    return delivered + 3 == server.size();
}

// The same bytes written in one block and read back in one block.
bool PlainRoundTrip(const std::string& name, const std::string& server, std::vector<char>& input)
{
    std::FILE* out = std::fopen(name.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(server.data(), server.size(), 1, out) == 1;
    std::fclose(out);
    std::FILE* in = std::fopen(name.c_str(), "rb");
    if (in == nullptr) return false;
    const std::size_t count = std::fread(input.data(), 1, input.size(), in);
    std::fclose(in);
    std::remove(name.c_str());
    benchmark::DoNotOptimize(input.data());
    return written && count == server.size();
}

void RoundTrip(benchmark::State& state)
{
    static Folder folder;
    const std::string server = ServerAnswer(static_cast<std::size_t>(state.range(0)) * kMiB,
                                            static_cast<int>(state.range(1)));
    const std::string plainName = folder.name + "plain.tmp";
    std::vector<char> input(server.size());
    std::vector<char> output(kReadRoom);
    CMailMessage store;
    double plainSeconds = 0, storeSeconds = 0;
    bool plainFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const Clock::time_point start = Clock::now();
            if ((turn == 0) == plainFirst) {
                if (!PlainRoundTrip(plainName, server, input)) state.SkipWithError("plain round trip failed");
                plainSeconds += Seconds(start);
            } else {
                if (!StoreRoundTrip(store, folder.name, server, output)) state.SkipWithError("store round trip failed");
                const double seconds = Seconds(start);
                storeSeconds += seconds;
                state.SetIterationTime(seconds);
            }
        }
        plainFirst = !plainFirst;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["plain_ms"] = plainSeconds * 1e3 / iterations;
    state.counters["store_ms"] = storeSeconds * 1e3 / iterations;
    state.counters["ratio"] = plainSeconds > 0 ? storeSeconds / plainSeconds : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * server.size()));
}

void Decode(benchmark::State& state)
{
    const std::string server = ServerAnswer(32 * kMiB, static_cast<int>(state.range(1)));
    const bool findEnd = state.range(0) != 0;
    std::vector<char> out(kPiece + 1);
    for (auto _ : state) {
        CDotDecoder decoder;
        std::size_t produced = 0;
        bool ended = false;
        for (std::size_t at = 0; at < server.size() && !ended; at += kPiece) {
            const int piece = static_cast<int>(std::min<std::size_t>(kPiece, server.size() - at));
            const CDotDecoder::Result r = decoder.Feed(server.data() + at, piece, findEnd ? nullptr : out.data());
            produced += static_cast<std::size_t>(r.produced);
            ended = r.ended;
        }
        benchmark::DoNotOptimize(produced);
        benchmark::DoNotOptimize(out.data());
        if (!ended) state.SkipWithError("no end found");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * server.size()));
}

} // namespace

BENCHMARK(Decode)->ArgNames({"find_end", "dotted_in_64"})->ArgsProduct({{1, 0}, {24, 4, 0}})->Unit(benchmark::kMillisecond);

BENCHMARK(RoundTrip)
    ->ArgNames({"MB", "dotted_in_64"})
    ->ArgsProduct({{1, 10, 50}, {24, 4}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
