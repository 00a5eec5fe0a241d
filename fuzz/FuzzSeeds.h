// The seed corpus of one fuzz target, compiled into its replay program.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzSeed {
    const char* name;
    const std::uint8_t* data;
    std::size_t size;
};

extern const FuzzSeed kFuzzSeeds[];
extern const std::size_t kFuzzSeedCount;
