// The simulator's replay of a capture: the capture line as the program writes it and
// the simulator reads it back, lines it refuses, and which recorded answer a request
// gets (each request in order on its own, the writes dividing the capture).
#include <gtest/gtest.h>

#ifdef WEBHMI_HAVE_MBSIMCORE

#include "modbuscapture.h"
#include "simreplay.h"

#include <string>
#include <vector>

namespace {

using mbsim::TCaptureLine;
using mbsim::TReplay;
using mbsim::TReplayStep;
using TBytes = std::vector<uint8_t>;

TEST(CaptureLineRoundTrip, WhatTheProgramWritesTheSimulatorReads) {
    TCaptureRecord r;
    r.Time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714651401250));
    r.Port = "RTU /dev/serial/by-id/usb-\"odd\"\\name";
    r.Station = 7;
    r.Request = {7, 3, 0, 10, 0, 1, 0xA4, 0x08};
    r.Answer = {7, 3, 2, 0x12, 0x34, 0, 0};
    r.Stale = {0xFF, 0x00};
    r.LatencyUs = 12345;
    r.Outcome = "broken";
    for (const char* zone : {"UTC0", "<+0530>-5:30", "<-03>3"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        std::string text = CaptureLine(r);
        ASSERT_EQ(text.back(), '\n');
        text.pop_back();
        const TCaptureLine line = mbsim::ParseCaptureLine(text);
        EXPECT_EQ(line.TimeMs, 1714651401250);
        EXPECT_EQ(line.Port, r.Port);
        EXPECT_EQ(line.Request, r.Request);
        EXPECT_EQ(line.Answer, r.Answer);
        EXPECT_EQ(line.Stale, r.Stale);
        EXPECT_EQ(line.LatencyUs, 12345);
        EXPECT_EQ(line.Outcome, "broken");
    }
    ::unsetenv("TZ");
    ::tzset();
    r.LatencyUs = TCaptureRecord::kNoLatency;
    r.Stale.clear();
    std::string text = CaptureLine(r);
    text.pop_back();
    const TCaptureLine line = mbsim::ParseCaptureLine(text);
    EXPECT_EQ(line.LatencyUs, -1);
    EXPECT_TRUE(line.Stale.empty());
}

TEST(CaptureLineRoundTrip, LinesTheSimulatorRefuses) {
    const std::string good = R"({"time":"2024-05-02T12:03:21.250+00:00","port":"TCP a",)"
                             R"("station":1,"request":"0001","answer":"","latency_ms":null,)"
                             R"("outcome":"timeout"})";
    EXPECT_NO_THROW(mbsim::ParseCaptureLine(good));
    const struct {
        const char* Name;
        std::string Text;
        const char* Error;
    } cases[] = {
        {"not an object", "[1,2]", "expected '{'"},
        {"cut short", good.substr(0, good.size() - 1), "expected '}'"},
        {"text after it", good + "x", "text after the object"},
        {"no request",
         R"({"time":"2024-05-02T12:03:21+00:00","port":"TCP","answer":"","outcome":"ok"})",
         "no \"request\""},
        {"odd digits",
         R"({"time":"2024-05-02T12:03:21+00:00","port":"TCP","request":"012","answer":"","outcome":"ok"})",
         "request: an odd number of hexadecimal digits"},
        {"not hexadecimal",
         R"({"time":"2024-05-02T12:03:21+00:00","port":"TCP","request":"01","answer":"0G","outcome":"ok"})",
         "answer: not hexadecimal: '0G'"},
        {"empty request",
         R"({"time":"2024-05-02T12:03:21+00:00","port":"TCP","request":"","answer":"","outcome":"ok"})",
         "an empty request"},
        {"a time that is none",
         R"({"time":"yesterday","port":"TCP","request":"01","answer":"","outcome":"ok"})",
         "not a capture time: 'yesterday'"},
        {"latency as text",
         R"({"time":"2024-05-02T12:03:21+00:00","port":"TCP","request":"01","answer":"","latency_ms":"1","outcome":"ok"})",
         "\"latency_ms\" has the wrong kind of value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            mbsim::ParseCaptureLine(c.Text);
            ADD_FAILURE() << "taken: " << c.Text;
        } catch (const mbsim::TSimError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
        }
    }
}

// RTU frames of station 1 (the check sum does not matter to the matching).
TBytes Read(uint8_t Address) {
    return {1, 3, 0, Address, 0, 1, 0xAA, 0xBB};
}
TBytes Write(uint8_t Address, uint8_t Value) {
    return {1, 6, 0, Address, 0, Value, 0xCC, 0xDD};
}
TCaptureLine Line(TBytes Request, TBytes Answer, int64_t TimeMs = 0) {
    TCaptureLine line;
    line.LineNumber = 0;
    line.TimeMs = TimeMs;
    line.Request = std::move(Request);
    line.Answer = std::move(Answer);
    line.LatencyUs = 1000;
    line.Outcome = "ok";
    return line;
}

// Answers of a replay to a list of requests: the first answer byte after the
// function code of each (0 for no answer).
std::vector<int> Answers(TReplay& Replay, const std::vector<TBytes>& Requests) {
    std::vector<int> answers;
    for (const TBytes& request : Requests) {
        const TReplayStep step = Replay.Take(request.data(), request.size());
        answers.push_back(step.Found ? step.Answer.at(2) : 0);
    }
    return answers;
}

TEST(ReplayMatching, EachRequestInOrderAndTheWritesDivide) {
    const TBytes r10 = Read(10), r20 = Read(20), w10 = Write(10, 5);
    // Answers are told apart by their third byte.
    const std::vector<TCaptureLine> capture = {
        Line(r10, {1, 3, 11}), Line(r20, {1, 3, 21}), Line(r10, {1, 3, 12}),
        Line(w10, {1, 6, 99}), Line(r10, {1, 3, 13}), Line(r10, {1, 3, 14}),
    };
    const struct {
        const char* Name;
        std::vector<TBytes> Requests;
        std::vector<int> Answers;
        const char* Progress;
    } cases[] = {
        {"as in the field",
         {r10, r20, r10, w10, r10, r10},
         {11, 21, 12, 99, 13, 14},
         "replayed 6 of 6, finished"},
        {"other requests interleaved otherwise",
         {r20, r10, r10, w10, r10, r10},
         {21, 11, 12, 99, 13, 14},
         "replayed 6 of 6, finished"},
        // More reads before the write than recorded: the last one before it again.
        {"more reads before the write",
         {r10, r10, r10, r10, w10, r10},
         {11, 12, 12, 12, 99, 13},
         "replayed 4 of 6"},
        // Fewer: the write moves on; what was recorded before it is not shown after it.
        {"the write comes sooner",
         {r10, w10, r10, r10, r10},
         {11, 99, 13, 14, 14},
         "replayed 4 of 6, finished"},
        // A read not made since the write: the nearest earlier line of it.
        {"a read not made since the write", {w10, r20, r10}, {99, 21, 13}, "replayed 3 of 6"},
        {"requests the capture does not hold",
         {Read(30), Write(10, 6), r10},
         {0, 0, 11},
         "replayed 1 of 6"},
        {"a second write that was not made", {w10, w10, r10}, {99, 0, 13}, "replayed 2 of 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TReplay replay(capture, true);
        EXPECT_EQ(Answers(replay, c.Requests), c.Answers);
        EXPECT_EQ(replay.Progress(), c.Progress);
    }
}

// Modbus TCP: the transaction identifier is left out of the match, and each recorded
// frame of the answer gets the live identifier of the request it answered.
TEST(ReplayMatching, TcpTransactionsAreMadeLive) {
    auto frame = [](uint16_t Transaction, const TBytes& Pdu) {
        TBytes f = Pdu;
        // The header in front (built this way round, GCC 12 misreads an insert at the end).
        f.insert(f.begin(), {uint8_t(Transaction >> 8), uint8_t(Transaction), 0, 0, 0,
                             uint8_t(Pdu.size() + 1), 1});
        return f;
    };
    const TBytes pdu = {3, 0, 10, 0, 1};
    const TBytes first = frame(0x0001, {3, 2, 0, 7});
    const TBytes late = frame(0x0001, {3, 2, 0, 7}); // came during the next exchange
    TBytes secondAnswer = late;
    const TBytes own = frame(0x0002, {3, 2, 0, 8});
    secondAnswer.insert(secondAnswer.end(), own.begin(), own.end());
    secondAnswer.insert(secondAnswer.end(), {0xFF, 0xFF}); // no frame: left as it is
    std::vector<TCaptureLine> capture = {Line(frame(0x0001, pdu), first),
                                         Line(frame(0x0002, pdu), secondAnswer)};

    TReplay replay(capture, false);
    const TBytes live1 = frame(0x1234, pdu), live2 = frame(0x1235, pdu);
    const TReplayStep a = replay.Take(live1.data(), live1.size());
    ASSERT_TRUE(a.Found);
    EXPECT_EQ(a.Answer, frame(0x1234, {3, 2, 0, 7}));
    const TReplayStep b = replay.Take(live2.data(), live2.size());
    TBytes expected = frame(0x1234, {3, 2, 0, 7});
    const TBytes ownLive = frame(0x1235, {3, 2, 0, 8});
    expected.insert(expected.end(), ownLive.begin(), ownLive.end());
    expected.insert(expected.end(), {0xFF, 0xFF});
    EXPECT_EQ(b.Answer, expected);
    EXPECT_TRUE(b.Last);
    EXPECT_FALSE(a.Last);
}

TEST(ReplayMatching, WaitingInputLatencyAndALostLink) {
    std::vector<TCaptureLine> capture = {Line(Read(10), {1, 3, 1}, 1000),
                                         Line(Read(10), {1, 3, 2}, 1500), Line(Read(10), {}, 2000)};
    capture[0].LatencyUs = 100000;
    capture[1].Stale = {0x01, 0x03};
    capture[2].LatencyUs = -1;
    capture[2].Outcome = "lost";
    TReplay replay(capture, true);
    const TBytes r = Read(10);
    const TReplayStep a = replay.Take(r.data(), r.size());
    EXPECT_EQ(a.LatencyUs, 100000);
    // Halfway between the answer (100 ms) and the next request (500 ms).
    EXPECT_EQ(a.StaleNext, (TBytes{0x01, 0x03}));
    EXPECT_EQ(a.StaleAfterMs, 300);
    const TReplayStep b = replay.Take(r.data(), r.size());
    EXPECT_TRUE(b.StaleNext.empty());
    EXPECT_FALSE(b.Close);
    const TReplayStep c = replay.Take(r.data(), r.size());
    EXPECT_TRUE(c.Answer.empty());
    EXPECT_EQ(c.LatencyUs, -1);
    EXPECT_TRUE(c.Close);
    EXPECT_TRUE(c.Last);
    // Again: the last line again, and no second notice of the end.
    const TReplayStep d = replay.Take(r.data(), r.size());
    EXPECT_TRUE(d.Close);
    EXPECT_FALSE(d.Last);
}

// An answer that came after the program gave up (a time-out, then the answer waiting
// before the next request) goes out after the program's time limit and before its
// next request, never while the program still waits: it would be taken as the answer.
TEST(ReplayMatching, WaitingInputAfterATimeOutComesJustBeforeTheNextRequest) {
    const struct {
        int64_t GapMs;
        int64_t AfterMs;
    } cases[] = {{4002, 3752}, {1200, 950}, {400, 300}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.GapMs);
        std::vector<TCaptureLine> capture = {Line(Read(10), {}, 1000),
                                             Line(Read(10), {1, 3, 2}, 1000 + c.GapMs)};
        capture[0].LatencyUs = -1;
        capture[0].Outcome = "timeout";
        capture[1].Stale = {1, 3, 2, 0, 7};
        TReplay replay(capture, true);
        const TBytes r = Read(10);
        const TReplayStep step = replay.Take(r.data(), r.size());
        EXPECT_TRUE(step.Answer.empty());
        EXPECT_EQ(step.StaleNext, capture[1].Stale);
        EXPECT_EQ(step.StaleAfterMs, c.AfterMs);
    }
}

} // namespace

#endif
