/*
 * Gathers per-station Modbus link figures and turns them into hint sentences. Record and
 * RecordWriteNotSent add to a station's counters under FCS, and Record also writes into the
 * station's ring of recent samples. Snapshot copies the counters and rings under the lock and
 * works out the window figures after releasing it. LinkHints then reads one snapshot entry, and
 * Reset drops every station.
 */
#include "modbuslinkstats.h"

#include "textutils.h"

#include <algorithm>
#include <cmath>

namespace {

// What an exchange came to (link statistics, capture lines); an exception answer
// carries its exception code in decimal.
constexpr const char* SLinkOutcomeOk = "ok";
constexpr const char* SLinkOutcomeTimeout = "timeout";
constexpr const char* SLinkOutcomeExceptionFmt = "exception %u";
constexpr const char* SLinkOutcomeForeign = "foreign";
constexpr const char* SLinkOutcomeBroken = "broken";
constexpr const char* SLinkOutcomeLost = "lost";
// Hints, one sentence each: station, then the figures named.
constexpr const char* SHintSlowAnswersFmt =
    "Station %d takes long to answer (99th percentile %.1f ms, %u %% of the port's time "
    "limit of %u ms): raise the time limit or ease the device's load.";
constexpr const char* SHintLateAnswersFmt =
    "Station %d answers after the program has given up on the request (late answers: "
    "%llu): the time limit is too short for this device or gateway.";
constexpr const char* SHintForeignFmt =
    "Station %d gets answers from another unit or for another function (foreign answers: "
    "%llu): is a second master on the line?";
constexpr const char* SHintAllBrokenSerialFmt =
    "Station %d gets nothing but broken answers (the last %u: bad check sum, header or "
    "length): wrong baud rate or parity?";
constexpr const char* SHintAllBrokenTCPFmt =
    "Station %d gets nothing but broken answers (the last %u: bad header or length): is the "
    "device at this address a Modbus TCP device?";

} // namespace

// Any value not matched before the default, loLost included, reads as "lost"; the exception code
// is used only with loException, e.g. code 2 gives "exception 2".
std::string LinkOutcomeText(TLinkOutcome Outcome, uint8_t ExceptionCode) {
    switch (Outcome) {
    case loGood:
        return SLinkOutcomeOk;
    case loTimeout:
        return SLinkOutcomeTimeout;
    case loException:
        return FormatText(SLinkOutcomeExceptionFmt, static_cast<unsigned>(ExceptionCode));
    case loForeign:
        return SLinkOutcomeForeign;
    case loBroken:
        return SLinkOutcomeBroken;
    case loLost:
    default:
        return SLinkOutcomeLost;
    }
}

TLinkStats::TLinkStats() = default;
TLinkStats::~TLinkStats() = default;

// FByNumber maps a station number straight to its TStation. A station's first event allocates one,
// owned by FStations through unique_ptr, so it does not move when the vector grows. The caller
// must hold FCS.
TLinkStats::TStation& TLinkStats::StationOf(uint8_t Station) {
    TStation*& slot = FByNumber[Station];
    if (slot == nullptr) {
        FStations.push_back(std::make_unique<TStation>());
        slot = FStations.back().get();
        slot->Figures.Station = Station;
    }
    return *slot;
}

void TLinkStats::Record(const TExchangeNote& Note) {
    // Checked before taking the lock, so a switched-off recorder costs one atomic load.
    if (!FEnabled.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> guard(FCS);
    TStation& station = StationOf(Note.Station);
    TStationFigures& f = station.Figures;
    // Every note counts as one request, whatever its outcome. Late answers and foreign frames met
    // on the way add on top, so Foreign can exceed the number of loForeign outcomes.
    ++f.Requests;
    f.Late += Note.LateAnswers;
    f.Foreign += Note.ForeignFrames;
    f.TidNotEchoed += Note.TidNotEchoed ? 1 : 0;
    switch (Note.Outcome) {
    case loGood:
        ++f.Good;
        break;
    case loTimeout:
        ++f.Timeouts;
        break;
    case loException:
        ++f.ExceptionAnswers;
        ++f.Exceptions[Note.ExceptionCode];
        break;
    case loForeign:
        ++f.Foreign;
        break;
    case loBroken:
        ++f.Broken;
        break;
    case loLost:
        ++f.Lost;
        break;
    }
    if (Note.Write) {
        // Only the device's answer tells what it did: anything else leaves it open.
        if (Note.Outcome == loGood)
            ++f.WritesConfirmed;
        else if (Note.Outcome == loException) {
            ++f.WritesRejected;
            // An exception 1 answer counts both as rejected and as illegal function.
            if (Note.ExceptionCode == 1)
                ++f.WritesIllegalFunction;
        } else
            ++f.WritesUnknown;
    }
    // Ring of kWindow slots: Next wraps and overwrites the oldest sample, while Count stops at
    // kWindow. E.g. after 300 exchanges Next is 44 and Count is 256; Snapshot does not depend on
    // slot order.
    station.Window[station.Next] = {Note.LatencyUs, Note.Outcome};
    station.Next = (station.Next + 1) % kWindow;
    station.Count = std::min(station.Count + 1, kWindow);
}

void TLinkStats::RecordWriteNotSent(uint8_t Station) {
    if (!FEnabled.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> guard(FCS);
    // No request went out, so Requests and the window stay as they are; the station is still
    // created if this is its first event.
    ++StationOf(Station).Figures.WritesNotSent;
}

void TLinkStats::Reset() {
    std::lock_guard<std::mutex> guard(FCS);
    // The slots are emptied in the same locked step that frees the stations, so no slot points at
    // a freed TStation.
    FByNumber.fill(nullptr);
    FStations.clear();
}

// Rank = ceil(P/100 · n), 1-based. E.g. with n = 10, P 50 gives rank 5 (index 4), and P 99 gives
// ceil(9.9) = 10 (index 9, the largest). A rank below 1 maps to index 0, and the min keeps the
// index inside the vector.
uint32_t NearestRank(const std::vector<uint32_t>& Sorted, double P) {
    const double rank = std::ceil(P / 100.0 * static_cast<double>(Sorted.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return Sorted[std::min(index, Sorted.size() - 1)];
}

std::vector<TStationFigures> TLinkStats::Snapshot() const {
    std::vector<TStationFigures> out;
    std::vector<std::vector<TSample>> windows;
    {
        // Only copies under the lock; the window is worked out after it.
        std::lock_guard<std::mutex> guard(FCS);
        // Walking FByNumber rather than FStations gives the stations in number order, not in the
        // order they were first met.
        for (const TStation* station : FByNumber) {
            if (station == nullptr)
                continue;
            out.push_back(station->Figures);
            // Until the ring wraps, the samples sit in slots 0 .. Count-1; after that, Count is
            // kWindow and the whole array is copied.
            windows.emplace_back(station->Window.begin(), station->Window.begin() + station->Count);
        }
    }
    for (size_t i = 0; i < out.size(); ++i) {
        TStationFigures& f = out[i];
        std::vector<uint32_t> latencies;
        for (const TSample& sample : windows[i]) {
            // Time-outs and lost links got no answer. Foreign and broken answers count as answered
            // but give no latency.
            if (sample.Outcome == loTimeout || sample.Outcome == loLost)
                continue;
            ++f.WindowAnswered;
            if (sample.Outcome == loBroken)
                ++f.WindowBroken;
            // Without the kNoLatency test, a missing latency would sort to the top and become the
            // maximum.
            if ((sample.Outcome == loGood || sample.Outcome == loException) &&
                sample.LatencyUs != TExchangeNote::kNoLatency)
                latencies.push_back(sample.LatencyUs);
        }
        f.LatencySamples = static_cast<uint32_t>(latencies.size());
        if (latencies.empty())
            continue;
        std::sort(latencies.begin(), latencies.end());
        f.LatencyMedianMs = NearestRank(latencies, 50) / 1000.0;
        f.LatencyP99Ms = NearestRank(latencies, 99) / 1000.0;
        f.LatencyMaxMs = latencies.back() / 1000.0;
    }
    return out;
}

std::vector<TLinkHint> LinkHints(const TStationFigures& F, uint32_t TimeLimitMs, bool Serial) {
    std::vector<TLinkHint> hints;
    auto add = [&](THintKind Kind, std::string Text) {
        hints.push_back({F.Station, Kind, std::move(Text)});
    };
    // Compared without division: slow when P99 · 100 > 70 · limit. E.g. with a limit of 1000 ms
    // and a P99 of 750 ms, 75000 > 70000, reported as 75 %. A P99 of 700 ms makes the two sides
    // equal and gives no hint.
    if (TimeLimitMs > 0 && F.LatencySamples >= kMinLatencySamples &&
        F.LatencyP99Ms * 100 > double(kSlowAnswerPercent) * TimeLimitMs)
        add(hkSlowAnswers,
            FormatText(SHintSlowAnswersFmt, F.Station, F.LatencyP99Ms,
                       static_cast<unsigned>(std::lround(F.LatencyP99Ms * 100 / TimeLimitMs)),
                       TimeLimitMs));
    if (F.Late > 0)
        add(hkLateAnswers,
            FormatText(SHintLateAnswersFmt, F.Station, static_cast<unsigned long long>(F.Late)));
    if (F.Foreign > 0)
        add(hkForeign,
            FormatText(SHintForeignFmt, F.Station, static_cast<unsigned long long>(F.Foreign)));
    if (F.TidNotEchoed > 0)
        add(hkNoTidEcho, SHintNoTidEcho);
    // A single sound or foreign answer among the answered exchanges in the window suppresses this
    // hint.
    if (F.WindowAnswered >= kMinBrokenAnswers && F.WindowBroken == F.WindowAnswered)
        add(hkAllBroken, FormatText(Serial ? SHintAllBrokenSerialFmt : SHintAllBrokenTCPFmt,
                                    F.Station, F.WindowAnswered));
    return hints;
}
