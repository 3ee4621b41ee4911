// What the trend view shows: the history of register entries as samples (time, value,
// state), one series per entry named by the text the page wrote for it ("10"; typed
// entries keep their text too), and the view of a time window as one column per pixel
// (TTrendFrame): the lowest and highest value an entry had in it while it was "ok",
// and the state it had when it was not. A column with no "ok" moment is a gap. The
// live history (what the page's registers did while the program runs) and an opened
// recording are each one TTrendStore.
//
// Threads: none of its own; a store belongs to one thread at a time (the main thread
// in the program, the test's or benchmark's own).
#pragma once

#include "trendsummary.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

// A value that is not known (no read yet).
inline constexpr double kNoTrendValue = std::numeric_limits<double>::quiet_NaN();
// The state of a register whose value is current.
inline constexpr const char* STrendStateOk = "ok";

// One entry's samples in time order: each holds from its time until the next one.
struct TTrendSeries {
    std::vector<int64_t> Times; // ms since 1970-01-01 UTC
    std::vector<double> Values; // kNoTrendValue: not known
    std::vector<uint16_t> States;
    // What a column over many of the samples needs, kept as they come and go.
    TTrendSummary Summary;
};

// A window seen as Width columns of equal time.
struct TTrendColumns {
    std::string Entry;
    std::vector<double> Min, Max; // NaN where the entry was never "ok" in the column
    // The state the entry had in the column when it was not "ok" at some moment of it
    // (the last such), else the code of "ok"; 0 ("") before its first sample.
    std::vector<uint16_t> State;
};
struct TTrendFrame {
    int64_t From = 0, To = 0; // the window [From, To), ms since 1970-01-01 UTC
    int32_t Width = 0;
    std::vector<std::string> States; // the texts of the state codes; States[0] is ""
    std::vector<TTrendColumns> Entries;
};

class TTrendStore {
public:
    TTrendStore();

    // A sample of Entry at TimeMs; a sample older than the entry's last one is taken
    // as of the last one's time (the history stays in order).
    void Add(const std::string& Entry, int64_t TimeMs, double Value, const std::string& State);
    // The code of a state text (made on first use).
    uint16_t StateCode(const std::string& State);
    const std::vector<std::string>& StateTexts() const { return FStates; }

    // The series of Entry, null when it has none.
    const TTrendSeries* Find(const std::string& Entry) const;
    // The entries with samples, in text order.
    std::vector<std::string> Entries() const;
    // The first and last sample's time over all entries (0 and 0 when empty).
    int64_t FirstTime() const { return FFirst; }
    int64_t LastTime() const { return FLast; }
    size_t SampleCount() const { return FSamples; }
    // Drops the samples before TimeMs that no longer hold at TimeMs.
    void DropBefore(int64_t TimeMs);
    void Clear();

    // Entries in [From, To) as Width columns; what happened after EndMs is not known
    // yet (a gap). An entry without samples gives columns of gaps.
    TTrendFrame Window(const std::vector<std::string>& Entries, int64_t From, int64_t To,
                       int32_t Width, int64_t EndMs) const;

private:
    std::map<std::string, TTrendSeries> FSeries;
    std::vector<std::string> FStates;
    std::map<std::string, uint16_t> FStateCodes;
    int64_t FFirst = 0, FLast = 0;
    size_t FSamples = 0;
};

// The window as the trend page reads it, as bytes (little-endian, every array at a
// multiple of 8 bytes from the start, so the page takes it as typed arrays in place):
//   "WTC1", uint32 N, N bytes of JSON {"from":F,"to":T,"width":W,"end":E,
//     "states":["","ok",...],"entries":["10",...]}, blanks up to a multiple of 8;
//   float64 x[2W]: each column's start and middle (ms since 1970-01-01 UTC);
//   per entry float64 y[2W]: each column's lowest and highest "ok" value, NaN for a gap;
//   per entry uint16 state[W], then zero bytes up to a multiple of 8.
// End: the time the columns are known up to (those from there on may still change).
inline constexpr const char* STrendColumnsMagic = "WTC1";
std::string EncodeTrendColumns(const TTrendFrame& Window, int64_t EndMs);
