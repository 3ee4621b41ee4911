// Random numbers for the tests' generated cases: the Mersenne twister of std::mt19937
// (the same sequence for the same seed), with its results typed as the 32-bit words
// they are. std::mt19937 hands them out as uint_fast32_t, 64 bits wide on Linux, so
// every value put into a uint32_t would be a narrowing conversion.
//
// Threads: an engine belongs to one thread.
#pragma once

#include <cstdint>
#include <random>

using TRandom32 =
    std::mersenne_twister_engine<uint32_t, 32, 624, 397, 31, 0x9908b0df, 11, 0xffffffff, 7,
                                 0x9d2c5680, 15, 0xefc60000, 18, 1812433253>;
static_assert(TRandom32::max() == std::mt19937::max());
