// Link statistics of a Modbus driver, per station: what became of every exchange
// (a good answer, a time-out, an exception answer, an answer of another unit or
// function, a broken frame, a link lost on the way), the answers that came after
// their exchange had ended, the outcome of every write in three kinds (confirmed,
// rejected, unknown) besides those never sent, and the answer latency over a sliding
// window of the last exchanges. From a snapshot of them, LinkHints says in one
// sentence each what the figures point at.
//
// Threads: Record runs in the exchange (the scan thread, or a caller holding the
// driver's write lock), Snapshot and Reset on any thread (the main thread). One small
// mutex guards the figures; recording allocates nothing once a station has been met.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What one exchange came to.
enum TLinkOutcome : uint8_t {
    loGood,      // an answer that carried what was asked for
    loTimeout,   // nothing came in time
    loException, // the device refused the request with an exception answer
    loForeign,   // a sound answer of another unit or for another function
    loBroken,    // no sound frame: check sum, header or length wrong, or cut short
    loLost       // the link went away during the exchange
};

// "ok", "timeout", "exception N", "foreign", "broken", "lost".
std::string LinkOutcomeText(TLinkOutcome Outcome, uint8_t ExceptionCode);

// One exchange as the statistics take it.
struct TExchangeNote {
    static constexpr uint32_t kNoLatency = UINT32_MAX;
    uint8_t Station = 0;
    TLinkOutcome Outcome = loTimeout;
    uint8_t ExceptionCode = 0; // with loException
    bool Write = false;
    // Answers of ended exchanges met on the way (input waiting before the request,
    // frames of earlier transactions).
    uint16_t LateAnswers = 0;
    // Sound frames of stations the driver never asks, waiting before the request
    // (another master's traffic); counted with the foreign answers.
    uint16_t ForeignFrames = 0;
    // From the request having gone out to the start of its answer; kNoLatency when
    // no answer started in time.
    uint32_t LatencyUs = kNoLatency;
    // A Modbus TCP answer taken although it did not carry its request's transaction
    // identifier: the device answers every request with identifier 0.
    bool TidNotEchoed = false;
};

// The figures of one station since the last reset, and of its recent window.
struct TStationFigures {
    int32_t Station = 0;
    uint64_t Requests = 0;
    uint64_t Good = 0;
    uint64_t Timeouts = 0;
    uint64_t ExceptionAnswers = 0;
    std::array<uint64_t, 256> Exceptions{}; // by exception code
    // Exchanges that ended with an answer of another unit or function, and frames of
    // stations never asked met before a request.
    uint64_t Foreign = 0;
    uint64_t Late = 0;
    uint64_t Broken = 0;
    uint64_t Lost = 0;
    // Writes: confirmed by the device, rejected with an exception, outcome unknown
    // (the device may or may not have acted), refused before sending (no link).
    uint64_t WritesConfirmed = 0;
    uint64_t WritesRejected = 0;
    uint64_t WritesUnknown = 0;
    uint64_t WritesNotSent = 0;
    // The rejected writes the device answered with exception 1 (illegal function): over
    // Modbus/TCP Security, the role in the program's certificate may not allow them.
    uint64_t WritesIllegalFunction = 0;
    // Answers taken without their request's transaction identifier (identifier 0).
    uint64_t TidNotEchoed = 0;
    // Over the last kWindow exchanges: those that got an answer of any kind (not a
    // time-out, not lost), the broken ones among them, and the latency of the good
    // and exception answers (nearest-rank percentiles, ms).
    uint32_t WindowAnswered = 0;
    uint32_t WindowBroken = 0;
    uint32_t LatencySamples = 0;
    double LatencyMedianMs = 0;
    double LatencyP99Ms = 0;
    double LatencyMaxMs = 0;
};

class TLinkStats {
public:
    // Exchanges in the sliding window of every station.
    static constexpr size_t kWindow = 256;

    TLinkStats();
    ~TLinkStats();
    TLinkStats(const TLinkStats&) = delete;
    TLinkStats& operator=(const TLinkStats&) = delete;

    // Counts one exchange that sent its request.
    void Record(const TExchangeNote& Note);
    // Counts a write refused before sending: there was no link.
    void RecordWriteNotSent(uint8_t Station);
    // Forgets every figure.
    void Reset();
    // The figures of every station met since the last reset, in station order.
    std::vector<TStationFigures> Snapshot() const;

    // Recording can be switched off (a benchmark compares the cost in one run).
    void SetEnabled(bool Enabled) { FEnabled.store(Enabled); }
    bool GetEnabled() const { return FEnabled.load(); }

private:
    struct TSample {
        uint32_t LatencyUs;
        TLinkOutcome Outcome;
    };
    struct TStation {
        TStationFigures Figures;
        std::array<TSample, kWindow> Window;
        size_t Next = 0;  // where the next sample goes
        size_t Count = 0; // samples held, at most kWindow
    };
    // The station's figures, made at its first exchange (under FCS).
    TStation& StationOf(uint8_t Station);

    mutable std::mutex FCS;
    std::array<TStation*, 256> FByNumber{};
    std::vector<std::unique_ptr<TStation>> FStations;
    std::atomic<bool> FEnabled{true};
};

// The nearest-rank percentile P (0 < P <= 100) of Sorted (ascending, not empty).
uint32_t NearestRank(const std::vector<uint32_t>& Sorted, double P);

// What the figures point at, one sentence each with the figure that says so.
enum THintKind : int32_t {
    hkSlowAnswers, // the 99th-percentile latency is above 70 % of the time limit
    hkLateAnswers, // answers came after their exchange had ended
    hkForeign,     // answers of another unit or function: another master?
    hkAllBroken,   // every recent answer broken: wrong baud rate or parity?
    hkRoleRefused, // writes refused with exception 1 over TLS: the certificate's role?
    hkNoTidEcho    // Modbus TCP answers carry transaction identifier 0, not the request's
};
struct TLinkHint {
    int32_t Station = 0;
    THintKind Kind = hkSlowAnswers;
    std::string Text;
};
// The hint of a device that answers with transaction identifier 0.
inline constexpr const char* SHintNoTidEcho = "the device does not echo transaction ids";
// Latency share of the time limit above which answers count as slow, in percent.
inline constexpr uint32_t kSlowAnswerPercent = 70;
// Answers a window needs before its latency or its broken frames say anything.
inline constexpr uint32_t kMinLatencySamples = 5;
inline constexpr uint32_t kMinBrokenAnswers = 3;
// The hints of one station's figures. TimeLimitMs: how long the port waits for the
// start of an answer (0: unknown, no latency hint); Serial: the link is a serial line
// (a broken answer there points at the line settings).
std::vector<TLinkHint> LinkHints(const TStationFigures& Figures, uint32_t TimeLimitMs, bool Serial);
