// The link doctor against a real device: the simulator (tools/mbsim) on Modbus TCP and
// on Modbus RTU over a serial line pair, reached through the real ports by the
// real drivers. Each hint is provoked with the simulator's fault mode for it, the
// three kinds of write outcome are kept apart in the statistics, a capture holds what
// went over the line, and a capture replayed by the simulator (mbsim --replay) gives
// the unchanged driver the same results and values again. This thread is the main
// thread; every wait is bounded.
#include "capturefile.h"
#include "mainthread.h"
#include "mbsimlinks.h"
#include "modbustestdriver.h"
#include "plctagnumber.h"
#include "tempdir.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// How long the ports wait for the start of an answer in these tests (one read attempt).
constexpr uint32_t kTimeLimitMs = 200;

// A link to the simulator with the time limit above, and a Modbus driver on it.
template <class TLink>
struct TRig : TLinkedDriver<TLink, TModBusTestDriver<typename TLink::TDriver>> {
    using TDriver = TModBusTestDriver<typename TLink::TDriver>;
    using TLinkedDriver<TLink, TDriver>::Link;
    using TLinkedDriver<TLink, TDriver>::Drv;
    using TLinkedDriver<TLink, TDriver>::Tags;

    // Starts the simulator with Args; empty when all is ready, else what failed.
    std::string Start(const std::vector<std::string>& Args) {
        // The settings a port takes only while closed, given before it first opens (a
        // port closed and opened again at once may still be finishing its first
        // connection); one read attempt, so the time limit is the one set here.
        Link.BeforeOpen = [](auto& Port) {
            Port.SetReadRetries(1);
            SetTimeLimit(Port);
        };
        std::string error = Link.Start(Args);
        if (!error.empty())
            return error;
        Drv = std::make_unique<TDriver>(nullptr);
        Drv->SetCommPort(Link.Port.get());
        if (!PumpUntil([&] { return Link.Port->ReallyActive(); }))
            return "the port never connected";
        return Drv->AnswerTimeLimitMs() == kTimeLimitMs
                   ? ""
                   : "time limit " + std::to_string(Drv->AnswerTimeLimitMs());
    }
    static void SetTimeLimit(TNetworkPort& Port) { Port.SetTimeout(kTimeLimitMs); }
    static void SetTimeLimit(TSerialPortDriver& Port) {
        // The pause between the halves (20 ms), 2 ms for each of the 3 bytes of an
        // answer's start, and a quarter of the timeout.
        Port.SetTimeout(4 * (kTimeLimitMs - 20 - 6));
    }

    // A holding register scanned every 50 ms (read function 3, write function 6).
    TPLCTagNumber* Tag(uint32_t Address) {
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        tag->SetPLCStation(1);
        tag->SetMemReadFunction(3);
        tag->SetMemWriteFunction(6);
        tag->SetMemAddress(Address);
        tag->SetRefreshTime(50);
        tag->SetProtocolDriver(Drv.get());
        Tags.push_back(std::move(tag));
        return Tags.back().get();
    }

    TStationFigures Figures() {
        for (const TStationFigures& f : Drv->GetLinkStats().Snapshot())
            if (f.Station == 1)
                return f;
        return TStationFigures();
    }
    std::vector<TLinkHint> Hints() {
        return LinkHints(Figures(), Drv->AnswerTimeLimitMs(), Drv->SerialLink());
    }
    bool HasHint(THintKind Kind) {
        for (const TLinkHint& hint : Hints())
            if (hint.Kind == Kind)
                return true;
        return false;
    }

    ~TRig() { this->Release(); }
};

template <class TLink> class LinkDoctor : public ::testing::Test {};
using Links = ::testing::Types<TRtuLink, TTcpLink>;
TYPED_TEST_SUITE(LinkDoctor, Links);

std::string HintTexts(const std::vector<TLinkHint>& Hints) {
    std::string text;
    for (const TLinkHint& hint : Hints)
        text += hint.Text + "\n";
    return text;
}

TYPED_TEST(LinkDoctor, ACleanLinkGivesFiguresAndNoHint) {
    TRig<TypeParam> rig;
    ASSERT_EQ(rig.Start({"--hr", "10=5"}), "");
    rig.Tag(10);
    ASSERT_TRUE(PumpUntil([&] { return rig.Figures().Good >= 20; }));
    const TStationFigures f = rig.Figures();
    EXPECT_EQ(f.Timeouts + f.ExceptionAnswers + f.Foreign + f.Late + f.Broken + f.Lost, 0u);
    EXPECT_GE(f.LatencySamples, 20u);
    EXPECT_LE(f.LatencyMedianMs, f.LatencyP99Ms);
    EXPECT_LE(f.LatencyP99Ms, f.LatencyMaxMs);
    EXPECT_LT(f.LatencyMaxMs, kTimeLimitMs);
    EXPECT_TRUE(rig.Hints().empty()) << HintTexts(rig.Hints());
}

// Each hint appears with the fault a device or line really has, and names its figure.
TYPED_TEST(LinkDoctor, EachHintComesWithItsFault) {
    const bool rtu = TypeParam::kRTU;
    const struct {
        const char* Name;
        THintKind Kind;
        std::vector<std::string> Args; // empty: not for this link
        std::function<bool(const TStationFigures&)> Shows;
    } cases[] = {
        // Answers at 85 % of the time limit: slow, but not yet too slow.
        {"slow answers",
         hkSlowAnswers,
         {"--delay", "170"},
         [](const TStationFigures& f) { return f.LatencyP99Ms > 0.7 * kTimeLimitMs; }},
        // One answer after the driver gave up on its request.
        {"a late answer",
         hkLateAnswers,
         {"--late", "10:400"},
         [](const TStationFigures& f) { return f.Late >= 1 && f.Timeouts >= 1; }},
        {"another unit answers",
         hkForeign,
         {"--wrong-unit"},
         [](const TStationFigures& f) { return f.Foreign >= 1 && f.Good == 0; }},
        // RTU: another master's traffic on the line.
        {"another master", hkForeign,
         rtu ? std::vector<std::string>{"--stream", "30"} : std::vector<std::string>{},
         [](const TStationFigures& f) { return f.Foreign >= 1; }},
        // RTU: a check sum that never fits (as at a wrong baud rate); TCP: answers
        // whose length never fits.
        {"every answer broken", hkAllBroken,
         rtu ? std::vector<std::string>{"--bad-crc"} : std::vector<std::string>{"--short", "2"},
         [](const TStationFigures& f) { return f.Broken >= 3 && f.Good == 0; }},
    };
    for (const auto& c : cases) {
        if (c.Args.empty())
            continue;
        SCOPED_TRACE(c.Name);
        TRig<TypeParam> rig;
        std::vector<std::string> args{"--hr", "10=5"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        ASSERT_EQ(rig.Start(args), "");
        rig.Tag(10);
        EXPECT_TRUE(PumpUntil([&] { return rig.HasHint(c.Kind); })) << HintTexts(rig.Hints());
        EXPECT_TRUE(c.Shows(rig.Figures()));
        for (const TLinkHint& hint : rig.Hints())
            EXPECT_EQ(hint.Text.rfind("Station 1 ", 0), 0u) << hint.Text;
    }
}

// A write is confirmed, rejected or of unknown outcome once it went out, and not sent
// without a link; the statistics keep the four apart.
TYPED_TEST(LinkDoctor, WriteOutcomesAreKeptApart) {
    TRig<TypeParam> rig;
    ASSERT_EQ(rig.Start({"--hr", "10=5"}), "");
    auto& drv = *rig.Drv; // no tag: the driver's threads stay idle, calls run here
    const TTagRec rec = ModbusWriteRec(1, 6, 10, 1);
    EXPECT_EQ(drv.DoWrite(rec, {7}, true), ioOk);
    ASSERT_EQ(rig.Link.Sim.Control("fault exception 10:3"), "OK");
    EXPECT_EQ(drv.DoWrite(rec, {8}, true), ioIllegalValue);
    ASSERT_EQ(rig.Link.Sim.Control("clear"), "OK");
    ASSERT_EQ(rig.Link.Sim.Control("fault silent on"), "OK");
    EXPECT_EQ(drv.DoWrite(rec, {9}, true), ioEmptyPacket);
    rig.Link.Port->SetActive(false);
    EXPECT_EQ(drv.DoWrite(rec, {10}, true), ioNullDriver);

    const TStationFigures f = rig.Figures();
    EXPECT_EQ(f.WritesConfirmed, 1u);
    EXPECT_EQ(f.WritesRejected, 1u);
    EXPECT_EQ(f.WritesUnknown, 1u);
    EXPECT_EQ(f.WritesNotSent, 1u);
    EXPECT_EQ(f.Requests, 3u); // the one not sent is no request
    EXPECT_EQ(f.Exceptions[3], 1u);
    EXPECT_EQ(f.Timeouts, 1u);
    // The device took the confirmed write, and only that one.
    EXPECT_EQ(rig.Link.Sim.Control("get hr 1 10"), "7");
}

// Reads of holding register 10 of unit 1: the request's data unit in hexadecimal.
constexpr const char* kReadPdu = "0103000A0001";

TYPED_TEST(LinkDoctor, ACaptureHoldsEveryExchangeWithItsBytes) {
    TTempDir dir;
    TRig<TypeParam> rig;
    ASSERT_EQ(rig.Start({"--hr", "10=4660", "--exception", "20:2"}), "");
    auto& drv = *rig.Drv;
    drv.SetLinkName("link under test");
    drv.SetCapture(std::make_shared<TModbusCapture>(dir.File("c.jsonl")));
    TArrayOfDouble values;
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 3, 10, 1), values, true), ioOk);
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 3, 20, 1), values, true), ioIllegalRegAddress);
    ASSERT_EQ(rig.Link.Sim.Control("fault silent on"), "OK");
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 3, 10, 1), values, true), ioEmptyPacket);
    drv.SetCapture(nullptr);
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 3, 10, 1), values, true), ioEmptyPacket);

    const auto lines = ReadCaptureFile(dir.File("c.jsonl"));
    ASSERT_EQ(lines.size(), 3u) << dir.Read("c.jsonl");
    EXPECT_EQ(CaptureColumn(lines, "outcome"),
              (std::vector<std::string>{"ok", "exception 2", "timeout"}));
    EXPECT_EQ(CaptureColumn(lines, "port"), std::vector<std::string>(3, "link under test"));
    EXPECT_EQ(CaptureColumn(lines, "station"), std::vector<std::string>(3, "1"));
    // The request as sent (RTU: with its CRC; TCP: after its header), and the answer.
    const std::string& request = lines[0].at("request");
    const std::string& answer = lines[0].at("answer");
    if (TypeParam::kRTU) {
        EXPECT_EQ(request, "0103000A0001A408");
        EXPECT_EQ(answer.substr(0, 10), "0103021234");
        EXPECT_EQ(lines[1].at("answer").substr(0, 6), "018302");
    } else {
        EXPECT_EQ(request.substr(4), std::string("00000006") + kReadPdu);
        EXPECT_EQ(answer.substr(0, 4), request.substr(0, 4)); // its own transaction
        EXPECT_EQ(answer.substr(4), "0000000501030212"
                                    "34");
        EXPECT_EQ(lines[1].at("answer").substr(12), "018302");
    }
    // Answers that came have their latency; the time-out has none and no bytes.
    EXPECT_GE(std::stod(lines[0].at("latency_ms")), 0.0);
    EXPECT_LT(std::stod(lines[0].at("latency_ms")), kTimeLimitMs);
    EXPECT_EQ(lines[2].at("latency_ms"), "null");
    EXPECT_EQ(lines[2].at("answer"), "");
    EXPECT_EQ(lines[0].at("time").size(), std::string("2024-05-02T14:03:21.250+02:00").size());
}

// A capture on a disk that is full stops and says why; the exchanges go on.
TYPED_TEST(LinkDoctor, ACaptureThatCannotBeWrittenStops) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a file that is always full (Linux's /dev/full)";
#endif
    TRig<TypeParam> rig;
    ASSERT_EQ(rig.Start({"--hr", "10=5"}), "");
    auto capture = std::make_shared<TModbusCapture>("/dev/full");
    rig.Drv->SetCapture(capture);
    TArrayOfDouble values;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(rig.Drv->DoRead(ModbusReadRec(1, 3, 10, 1), values, true), ioOk);
    EXPECT_EQ(values, TArrayOfDouble{5});
    EXPECT_EQ(capture->GetLines(), 0u);
    EXPECT_EQ(capture->GetError(),
              "Capture stopped, cannot write \"/dev/full\": No space left on device");
}

// One step of a scripted session: a control line for the simulator first (none when
// empty), then a read of register 10 (or, with Write, a write of Value to it), then a
// pause.
struct TSessionStep {
    const char* Control;
    bool Write;
    double Value;
    uint32_t PauseMs;
};

// What a session showed: each exchange's result and the values it read.
struct TSessionResult {
    TProtocolIOResult Result;
    TArrayOfDouble Values;
    bool operator==(const TSessionResult& O) const {
        return Result == O.Result && Values == O.Values;
    }
};

// A field problem taken home: a session with faults is captured; the simulator
// replays the capture, and the same session against it gives the same results and
// values, and a capture of the replay the same outcomes.
TYPED_TEST(LinkDoctor, AReplayedCaptureGivesTheSameSession) {
    const TSessionStep steps[] = {
        {"", false, 0, 0},
        {"set hr 1 10 22", false, 0, 0},
        {"fault exception 10:2", false, 0, 0},
        {"", true, 33, 0}, // refused
        {"clear", true, 44, 0},
        {"fault short 2", false, 0, 0},
        {"clear", false, 0, 0},
        {"fault wrong-unit on", false, 0, 0},
        {"clear", false, 0, 0},
        // Answered after the driver gave up; the answer comes during the next read.
        {"fault late 10:300", false, 0, 0},
        {"", false, 0, 300},
        {"", false, 0, 0},
        {"fault silent on", false, 0, 0},
        {"clear", false, 0, 0},
    };
    TTempDir dir;
    auto session = [&](TRig<TypeParam>& Rig, bool Scripted, const std::string& Capture) {
        auto& drv = *Rig.Drv;
        drv.SetLinkName(TypeParam::kRTU ? "RTU test" : "TCP test");
        drv.SetCapture(std::make_shared<TModbusCapture>(Capture));
        std::vector<TSessionResult> results;
        for (const TSessionStep& step : steps) {
            if (Scripted && *step.Control) {
                EXPECT_EQ(Rig.Link.Sim.Control(step.Control), "OK") << step.Control;
            }
            TSessionResult r;
            if (step.Write)
                r.Result = drv.DoWrite(ModbusWriteRec(1, 6, 10, 1), {step.Value}, true);
            else
                r.Result = drv.DoRead(ModbusReadRec(1, 3, 10, 1), r.Values, true);
            results.push_back(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(step.PauseMs));
        }
        drv.SetCapture(nullptr);
        return results;
    };

    std::vector<TSessionResult> original;
    {
        TRig<TypeParam> rig;
        ASSERT_EQ(rig.Start({"--hr", "10=11"}), "");
        original = session(rig, true, dir.File("field.jsonl"));
    }
    const auto field = ReadCaptureFile(dir.File("field.jsonl"));
    ASSERT_EQ(field.size(), std::size(steps)) << dir.Read("field.jsonl");
    // The faults are in the capture: the refusals, a broken and a foreign answer, the
    // time-outs and the late answer.
    const auto outcomes = CaptureColumn(field, "outcome");
    for (const char* outcome : {"exception 2", "broken", "foreign", "timeout"})
        EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), outcome), outcomes.end()) << outcome;

    std::vector<TSessionResult> replayed;
    {
        TRig<TypeParam> rig;
        ASSERT_EQ(rig.Start({"--replay", TMbsimProcess::FileForSimulator(dir.File("field.jsonl"))}),
                  "");
        // A request the capture does not hold gets no answer (and on TCP the driver's
        // transaction identifiers are no longer those of the capture).
        TArrayOfDouble values;
        EXPECT_EQ(rig.Drv->DoRead(ModbusReadRec(1, 3, 99, 1), values, true), ioEmptyPacket);
        replayed = session(rig, false, dir.File("desk.jsonl"));
        EXPECT_EQ(rig.Link.Sim.Control("replay"), "replayed " + std::to_string(std::size(steps)) +
                                                      " of " + std::to_string(std::size(steps)) +
                                                      ", finished");
    }
    ASSERT_EQ(replayed.size(), original.size());
    for (size_t i = 0; i < original.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(replayed[i].Result, original[i].Result);
        EXPECT_EQ(replayed[i].Values, original[i].Values);
    }
    EXPECT_EQ(CaptureColumn(ReadCaptureFile(dir.File("desk.jsonl")), "outcome"), outcomes);
}

} // namespace
