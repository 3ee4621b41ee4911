// The Modbus drivers end to end against a real device: the simulator (tools/mbsim,
// built on libmodbus) on Modbus RTU over a serial line pair (serialpair.h: socat
// pseudo-terminals, under Wine mapped to COM ports) and on Modbus TCP on 127.0.0.1, reached through
// the real serial and TCP ports, with numeric tags as the application uses them. This thread is the
// main thread and pumps the main-thread queue by hand, always with a time limit.
//
// Besides the everyday exchanges, the device misbehaves here as devices and lines do
// (refused registers, a unit that never answers, late and short answers, foreign
// units, a line that never goes quiet, a traffic log that cannot be written), and the
// tests show what the tags see: the device's value, or visibly none.
#include "mainthread.h"
#include "mbsim_process.h"
#include "mbsimlinks.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "modbustestdriver.h"
#include "networkport.h"
#include "plctagnumber.h"
#include "serialpair.h"
#include "serialport.h"
#include "tempdir.h"
#include "waits.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "winehost.h"
#else
#include "childprocess.h" // the pymodbus peer, a Linux child process
#endif

#ifdef MBSIM_PATH

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Change events of tags, counted per tag, with every value a tag took.
class TTagEvents {
public:
    void Changed(TObject* Sender) {
        ++Changes[Sender];
        if (auto* tag = dynamic_cast<TPLCTagNumber*>(Sender))
            Values[Sender].push_back(tag->GetValue());
    }
    void AsyncChanged(TObject* Sender, const TArrayOfDouble&) { ++AsyncChanges[Sender]; }
    std::map<TObject*, int> Changes, AsyncChanges;
    std::map<TObject*, std::vector<double>> Values;
};

// Milliseconds since Start.
int64_t MsSince(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 Start)
        .count();
}

template <class TLink>
class ModbusDevice : public ::testing::Test,
                     public TLinkedDriver<TLink, TModBusTestDriver<typename TLink::TDriver>> {
protected:
    using TDriver = TModBusTestDriver<typename TLink::TDriver>;
    using TLinkedDriver<TLink, TDriver>::Link;
    using TLinkedDriver<TLink, TDriver>::Drv;
    using TLinkedDriver<TLink, TDriver>::Tags;

    // Starts the simulator (unit 1 unless SimArgs say otherwise) and the driver on the port.
    void Start(const std::vector<std::string>& SimArgs) {
        ASSERT_EQ(Link.Start(SimArgs), "");
        Drv = std::make_unique<TDriver>(nullptr);
        Drv->SetCommPort(Link.Port.get());
        ASSERT_TRUE(PumpUntil([&] { return Link.Port->ReallyActive(); })) << "port never connected";
    }

    static constexpr uint32_t kPeriod = 50; // ms, the tags' refresh time

    TPLCTagNumber* Tag(uint32_t Station, uint32_t ReadFunction, uint32_t WriteFunction,
                       uint32_t Address) {
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        tag->SetPLCStation(Station);
        tag->SetMemReadFunction(ReadFunction);
        tag->SetMemWriteFunction(WriteFunction);
        tag->SetMemAddress(Address);
        tag->SetRefreshTime(kPeriod);
        tag->SetOnValueChange(MakeHandler<&TTagEvents::Changed>(&Events));
        tag->SetOnAsyncValueChange(MakeHandler<&TTagEvents::AsyncChanged>(&Events));
        tag->SetProtocolDriver(Drv.get());
        Tags.push_back(std::move(tag));
        return Tags.back().get();
    }

    void TearDown() override { this->Release(); }

    std::string Sim(const std::string& Line) { return Link.Sim.Control(Line); }

    // Waits (at most Ms) until the tag shows Value.
    bool Shows(TPLCTagNumber* T, double Value, uint32_t Ms = WaitLimitMs()) {
        return PumpUntil([&] { return T->GetValue() == Value; }, Ms);
    }
    // Waits until the tag's last scanned result is Result.
    bool Reports(TPLCTagNumber* T, TProtocolIOResult Result) {
        return PumpUntil([&] { return T->GetLastASyncReadStatus() == Result; });
    }
    TCommPortDriver& Port() { return *Link.Port; }
    // Waits until the simulator holds Value at TABLE 1 Address.
    bool DeviceHolds(const std::string& Table, uint32_t Address, const std::string& Value,
                     uint32_t Unit = 1) {
        const std::string get =
            "get " + Table + " " + std::to_string(Unit) + " " + std::to_string(Address);
        return PumpUntil([&] { return Sim(get) == Value; });
    }

    TTagEvents Events;
};

using Links = ::testing::Types<TRtuLink, TTcpLink>;
TYPED_TEST_SUITE(ModbusDevice, Links);

TYPED_TEST(ModbusDevice, TagsOfOneBlockReadTheDeviceAndReportChanges) {
    this->Start({"--hr", "10=100,200,300"});
    TPLCTagNumber* a = this->Tag(1, 3, 16, 10);
    TPLCTagNumber* b = this->Tag(1, 3, 16, 11);
    TPLCTagNumber* c = this->Tag(1, 3, 16, 12);
    EXPECT_EQ(this->Drv->Locked([&] { return this->Drv->Area(1, 3).GetBlocks().size(); }), 1u);
    EXPECT_TRUE(this->Shows(a, 100));
    EXPECT_TRUE(this->Shows(b, 200));
    EXPECT_TRUE(this->Shows(c, 300));
    EXPECT_TRUE(PumpUntil([&] { return this->Events.AsyncChanges[b] >= 1; }));
    const int changesA = this->Events.Changes[a];
    const int changesB = this->Events.Changes[b];
    EXPECT_GE(changesA, 1);

    ASSERT_EQ(this->Sim("set hr 1 11 555"), "OK");
    EXPECT_TRUE(this->Shows(b, 555));
    EXPECT_EQ(this->Events.Changes[b], changesB + 1);
    EXPECT_TRUE(PumpUntil([&] { return this->Events.AsyncChanges[b] >= 2; }));
    EXPECT_EQ(this->Events.Changes[a], changesA); // its value stayed the same
    EXPECT_EQ(a->GetLastASyncReadStatus(), ioOk);
}

TYPED_TEST(ModbusDevice, WritesReachTheDeviceAndAreConfirmed) {
    this->Start({"--hr", "0=1,2", "--coil", "0=0,0"});
    TPLCTagNumber* multi = this->Tag(1, 3, 16, 0);
    TPLCTagNumber* single = this->Tag(1, 3, 6, 1);
    TPLCTagNumber* coil = this->Tag(1, 1, 5, 0);
    TPLCTagNumber* coils = this->Tag(1, 1, 15, 1);
    ASSERT_TRUE(this->Shows(multi, 1));
    ASSERT_TRUE(this->Shows(single, 2));

    multi->SetValue(1234);
    single->SetValue(65535);
    coil->SetValue(1);
    coils->SetValue(1);
    EXPECT_TRUE(this->DeviceHolds("hr", 0, "1234"));
    EXPECT_TRUE(this->DeviceHolds("hr", 1, "65535"));
    EXPECT_TRUE(this->DeviceHolds("coil", 0, "1"));
    EXPECT_TRUE(this->DeviceHolds("coil", 1, "1"));
    for (TPLCTagNumber* t : {multi, single, coil, coils}) {
        EXPECT_TRUE(PumpUntil([&] { return t->GetLastASyncWriteStatus() == ioOk; }));
        EXPECT_EQ(t->GetCommWriteErrors(), 0u);
    }
    EXPECT_TRUE(this->Shows(multi, 1234));
    EXPECT_TRUE(this->Shows(single, 65535));
    EXPECT_TRUE(this->Shows(coil, 1));
    EXPECT_TRUE(this->Shows(coils, 1));
    // The cache holds the written values as soon as the device confirmed them.
    EXPECT_EQ(this->Drv->Locked([&] { return this->Drv->Cached(1, 3, 0, 2).Values; }),
              (TArrayOfDouble{1234, 65535}));
}

TYPED_TEST(ModbusDevice, ExceptionAnswersMarkTheRangeFaulty) {
    this->Start({"--hr", "0=5", "--exception", "200:2"});
    TPLCTagNumber* good = this->Tag(1, 3, 16, 0);
    TPLCTagNumber* bad = this->Tag(1, 3, 16, 200);
    EXPECT_TRUE(this->Shows(good, 5));
    EXPECT_TRUE(PumpUntil([&] { return bad->GetLastASyncReadStatus() == ioIllegalRegAddress; }));
    EXPECT_GE(bad->GetCommReadErrors(), 1u);
    EXPECT_EQ(this->Drv->Locked([&] { return this->Drv->Cached(1, 3, 200, 1).LastError; }),
              ioIllegalRegAddress);
    EXPECT_EQ(good->GetLastASyncReadStatus(), ioOk);

    // A write into the faulty range gets the device's answer as its result, whatever
    // the write function, queued or not; the device keeps its value.
    ASSERT_EQ(this->Sim("fault exception 300:4"), "OK");
    ASSERT_EQ(this->Sim("set coil 1 200 0"), "OK");
    const struct {
        uint32_t read, write, address;
        bool sync;
        TProtocolIOResult result;
    } writes[] = {
        {3, 16, 200, true, ioIllegalRegAddress}, {3, 6, 200, true, ioIllegalRegAddress},
        {1, 15, 200, true, ioIllegalRegAddress}, {1, 5, 200, true, ioIllegalRegAddress},
        {3, 16, 300, false, ioPLCError},         {3, 6, 300, false, ioPLCError},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(std::to_string(w.write) + (w.sync ? " sync" : " queued"));
        TPLCTagNumber* tag = this->Tag(1, w.read, w.write, w.address);
        tag->SetSyncWrites(w.sync);
        tag->SetValue(1);
        if (w.sync)
            EXPECT_EQ(tag->GetLastSyncWriteStatus(), w.result);
        else
            EXPECT_TRUE(PumpUntil([&] { return tag->GetLastASyncWriteStatus() == w.result; }))
                << tag->GetLastASyncWriteStatus();
        EXPECT_EQ(tag->GetCommWriteErrors(), 1u);
        EXPECT_EQ(tag->GetValue(), 0.0);
    }
    EXPECT_EQ(this->Sim("get hr 1 200"), "0");
    EXPECT_EQ(this->Sim("get coil 1 200"), "0");
    EXPECT_EQ(this->Sim("get hr 1 300"), "0");
}

TYPED_TEST(ModbusDevice, ForeignStationIsDrainedAndThePortLockFreed) {
    this->Start({"--hr", "3=77"});
    TPLCTagNumber* tag = this->Tag(1, 3, 16, 3);
    ASSERT_TRUE(this->Shows(tag, 77));
    ASSERT_EQ(this->Sim("fault wrong-unit on"), "OK");
    tag->Read();
    EXPECT_EQ(tag->GetLastSyncReadStatus(), ioCommError);
    // Between two exchanges (the scan thread held back) nobody holds the port's lock.
    EXPECT_FALSE(this->Drv->Locked([&] { return this->Link.Port->GetLocked(); }));
    EXPECT_EQ(this->Drv->Locked([&] { return this->Drv->Cached(1, 3, 3, 1).LastError; }),
              ioCommError);

    ASSERT_EQ(this->Sim("clear"), "OK");
    ASSERT_EQ(this->Sim("set hr 1 3 78"), "OK");
    tag->Read();
    EXPECT_EQ(tag->GetLastSyncReadStatus(), ioOk);
    EXPECT_TRUE(this->Shows(tag, 78));
}

TYPED_TEST(ModbusDevice, ReadOnlyDriverReadsButRefusesWrites) {
    this->Start({"--hr", "0=9"});
    this->Drv->SetIsReadOnly(true);
    TPLCTagNumber* tag = this->Tag(1, 3, 16, 0);
    ASSERT_TRUE(this->Shows(tag, 9));
    tag->SetValue(10);
    EXPECT_TRUE(PumpUntil([&] { return tag->GetLastASyncWriteStatus() == ioReadOnlyProtocol; }));
    tag->SetSyncWrites(true);
    tag->SetValue(11);
    EXPECT_EQ(tag->GetLastSyncWriteStatus(), ioReadOnlyProtocol);
    EXPECT_EQ(this->Sim("get hr 1 0"), "9");
    ASSERT_EQ(this->Sim("set hr 1 0 12"), "OK");
    EXPECT_TRUE(this->Shows(tag, 12));
}

TYPED_TEST(ModbusDevice, WriteToStationZero) {
    this->Start({"--unit", "1", "--unit", "2", "--hr", "4=0"});
    TPLCTagNumber* tag = this->Tag(0, 3, 6, 4);
    EXPECT_FALSE(tag->IsValidTag()); // station 0 is never scanned
    tag->SetSyncWrites(true);
    tag->SetValue(321);
    if (TypeParam::kRTU) {
        // A broadcast: sent once, no answer awaited, taken by every unit.
        EXPECT_EQ(tag->GetLastSyncWriteStatus(), ioOk);
        EXPECT_TRUE(this->DeviceHolds("hr", 4, "321", 1));
        EXPECT_TRUE(this->DeviceHolds("hr", 4, "321", 2));
    } else {
        // An ordinary exchange with unit 0, which this device does not serve.
        EXPECT_EQ(tag->GetLastSyncWriteStatus(), ioEmptyPacket);
        EXPECT_EQ(this->Sim("get hr 1 4"), "0");
    }
    EXPECT_FALSE(this->Drv->Locked([&] { return this->Link.Port->GetLocked(); }));
}

// One refused register and a unit that never answers among good registers: the good
// ones keep being read at their own pace, and the failing ones announce no value.
TYPED_TEST(ModbusDevice, FailingBlocksNeverStopTheOthers) {
    this->Start({"--hr", "0=1", "--hr", "100=2", "--exception", "200:2"});
    TPLCTagNumber* good0 = this->Tag(1, 3, 16, 0);
    TPLCTagNumber* good100 = this->Tag(1, 3, 16, 100);
    TPLCTagNumber* refused = this->Tag(1, 3, 16, 200);
    TPLCTagNumber* silent = this->Tag(2, 3, 16, 0); // unit 2 is not served
    ASSERT_TRUE(this->Shows(good0, 1));
    ASSERT_TRUE(this->Shows(good100, 2));
    ASSERT_TRUE(this->Reports(refused, ioIllegalRegAddress));
    ASSERT_TRUE(this->Reports(silent, ioEmptyPacket));
    // A change on the device reaches its tag within the tag's period plus one second.
    const uint32_t bound = this->kPeriod + 1000;
    for (int i = 1; i <= 3; i++) {
        SCOPED_TRACE(i);
        const auto changed = std::chrono::steady_clock::now();
        ASSERT_EQ(this->Sim("set hr 1 0 " + std::to_string(10 + i)), "OK");
        ASSERT_EQ(this->Sim("set hr 1 100 " + std::to_string(20 + i)), "OK");
        EXPECT_TRUE(this->Shows(good0, 10 + i, bound)) << MsSince(changed) << " ms";
        EXPECT_TRUE(this->Shows(good100, 20 + i, bound)) << MsSince(changed) << " ms";
    }
    for (TPLCTagNumber* failing : {refused, silent}) {
        EXPECT_EQ(this->Events.Changes[failing], 0);
        EXPECT_EQ(this->Events.AsyncChanges[failing], 0);
        EXPECT_GE(failing->GetCommReadErrors(), 1u);
    }
    // A failing register is handed each failed read once, not its old failure again
    // and again while it is due (at most one read per 100 ms: ten in a second).
    const uint32_t errorsBefore = refused->GetCommReadErrors();
    PumpFor(1000);
    EXPECT_LE(refused->GetCommReadErrors() - errorsBefore, 12u);
    // The refused register is tried again and shows its value once the device has one.
    ASSERT_EQ(this->Sim("clear"), "OK");
    ASSERT_EQ(this->Sim("set hr 1 200 7"), "OK");
    EXPECT_TRUE(this->Shows(refused, 7));
    EXPECT_EQ(refused->GetLastASyncReadStatus(), ioOk);
}

// An answer that comes after its exchange gave up never lands on another block: blocks
// of 2, 3 and 4 registers whose values never change, and the first answers one read
// late. The late block shows its true value afterwards.
TYPED_TEST(ModbusDevice, ALateAnswerNeverLandsOnAnotherBlock) {
    this->Start({"--hr", "0=11,12", "--hr", "100=21,22,23", "--hr", "200=31,32,33,34"});
    std::vector<TPLCTagNumber*> a, others;
    for (uint32_t i = 0; i < 2; i++)
        a.push_back(this->Tag(1, 3, 16, i));
    for (uint32_t i = 0; i < 3; i++)
        others.push_back(this->Tag(1, 3, 16, 100 + i));
    for (uint32_t i = 0; i < 4; i++)
        others.push_back(this->Tag(1, 3, 16, 200 + i));
    ASSERT_TRUE(this->Shows(a[1], 12));
    ASSERT_TRUE(this->Shows(others.back(), 34));

    // Later than the whole exchange may take (TCP: 3 waits of 300 ms; RTU: about 120 ms).
    const int late = TypeParam::kRTU ? 400 : 1500;
    ASSERT_EQ(this->Sim("set hr 1 0 13"), "OK");
    ASSERT_EQ(this->Sim("fault late 0:" + std::to_string(late)), "OK");
    EXPECT_TRUE(this->Reports(a[0], ioEmptyPacket)); // it gave up on the answer
    PumpFor(uint32_t(late) + 500);                   // the late answer comes meanwhile
    ASSERT_EQ(this->Sim("set hr 1 0 15"), "OK");
    EXPECT_TRUE(this->Shows(a[0], 15));
    EXPECT_EQ(a[0]->GetLastASyncReadStatus(), ioOk);
    // Each of the other registers only ever showed its own value.
    for (TPLCTagNumber* t : others) {
        SCOPED_TRACE(t->GetMemAddress());
        EXPECT_EQ(this->Events.Values[t].size(), 1u);
        EXPECT_EQ(t->GetValue(), this->Events.Values[t].front());
    }
    for (double v : this->Events.Values[a[0]])
        EXPECT_TRUE(v == 11 || v == 13 || v == 15) << v;
}

// Answers that carry no value of the requested registers announce none: a register
// never read successfully stays without a value (no 0 "freshly read"), its status
// tells why, and once the device answers properly the value arrives.
TYPED_TEST(ModbusDevice, AnswersWithoutTheRequestedValuesAnnounceNone) {
    this->Start({"--unit", "1"});
    const struct {
        const char* name;
        std::string fault;
        uint32_t station;
        TProtocolIOResult result;
        bool rtuOnly;
    } cases[] = {
        {"Refused", "fault exception ADDR:2", 1, ioIllegalRegAddress, false},
        {"FewerRegisters", "fault short 2", 1, ioCommError, false},
        {"ForeignUnit", "fault wrong-unit on", 1, ioCommError, false},
        {"BrokenCheckSequence", "fault bad-crc on", 1, ioCommError, true},
        {"CutShort", "fault truncate 1", 1, ioTimeOut, false},
        {"UnitNeverAnswers", "clear", 2, ioEmptyPacket, false},
    };
    uint32_t address = 0;
    for (const auto& c : cases) {
        if (c.rtuOnly && !TypeParam::kRTU)
            continue;
        SCOPED_TRACE(c.name);
        address += 20; // a block of its own, never read
        ASSERT_EQ(this->Sim("clear"), "OK");
        ASSERT_EQ(this->Sim("set hr 1 " + std::to_string(address) + " 7"), "OK");
        std::string fault = c.fault; // ADDR: this register
        if (const size_t at = fault.find("ADDR"); at != std::string::npos)
            fault.replace(at, 4, std::to_string(address));
        ASSERT_EQ(this->Sim(fault), "OK");
        TPLCTagNumber* tag = this->Tag(c.station, 3, 16, address);
        ASSERT_TRUE(this->Reports(tag, c.result)) << tag->GetLastASyncReadStatus();
        PumpFor(200); // more failed reads, still nothing to announce
        EXPECT_EQ(this->Events.Changes[tag], 0);
        EXPECT_EQ(this->Events.AsyncChanges[tag], 0);
        EXPECT_EQ(tag->GetValue(), 0.0);
        if (c.station == 1) {
            ASSERT_EQ(this->Sim("clear"), "OK");
            EXPECT_TRUE(this->Shows(tag, 7));
            EXPECT_EQ(this->Events.Changes[tag], 1);
        }
    }
}

// A line that never goes quiet (a device that streams, another master's traffic) gives
// a comm error and frees the port: a read whose answer never comes through ends, the
// port can be closed at once, and once the line is quiet again the values come back.
TYPED_TEST(ModbusDevice, ALineThatNeverGoesQuietIsGivenUp) {
    this->Start({"--hr", "0=5"});
    TPLCTagNumber* tag = this->Tag(1, 3, 16, 0);
    ASSERT_TRUE(this->Shows(tag, 5));
    ASSERT_EQ(this->Sim("fault stream 1"), "OK");
    // Unit 2 never answers: all that comes is the stream.
    TPLCTagNumber* unanswered = this->Tag(2, 3, 16, 0);
    EXPECT_TRUE(this->Reports(unanswered, ioCommError));
    const auto readAt = std::chrono::steady_clock::now();
    unanswered->Read();
    EXPECT_LT(MsSince(readAt), 3000);
    EXPECT_EQ(unanswered->GetLastSyncReadStatus(), ioCommError);
    EXPECT_FALSE(this->Drv->Locked([&] { return this->Port().GetLocked(); }));
    EXPECT_EQ(this->Events.Changes[unanswered], 0);

    const auto closedAt = std::chrono::steady_clock::now();
    this->Port().SetActive(false);
    EXPECT_LT(MsSince(closedAt), 1000);
    ASSERT_EQ(this->Sim("fault stream 0"), "OK");
    ASSERT_EQ(this->Sim("set hr 1 0 6"), "OK");
    this->Port().SetActive(true);
    EXPECT_TRUE(this->Shows(tag, 6));
}

// A traffic log that cannot be written (a full disk, a removed file) never fails a
// transfer: values keep coming, logging stops with the reason.
TYPED_TEST(ModbusDevice, AFailingTrafficLogNeverFailsTheReads) {
#ifdef _WIN32
    if (RunsUnderWine())
        GTEST_SKIP() << "Wine reports nothing of a removed file while it is open, and Windows "
                        "has no file that is always full (Linux's /dev/full)";
#endif
    this->Start({"--hr", "0=5"});
    TPLCTagNumber* tag = this->Tag(1, 3, 16, 0);
    ASSERT_TRUE(this->Shows(tag, 5));
    TTempDir dir;
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "full");
#ifdef _WIN32
        if (!removed)
            continue; // no file is always full there
#endif
        const std::string file = removed ? dir.File("traffic.log") : "/dev/full";
        this->Port().SetLogFile(file);
        this->Port().SetLogActions(true);
        if (removed)
            std::filesystem::remove(file);
        EXPECT_TRUE(PumpUntil([&] { return !this->Port().GetLogIOActions(); }));
        EXPECT_NE(this->Port().GetLogError().find("; traffic logging stopped"), std::string::npos);
        const double next = tag->GetValue() + 1;
        ASSERT_EQ(this->Sim("set hr 1 0 " + std::to_string(int(next))), "OK");
        EXPECT_TRUE(this->Shows(tag, next));
        EXPECT_EQ(tag->GetLastASyncReadStatus(), ioOk);
    }
}

// ---- RTU only ------------------------------------------------------------------------------

// A 125-register answer at 1200 baud takes 2.3 s on the line: the read limit grows with
// the answer and the line speed, so it is read whole.
TEST(ModbusSlowLine, ALongAnswerAtASlowLineIsReadWhole) {
    TSerialPair pair;
    ASSERT_EQ(pair.Start(), "");
    TMbsimProcess sim;
    ASSERT_EQ(sim.Start(MBSIM_PATH,
                        {"--rtu", pair.DeviceB(), "--baud", "1200", "--parity", "E", "--pace-baud",
                         "1200", "--pace-bits", "11", "--hr", "0=17", "--hr", "124=42"}),
              "");
    TSerialPortDriver port(nullptr);
    port.SetComPort(pair.PortA());
    port.SetBaudRate(br1200);
    port.SetParity(spEven);
    port.SetActive(true);
    ASSERT_TRUE(port.GetActive());
    TModBusTestDriver<TModBusRTUDriver> drv;
    drv.SetCommPort(&port);
    TArrayOfDouble values;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(drv.Locked([&] {
        drv.Area(1, 3).AddAddress(0, 125, 1, 1000);
        return drv.DoRead(ModbusReadRec(1, 3, 0, 125), values, true);
    }),
              ioOk);
    EXPECT_GE(MsSince(started), 2000); // it did take the line's time
    ASSERT_EQ(values.size(), 125u);
    EXPECT_EQ(values.front(), 17);
    EXPECT_EQ(values.back(), 42);
    drv.SetCommPort(nullptr);
}

// ---- A second, independent device: pymodbus ------------------------------------------------

#ifndef _WIN32 // pymodbus runs in Python on the Linux host, started as a child process

// pymodbus's server (tests/support/pymodbus_peer.py): registers 0..9, register 0 counting
// up, a read or write beyond them refused. Its answers echo each request's transaction
// identifier as every Modbus TCP device must, and the refused register holds up nothing.
TEST(ModbusSecondPeer, PymodbusRefusedRegisterDoesNotStopTheCountingOne) {
    if (std::system("/usr/bin/python3 -c 'import pymodbus' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-pymodbus is not installed";
    const int tcpPort = FreeLoopbackPort();
    TChildProcess peer;
    TTempDir dir;
    ASSERT_EQ(peer.Start({"/usr/bin/python3",
                          std::string(WEBHMI_SOURCE_DIR) + "/tests/support/pymodbus_peer.py",
                          std::to_string(tcpPort), "10", "100"},
                         {}, dir.File("pymodbus.log")),
              "");
    TNetworkPort port(nullptr);
    port.SetHostName("127.0.0.1");
    port.SetPortNumber(tcpPort);
    port.SetTimeout(300);
    port.SetReconnectInterval(200); // until the peer listens
    port.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return port.ReallyActive(); })) << "pymodbus did not listen";
    auto drv = std::make_unique<TModBusTestDriver<TModBusTCPDriver>>(nullptr);
    drv->SetCommPort(&port);
    TTagEvents events;
    std::vector<std::unique_ptr<TPLCTagNumber>> tags;
    for (uint32_t address : {0u, 100u}) {
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        tag->SetPLCStation(1);
        tag->SetMemReadFunction(3);
        tag->SetMemWriteFunction(16);
        tag->SetMemAddress(address);
        tag->SetRefreshTime(50);
        tag->SetOnValueChange(MakeHandler<&TTagEvents::Changed>(&events));
        tag->SetProtocolDriver(drv.get());
        tags.push_back(std::move(tag));
    }
    TPLCTagNumber* counting = tags[0].get();
    TPLCTagNumber* refused = tags[1].get();
    EXPECT_TRUE(
        PumpUntil([&] { return refused->GetLastASyncReadStatus() == ioIllegalRegAddress; }));
    // Ten changes of the counting register arrive, each within its period plus a second.
    for (int i = 0; i < 10; i++) {
        const double before = counting->GetValue();
        EXPECT_TRUE(PumpUntil([&] { return counting->GetValue() != before; }, 1050)) << i;
    }
    EXPECT_EQ(counting->GetLastASyncReadStatus(), ioOk);
    EXPECT_EQ(events.Changes[refused], 0);
    // It refuses a write beyond its registers the same way: the exception answer to
    // the write's own function is its result.
    for (const uint32_t function : {16u, 6u}) {
        SCOPED_TRACE(function);
        refused->SetMemWriteFunction(function);
        refused->SetSyncWrites(true);
        refused->SetValue(5);
        EXPECT_EQ(refused->GetLastSyncWriteStatus(), ioIllegalRegAddress);
    }
    for (auto& tag : tags)
        tag->SetProtocolDriver(nullptr);
    drv->SetCommPort(nullptr);
    EXPECT_EQ(peer.Stop(), 128 + SIGTERM);
}
#endif

// ---- TCP only ----------------------------------------------------------------------------

class ModbusTcpDevice : public ModbusDevice<TTcpLink> {};

TEST_F(ModbusTcpDevice, DeviceRestartedMidScanLeavesNoWriteWithoutResult) {
    Start({"--hr", "0=1,2,3"});
    std::vector<TPLCTagNumber*> tags{Tag(1, 3, 16, 0), Tag(1, 3, 16, 1), Tag(1, 3, 16, 2)};
    ASSERT_TRUE(Shows(tags[2], 3));

    ASSERT_EQ(Link.Sim.Stop(), 0);
    EXPECT_TRUE(PumpUntil([&] { return !Link.Port->ReallyActive(); }));
    // Writes queued while the device is gone all get a result: the port is not
    // connected.
    for (size_t i = 0; i < tags.size(); i++)
        tags[i]->SetValue(100 + double(i));
    for (TPLCTagNumber* t : tags)
        EXPECT_TRUE(PumpUntil([&] { return t->GetLastASyncWriteStatus() == ioNullDriver; }))
            << t->GetLastASyncWriteStatus();

    ASSERT_EQ(Link.Restart({"--hr", "0=41,42,43"}), "");
    EXPECT_TRUE(Shows(tags[0], 41));
    EXPECT_TRUE(Shows(tags[2], 43));
    // Writing works again.
    tags[1]->SetValue(7);
    EXPECT_TRUE(DeviceHolds("hr", 1, "7"));
    EXPECT_TRUE(PumpUntil([&] { return tags[1]->GetLastASyncWriteStatus() == ioOk; }));
    EXPECT_TRUE(Shows(tags[1], 7));
}

// A 64-bit value across register 125 of a long run of registers: the run is read in
// two requests, and the value's four registers must all come from one of them. The
// device steps every register of the run by one together, every millisecond, so a
// value put together from two answers shows registers that differ, which the device
// never held.
TEST_F(ModbusTcpDevice, AValueAcrossTheReadLimitComesFromOneAnswer) {
    Start({"--live", "0:130", "--live-period", "1"});
    auto tag = [&](uint32_t Address, TTagType Type) {
        TPLCTagNumber* t = Tag(1, 3, 16, Address);
        t->SetRefreshTime(1);
        t->SetTagType(Type);
        return t;
    };
    for (uint32_t a = 0; a < 130; ++a)
        if (a < 123 || a > 126)
            tag(a, pttDefault);
    TPLCTagNumber* value = tag(123, pttQWord);
    int reads = 0, mixed = 0;
    uint64_t last = 0;
    EXPECT_TRUE(PumpUntil(
        [&] {
            const uint64_t bits = value->GetElementBits();
            if (value->GetLastASyncReadStatus() == ioOk && bits != last) {
                last = bits;
                ++reads;
                const uint64_t low = bits & 0xFFFF;
                mixed += bits == low * 0x0001000100010001ull ? 0 : 1;
            }
            return reads >= 300;
        },
        WaitLimitMs() * 4));
    EXPECT_EQ(mixed, 0) << "of " << reads << " values";
    EXPECT_EQ(Drv->Locked([&] { return Drv->Area(1, 3).GetBlocks().size(); }), 2u);
}

TEST_F(ModbusTcpDevice, ConnectionDroppedDuringScanRecovers) {
    Start({"--hr", "0=5"});
    TPLCTagNumber* tag = Tag(1, 3, 16, 0);
    ASSERT_TRUE(Shows(tag, 5));
    // The device closes the connection at the next request; the port reconnects.
    ASSERT_EQ(Sim("fault drop-after 1"), "OK");
    EXPECT_TRUE(
        PumpUntil([&] { return tag->GetCommReadErrors() > 0 || !Link.Port->ReallyActive(); }));
    ASSERT_EQ(Sim("clear"), "OK");
    ASSERT_EQ(Sim("set hr 1 0 6"), "OK");
    EXPECT_TRUE(Shows(tag, 6));
    tag->SetValue(8);
    EXPECT_TRUE(DeviceHolds("hr", 0, "8"));
}

} // namespace

#else
TEST(ModbusDevice, SimulatorNotBuilt) {
    GTEST_SKIP() << "tools/mbsim was not built";
}
#endif
