// Link statistics of the Modbus driver: what the figures count, the latency window
// and its percentiles, recording from a scan thread while another thread reads, and
// the hints the figures give.
#include "modbuslinkstats.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a note for one exchange; fields it does not set, such as Write, ExceptionCode and
// LateAnswers, keep the values a default TExchangeNote gives them.
TExchangeNote Note(TLinkOutcome Outcome, uint32_t LatencyUs = TExchangeNote::kNoLatency,
                   uint8_t Station = 1) {
    TExchangeNote note;
    note.Station = Station;
    note.Outcome = Outcome;
    note.LatencyUs = LatencyUs;
    return note;
}

// Looks up one station in a fresh snapshot. When the station is absent it records a non-fatal
// failure and returns default figures, so the test goes on and reports the later mismatches too.
TStationFigures FiguresOf(const TLinkStats& Stats, int32_t Station) {
    for (const TStationFigures& f : Stats.Snapshot())
        if (f.Station == Station)
            return f;
    ADD_FAILURE() << "no figures of station " << Station;
    return TStationFigures();
}

// Fourteen notes go in: thirteen for station 1 and one, the last, for station 7. The two notes not
// sent add station 9, which never had a request.
TEST(LinkStats, EveryExchangeIsCountedByWhatItCameTo) {
    TLinkStats stats;
    TExchangeNote exception2 = Note(loException, 900);
    exception2.ExceptionCode = 2;
    // exception6 starts as a copy of exception2, so it keeps the 900 us latency and changes only
    // the code.
    TExchangeNote exception6 = exception2;
    exception6.ExceptionCode = 6;
    TExchangeNote lateGood = Note(loGood, 1500);
    lateGood.LateAnswers = 2;
    TExchangeNote writeOk = Note(loGood, 1000);
    writeOk.Write = true;
    // writeRefused copies exception2, so it counts as a third code-2 exception and also as a
    // rejected write.
    TExchangeNote writeRefused = exception2;
    writeRefused.Write = true;
    TExchangeNote writeTimeout = Note(loTimeout);
    writeTimeout.Write = true;
    TExchangeNote writeBroken = Note(loBroken);
    writeBroken.Write = true;
    // writeOk and the plain good note each add 1000 us, lateGood 1500 us and the four exception
    // answers 900 us each. Station 7's note is the only one with a 3000 us latency.
    for (const TExchangeNote& note :
         {Note(loGood, 1000), exception2, exception2, exception6, lateGood, Note(loTimeout),
          Note(loForeign), Note(loBroken), Note(loLost), writeOk, writeRefused, writeTimeout,
          writeBroken, Note(loGood, 3000, 7)})
        stats.Record(note);
    stats.RecordWriteNotSent(1);
    stats.RecordWriteNotSent(9); // a station never reached is still listed

    const std::vector<TStationFigures> all = stats.Snapshot();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].Station, 1); // in station order
    EXPECT_EQ(all[1].Station, 7);
    EXPECT_EQ(all[2].Station, 9);

    const TStationFigures f = all[0];
    // Thirteen is all the notes of station 1; the station 7 note and the two notes not sent do not
    // count as requests.
    EXPECT_EQ(f.Requests, 13u);
    // The three good ones are the plain good note, lateGood and writeOk. The two time-outs are the
    // plain one and writeTimeout.
    EXPECT_EQ(f.Good, 3u);
    EXPECT_EQ(f.Timeouts, 2u);
    EXPECT_EQ(f.ExceptionAnswers, 4u);
    EXPECT_EQ(f.Exceptions[2], 3u);
    EXPECT_EQ(f.Exceptions[6], 1u);
    EXPECT_EQ(f.Foreign, 1u);
    EXPECT_EQ(f.Broken, 2u);
    EXPECT_EQ(f.Lost, 1u);
    // Late is the sum of the LateAnswers fields (lateGood carries 2), not the number of notes that
    // had late answers.
    EXPECT_EQ(f.Late, 2u);
    // A write is confirmed or rejected only by an answer of the device.
    EXPECT_EQ(f.WritesConfirmed, 1u);
    EXPECT_EQ(f.WritesRejected, 1u);
    // The timed-out write and the broken write are the two whose result is unknown.
    EXPECT_EQ(f.WritesUnknown, 2u);
    EXPECT_EQ(f.WritesNotSent, 1u);
    // Latency of the good and exception answers only; answers of any kind but time-outs
    // and losses are answers in the window.
    EXPECT_EQ(f.LatencySamples, 7u);
    // 10 = 13 requests less the two time-outs and the one loss; foreign and broken answers are
    // still counted as answers.
    EXPECT_EQ(f.WindowAnswered, 10u);
    EXPECT_EQ(f.WindowBroken, 2u);
    // The largest latency is lateGood's 1500 us, shown as 1.5 ms; latencies go in as microseconds
    // and come out as milliseconds.
    EXPECT_DOUBLE_EQ(f.LatencyMaxMs, 1.5);
    EXPECT_EQ(all[1].Requests, 1u);
    // A single sample of 3000 us is its own median: 3.0 ms.
    EXPECT_DOUBLE_EQ(all[1].LatencyMedianMs, 3.0);
    EXPECT_EQ(all[2].Requests, 0u);
    EXPECT_EQ(all[2].WritesNotSent, 1u);

    // Reset drops every station, including station 9, which had only a note that the write was not
    // sent.
    stats.Reset();
    EXPECT_TRUE(stats.Snapshot().empty());
    // While recording is disabled, neither kind of record creates a station.
    stats.SetEnabled(false);
    stats.Record(Note(loGood, 10));
    stats.RecordWriteNotSent(1);
    EXPECT_TRUE(stats.Snapshot().empty());
}

// Each case picks the element at rank ceil(P × n / 100), counting from one. For four values at P50
// that is rank 2, which gives 2; at P99 it is ceil(3.96) = 4, which gives 4. With one value, every
// P gives that value.
TEST(LinkStats, PercentilesAreNearestRank) {
    const struct {
        std::vector<uint32_t> Sorted;
        double P;
        uint32_t Rank;
    } cases[] = {
        {{5}, 50, 5},          {{5}, 99, 5},
        {{1, 2}, 50, 1},       {{1, 2, 3, 4}, 50, 2},
        {{1, 2, 3, 4}, 99, 4}, {{1, 2, 3, 4, 5}, 50, 3},
        {{10, 20, 30}, 1, 10}, {{10, 20, 30}, 100, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Sorted) + " P" + std::to_string(c.P));
        EXPECT_EQ(NearestRank(c.Sorted, c.P), c.Rank);
    }
    // 1..100 ms: the 99th percentile is the 99th value, the median the 50th.
    TLinkStats stats;
    // The latencies go in from 100 ms down to 1 ms, so the percentiles cannot depend on the order
    // of arrival. The loop stops when the unsigned ms reaches 0.
    for (uint32_t ms = 100; ms >= 1; --ms)
        stats.Record(Note(loGood, ms * 1000));
    const TStationFigures f = FiguresOf(stats, 1);
    // The median is rank ceil(0.5 × 100) = 50, which is 50 ms. The 99th percentile is rank 99,
    // which is 99 ms.
    EXPECT_DOUBLE_EQ(f.LatencyMedianMs, 50);
    EXPECT_DOUBLE_EQ(f.LatencyP99Ms, 99);
    EXPECT_DOUBLE_EQ(f.LatencyMaxMs, 100);
}

TEST(LinkStats, TheWindowHoldsTheLastExchangesOnly) {
    TLinkStats stats;
    // Slow and broken answers at first, then a full window of quick good ones.
    for (int i = 0; i < 50; ++i)
        stats.Record(Note(loGood, 900000));
    for (int i = 0; i < 10; ++i)
        stats.Record(Note(loBroken));
    // kWindow further exchanges push every earlier one out of the window, both the slow good
    // answers and the broken ones.
    for (size_t i = 0; i < TLinkStats::kWindow; ++i)
        stats.Record(Note(loGood, 2000));
    const TStationFigures f = FiguresOf(stats, 1);
    EXPECT_EQ(f.LatencySamples, TLinkStats::kWindow);
    EXPECT_DOUBLE_EQ(f.LatencyMaxMs, 2.0);
    EXPECT_EQ(f.WindowBroken, 0u);
    // The counts since the last reset keep everything.
    EXPECT_EQ(f.Good, 50u + TLinkStats::kWindow);
    EXPECT_EQ(f.Broken, 10u);
}

// The scan thread records while the main thread reads (run under TSan).
TEST(LinkStats, RecordingAndReadingOnTwoThreads) {
    TLinkStats stats;
    std::atomic<bool> stop{false};
    std::thread scan([&] {
        // One note in five is a time-out and the rest are good. Latency is i % 1000 us, and the
        // station cycles through 1, 2 and 3, so three stations change at once.
        for (uint32_t i = 0; !stop.load(); ++i)
            stats.Record(Note(i % 5 == 0 ? loTimeout : loGood, i % 1000, uint8_t(1 + i % 3)));
    });
    // Reading starts once the scan thread has recorded.
    WaitUntil([&] { return !stats.Snapshot().empty(); });
    uint64_t seen = 0;
    for (int i = 0; i < 200; ++i) {
        for (const TStationFigures& f : stats.Snapshot()) {
            // Every note is either good or a time-out, so a snapshot taken between updates to one
            // station's counters would break this equality.
            EXPECT_EQ(f.Requests, f.Good + f.Timeouts);
            EXPECT_LE(f.LatencyMedianMs, f.LatencyMaxMs);
            seen += f.Requests;
        }
        // The reset comes in the middle of the reads while the scan thread keeps recording. The
        // figures read afterwards must still hold the invariant above.
        if (i == 100)
            stats.Reset();
    }
    stop.store(true);
    scan.join();
    // The wait above ensured that the first snapshot was not empty, and it comes before the reset,
    // so seen is positive.
    EXPECT_GT(seen, 0u);
}

TEST(LinkHints, EachHintFollowsItsFigure) {
    // The base figures are a clean link: 100 good answers, all in the window and all with latency
    // samples, with a p99 of 20 ms. Each case changes one or two fields of them.
    auto figures = [](auto Change) {
        TStationFigures f;
        f.Station = 3;
        f.Requests = f.Good = 100;
        f.WindowAnswered = 100;
        f.LatencySamples = 100;
        f.LatencyMedianMs = 10;
        f.LatencyP99Ms = 20;
        f.LatencyMaxMs = 25;
        Change(f);
        return f;
    };
    const struct {
        const char* Name;
        TStationFigures Figures;
        uint32_t TimeLimitMs;
        bool Serial;
        std::vector<THintKind> Kinds;
    } cases[] = {
        {"a clean link", figures([](TStationFigures&) {}), 100, true, {}},
        {"p99 at 71 %",
         figures([](TStationFigures& f) { f.LatencyP99Ms = 71; }),
         100,
         true,
         {hkSlowAnswers}},
        {"p99 at 70 %", figures([](TStationFigures& f) { f.LatencyP99Ms = 70; }), 100, true, {}},
        {"slow, but too few answers",
         figures([](TStationFigures& f) {
             f.LatencyP99Ms = 90;
             f.LatencySamples = kMinLatencySamples - 1;
         }),
         100,
         true,
         {}},
        {"time limit not known",
         figures([](TStationFigures& f) { f.LatencyP99Ms = 900; }),
         0,
         true,
         {}},
        {"one late answer",
         figures([](TStationFigures& f) { f.Late = 1; }),
         100,
         true,
         {hkLateAnswers}},
        {"a foreign answer",
         figures([](TStationFigures& f) { f.Foreign = 4; }),
         100,
         false,
         {hkForeign}},
        {"every answer broken",
         figures([](TStationFigures& f) {
             // Requests stays at 100 here. The broken-answer hint takes its figures from the
             // window fields, which hold 12 answers, all broken.
             f.Good = 0;
             f.Broken = f.WindowAnswered = f.WindowBroken = 12;
             f.LatencySamples = 0;
         }),
         100,
         true,
         {hkAllBroken}},
        {"too few broken answers to tell",
         figures([](TStationFigures& f) {
             f.Good = 0;
             f.Broken = f.WindowAnswered = f.WindowBroken = kMinBrokenAnswers - 1;
             f.LatencySamples = 0;
         }),
         100,
         true,
         {}},
        {"most answers broken, one good",
         figures([](TStationFigures& f) {
             // Eleven broken out of twelve gives no hint: the broken-answer hint needs every
             // answer in the window to be broken, not just most of them.
             f.WindowAnswered = 12;
             f.WindowBroken = 11;
         }),
         100,
         true,
         {}},
        {"late and foreign together",
         figures([](TStationFigures& f) {
             // When several hints apply they come in a fixed order: late answers before foreign
             // ones.
             f.Late = 2;
             f.Foreign = 1;
         }),
         100,
         true,
         {hkLateAnswers, hkForeign}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<THintKind> kinds;
        for (const TLinkHint& hint : LinkHints(c.Figures, c.TimeLimitMs, c.Serial)) {
            kinds.push_back(hint.Kind);
            EXPECT_EQ(hint.Station, 3);
            // rfind with position 0 matches only at the start, so this checks that each text
            // begins with "Station 3 ".
            EXPECT_EQ(hint.Text.rfind("Station 3 ", 0), 0u) << hint.Text;
        }
        EXPECT_EQ(kinds, c.Kinds);
    }
}

// All four conditions hold at once. The hints come in the order slow, late, foreign, broken.
TEST(LinkHints, EachSentenceNamesTheFigureThatTriggeredIt) {
    TStationFigures f;
    f.Station = 1;
    f.LatencySamples = 50;
    f.LatencyP99Ms = 85.25;
    f.Late = 3;
    f.Foreign = 4;
    f.WindowAnswered = f.WindowBroken = 12;
    const std::vector<TLinkHint> serial = LinkHints(f, 100, true);
    ASSERT_EQ(serial.size(), 4u);
    // A p99 of 85.25 ms is printed as 85.2 ms and as 85 % of the 100 ms limit.
    EXPECT_EQ(serial[0].Text, "Station 1 takes long to answer (99th percentile 85.2 ms, 85 % of "
                              "the port's time limit of 100 ms): raise the time limit or ease "
                              "the device's load.");
    EXPECT_EQ(serial[1].Text, "Station 1 answers after the program has given up on the request "
                              "(late answers: 3): the time limit is too short for this device or "
                              "gateway.");
    EXPECT_EQ(serial[2].Text, "Station 1 gets answers from another unit or for another function "
                              "(foreign answers: 4): is a second master on the line?");
    EXPECT_EQ(serial[3].Text, "Station 1 gets nothing but broken answers (the last 12: bad check "
                              "sum, header or length): wrong baud rate or parity?");
    // On a network the line settings are not the suspects.
    EXPECT_EQ(LinkHints(f, 100, false)[3].Text,
              "Station 1 gets nothing but broken answers (the last 12: bad header or length): "
              "is the device at this address a Modbus TCP device?");
}

TEST(LinkOutcome, Texts) {
    // The second argument appears in the text only for an exception outcome, as its code.
    EXPECT_EQ(LinkOutcomeText(loGood, 0), "ok");
    EXPECT_EQ(LinkOutcomeText(loTimeout, 0), "timeout");
    EXPECT_EQ(LinkOutcomeText(loException, 11), "exception 11");
    EXPECT_EQ(LinkOutcomeText(loForeign, 0), "foreign");
    EXPECT_EQ(LinkOutcomeText(loBroken, 0), "broken");
    EXPECT_EQ(LinkOutcomeText(loLost, 0), "lost");
}

} // namespace
