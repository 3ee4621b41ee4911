/*
 * Keeps a four-level summary of one series and answers a query over a stretch of samples by
 * joining whole blocks where they fit and scanning single samples elsewhere. Add feeds each sample
 * into level 0's open block and passes every block that closes up to the next level. DropFront
 * records how many samples were dropped and discards the blocks that lost any of them. Span walks
 * the stretch, asking BlockAt for the largest complete block that starts at each position.
 * Positions count from the series' first sample ever, so FDropped turns a current index into that
 * count.
 */
#include "trendsummary.h"

#include <algorithm>
#include <cmath>

// Each step picks its result with a conditional rather than a branch. A sample that is not ok
// overwrites notOk, so the last such sample wins, as Join keeps it.
TTrendSpan TrendSpanOf(const double* Values, const uint16_t* States, uint16_t OkCode, size_t First,
                       size_t Last) {
    TTrendSpan span;
    double low = span.Low, high = span.High;
    int32_t notOk = -1;
    for (size_t i = First; i < Last; ++i) {
        const double value = Values[i];
        const bool ok = States[i] == OkCode && !std::isnan(value);
        low = ok && value < low ? value : low;
        high = ok && value > high ? value : high;
        notOk = ok ? notOk : int32_t{States[i]};
    }
    span.Low = low;
    span.High = high;
    span.NotOk = notOk;
    return span;
}

void TTrendSummary::Add(double Value, bool Ok, uint16_t State) {
    TTrendSpan sample;
    if (Ok)
        sample.Low = sample.High = Value;
    else
        sample.NotOk = State;
    FLevels[0].Open.Join(sample);
    ++FCount;
    // Each level's block closes when the count reaches a multiple of its size, and
    // joins the open block of the level above.
    for (size_t l = 0; l < kLevels && FCount % BlockSize(l) == 0; ++l) {
        TLevel& level = FLevels[l];
        level.Blocks.push_back(level.Open);
        if (l + 1 < kLevels)
            FLevels[l + 1].Open.Join(level.Open);
        level.Open = TTrendSpan();
    }
}

void TTrendSummary::DropFront(size_t Count) {
    FDropped += Count;
    // A block that lost samples no longer stands for what is left: drop it too.
    for (size_t l = 0; l < kLevels; ++l) {
        TLevel& level = FLevels[l];
        // Rounding up keeps only the blocks that are still whole: with 20 samples dropped, level 0
        // (size 16) keeps blocks from (20+15)/16 = 2 on, because block 1 (samples 16 to 31) lost
        // four.
        const uint64_t firstKept = (FDropped + BlockSize(l) - 1) / BlockSize(l);
        const auto drop = static_cast<std::ptrdiff_t>(
            std::min<uint64_t>(level.Blocks.size(), firstKept - std::min(firstKept, level.First)));
        level.Blocks.erase(level.Blocks.begin(), level.Blocks.begin() + drop);
        level.First = std::max(level.First, firstKept);
    }
}

const TTrendSpan* TTrendSummary::BlockAt(uint64_t At, uint64_t End, uint64_t& Size) const {
    for (size_t l = kLevels; l-- > 0;) {
        const TLevel& level = FLevels[l];
        const uint64_t size = BlockSize(l), block = At / size;
        // Levels are tried from the highest down. At = 4096 with End = 8192 fails level 3 (4096 %
        // 65536 != 0) but gets level-2 block 1, if that block is still kept.
        if (At % size == 0 && At + size <= End && block >= level.First &&
            block - level.First < level.Blocks.size()) {
            Size = size;
            return &level.Blocks[block - level.First];
        }
    }
    return nullptr;
}

TTrendSpan TTrendSummary::Span(const double* Values, const uint16_t* States, uint16_t OkCode,
                               size_t First, size_t Last) const {
    TTrendSpan span;
    uint64_t at = FDropped + First;
    const uint64_t end = FDropped + Last;
    while (at < end) {
        uint64_t size = 0;
        if (const TTrendSpan* block = BlockAt(at, end, size)) {
            span.Join(*block);
            at += size;
            continue;
        }
        // Single samples up to the next block's start (or the end).
        const uint64_t next = std::min(end, (at / BlockSize(0) + 1) * BlockSize(0));
        span.Join(TrendSpanOf(Values, States, OkCode, static_cast<size_t>(at - FDropped),
                              static_cast<size_t>(next - FDropped)));
        at = next;
    }
    return span;
}
