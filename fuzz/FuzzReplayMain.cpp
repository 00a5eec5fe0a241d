// Runs a fuzz target without libFuzzer, so every compiler and CI run it:
// the committed seeds, then a fixed sweep of generated inputs. With file
// arguments it replays those files instead (a crash found by the fuzzer).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "fuzz/FuzzSeeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool ReplayFile(const char* path)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return false;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.insert(bytes.end(), buffer, buffer + count);
    std::fclose(file);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            if (!ReplayFile(argv[i])) return 1;
        std::printf("replayed %d files\n", argc - 1);
        return 0;
    }

    for (std::size_t i = 0; i < kFuzzSeedCount; ++i) LLVMFuzzerTestOneInput(kFuzzSeeds[i].data, kFuzzSeeds[i].size);

    // Half the bytes are tokens, half come from a few interesting ones.
    const std::uint8_t kBytes[] = {'a', '.', '\r', '\n', ' ', 0, 0xff, 'R'};
    std::mt19937 random(20240611u);
    const int kSweep = 400;
    std::vector<std::uint8_t> input;
    for (int run = 0; run < kSweep; ++run) {
        input.resize(random() % 300);
        for (std::uint8_t& byte : input)
            byte = (random() & 1) ? static_cast<std::uint8_t>(0xE0 + random() % 32) : kBytes[random() % sizeof(kBytes)];
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replayed %zu seeds and %d generated inputs\n", kFuzzSeedCount, kSweep);
    return 0;
}
