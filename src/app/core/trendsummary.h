// A summary of one trend series (trendstore.h) that makes a column over many samples
// cheap: a pyramid of blocks of 16, 256, 4096 and 65536 samples, each holding what a
// column needs of its samples (the lowest and highest "ok" value, the state of the last
// sample that was not "ok"). It is kept up to date as samples are added at the end and
// dropped at the front; a stretch of samples is then the few blocks that cover it and
// the samples at its ends, giving exactly what a pass over every sample gives
// (TrendSpanOf).
//
// Threads: none of its own; it belongs to its series' store (one thread at a time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// What a column needs of a stretch of samples.
struct TTrendSpan {
    double Low = std::numeric_limits<double>::infinity();   // lowest "ok" value
    double High = -std::numeric_limits<double>::infinity(); // highest "ok" value
    int32_t NotOk = -1; // the state code of the last sample not "ok"; -1: none was

    bool AnyOk() const { return Low <= High; }
    // Adds the samples of Later, which come after these.
    void Join(const TTrendSpan& Later) {
        Low = Later.Low < Low ? Later.Low : Low;
        High = Later.High > High ? Later.High : High;
        NotOk = Later.NotOk >= 0 ? Later.NotOk : NotOk;
    }
};

// The plain pass: samples [First, Last) of Values and States, "ok" where the state is
// OkCode and the value is known. One pass without branches.
TTrendSpan TrendSpanOf(const double* Values, const uint16_t* States, uint16_t OkCode, size_t First,
                       size_t Last);

class TTrendSummary {
public:
    // The blocks of level L hold 16 << (4 * L) samples.
    static constexpr size_t kLevels = 4;
    static constexpr size_t kBlockShift = 4;

    // The next sample of the series, "ok" or not, with its state code.
    void Add(double Value, bool Ok, uint16_t State);
    // The first Count samples of the series were dropped.
    void DropFront(size_t Count);

    // Samples [First, Last) (indexes into the series as it is now) of Values and
    // States, which the summary was kept for; the same as TrendSpanOf.
    TTrendSpan Span(const double* Values, const uint16_t* States, uint16_t OkCode, size_t First,
                    size_t Last) const;

private:
    struct TLevel {
        std::vector<TTrendSpan> Blocks; // the complete ones, from block First on
        uint64_t First = 0;
        TTrendSpan Open; // the one being filled
    };
    static uint64_t BlockSize(size_t Level) { return uint64_t{1} << (kBlockShift * (Level + 1)); }
    // The block of the highest level that starts at sample At (counted from the series'
    // first sample ever) and ends by End, or null.
    const TTrendSpan* BlockAt(uint64_t At, uint64_t End, uint64_t& Size) const;

    std::array<TLevel, kLevels> FLevels;
    uint64_t FDropped = 0; // samples dropped at the front
    uint64_t FCount = 0;   // samples ever added
};
