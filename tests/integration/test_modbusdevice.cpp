// The Modbus drivers end to end against a real device: the simulator (tools/mbsim,
// built on libmodbus) on Modbus RTU over a socat pseudo-terminal pair and on Modbus
// TCP on 127.0.0.1, reached through the real serial and TCP ports, with numeric tags
// as the application uses them. This thread is the main thread and pumps the
// main-thread queue by hand, always with a time limit.
#include "mainthread.h"
#include "mbsim_process.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "modbustestdriver.h"
#include "plctagnumber.h"
#include "ptypair.h"
#include "serialport.h"
#include "tcp_udpport.h"

#include <gtest/gtest.h>

#ifdef MBSIM_PATH

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPatience = 10000; // ms; every wait of these tests is bounded by it

bool Pump(const std::function<bool()>& Done, uint32_t Ms = kPatience) {
    return MainThreadQueue().ProcessUntil(Done, Ms);
}

std::vector<std::string> Join(std::vector<std::string> A, const std::vector<std::string>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// Modbus TCP: the simulator on a loopback port, the TCP port connecting to it.
struct TTcpLink {
    using TDriver = TModBusTCPDriver;
    static constexpr bool kRTU = false;

    std::string Start(const std::vector<std::string>& SimArgs) {
        args = SimArgs;
        const std::string error = Sim.Start(MBSIM_PATH, Join({"--tcp", "127.0.0.1:0"}, args));
        if (!error.empty())
            return error;
        Port = std::make_unique<TTCP_UDPPort>(nullptr);
        Port->SetHostName("127.0.0.1");
        Port->SetPortNumber(Sim.GetPort());
        Port->SetTimeout(300);
        Port->SetReconnectInterval(200);
        Port->SetActive(true);
        return "";
    }
    // The simulator again on the same loopback port, with ExtraArgs added.
    std::string Restart(const std::vector<std::string>& ExtraArgs) {
        const std::string where = "127.0.0.1:" + std::to_string(Port->GetPort());
        return Sim.Start(MBSIM_PATH, Join(Join({"--tcp", where}, args), ExtraArgs));
    }

    TMbsimProcess Sim;
    std::unique_ptr<TTCP_UDPPort> Port;
    std::vector<std::string> args;
};

// Modbus RTU: the simulator on one end of a pseudo-terminal pair, the serial port on
// the other.
struct TRtuLink {
    using TDriver = TModBusRTUDriver;
    static constexpr bool kRTU = true;

    std::string Start(const std::vector<std::string>& SimArgs) {
        std::string error = Pair.Start();
        if (!error.empty())
            return error;
        error = Sim.Start(MBSIM_PATH, Join({"--rtu", Pair.DeviceB()}, SimArgs));
        if (!error.empty())
            return error;
        Port = std::make_unique<TSerialPortDriver>(nullptr);
        Port->SetComPort(Pair.DeviceA());
        Port->SetActive(true);
        return Port->GetActive() ? ""
                                 : "serial port did not open: " + Port->GetLastOSErrorMessage();
    }

    TPtyPair Pair;
    TMbsimProcess Sim;
    std::unique_ptr<TSerialPortDriver> Port;
};

// Change events of tags, counted per tag.
class TTagEvents {
public:
    void Changed(TObject* Sender) { ++Changes[Sender]; }
    void AsyncChanged(TObject* Sender, const TArrayOfDouble&) { ++AsyncChanges[Sender]; }
    std::map<TObject*, int> Changes, AsyncChanges;
};

template <class TLink> class ModbusDevice : public ::testing::Test {
protected:
    using TDriver = TModBusTestDriver<typename TLink::TDriver>;

    // Starts the simulator (unit 1 unless SimArgs say otherwise) and the driver on the port.
    void Start(const std::vector<std::string>& SimArgs) {
        ASSERT_EQ(Link.Start(SimArgs), "");
        Drv = std::make_unique<TDriver>(nullptr);
        Drv->SetCommPort(Link.Port.get());
        ASSERT_TRUE(Pump([&] { return Link.Port->ReallyActive(); })) << "port never connected";
    }

    TPLCTagNumber* Tag(uint32_t Station, uint32_t ReadFunction, uint32_t WriteFunction,
                       uint32_t Address) {
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        tag->SetPLCStation(Station);
        tag->SetMemReadFunction(ReadFunction);
        tag->SetMemWriteFunction(WriteFunction);
        tag->SetMemAddress(Address);
        tag->SetRefreshTime(50);
        tag->SetOnValueChange(MakeHandler<&TTagEvents::Changed>(&Events));
        tag->SetOnAsyncValueChange(MakeHandler<&TTagEvents::AsyncChanged>(&Events));
        tag->SetProtocolDriver(Drv.get());
        Tags.push_back(std::move(tag));
        return Tags.back().get();
    }

    // Tags leave the driver before they are destroyed, and the port goes (its threads
    // joined) before the driver, so no thread of either is still looking at an object
    // being destroyed.
    void TearDown() override {
        for (auto& tag : Tags)
            tag->SetProtocolDriver(nullptr);
        Tags.clear();
        if (Drv)
            Drv->SetCommPort(nullptr);
        Link.Port.reset();
        Drv.reset();
    }

    std::string Sim(const std::string& Line) { return Link.Sim.Control(Line); }

    // Waits until the tag shows Value.
    bool Shows(TPLCTagNumber* T, double Value) {
        return Pump([&] { return T->GetValue() == Value; });
    }
    // Waits until the simulator holds Value at TABLE 1 Address.
    bool DeviceHolds(const std::string& Table, uint32_t Address, const std::string& Value,
                     uint32_t Unit = 1) {
        const std::string get =
            "get " + Table + " " + std::to_string(Unit) + " " + std::to_string(Address);
        return Pump([&] { return Sim(get) == Value; });
    }

    TLink Link;
    std::unique_ptr<TDriver> Drv;
    TTagEvents Events;
    std::vector<std::unique_ptr<TPLCTagNumber>> Tags;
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
    EXPECT_TRUE(Pump([&] { return this->Events.AsyncChanges[b] >= 1; }));
    const int changesA = this->Events.Changes[a];
    const int changesB = this->Events.Changes[b];
    EXPECT_GE(changesA, 1);

    ASSERT_EQ(this->Sim("set hr 1 11 555"), "OK");
    EXPECT_TRUE(this->Shows(b, 555));
    EXPECT_EQ(this->Events.Changes[b], changesB + 1);
    EXPECT_TRUE(Pump([&] { return this->Events.AsyncChanges[b] >= 2; }));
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
        EXPECT_TRUE(Pump([&] { return t->GetLastASyncWriteStatus() == ioOk; }));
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
    EXPECT_TRUE(Pump([&] { return bad->GetLastASyncReadStatus() == ioIllegalRegAddress; }));
    EXPECT_GE(bad->GetCommReadErrors(), 1u);
    EXPECT_EQ(this->Drv->Locked([&] { return this->Drv->Cached(1, 3, 200, 1).LastError; }),
              ioIllegalRegAddress);
    EXPECT_EQ(good->GetLastASyncReadStatus(), ioOk);

    // A write into the faulty range gets the device's answer as its result.
    bad->SetSyncWrites(true);
    bad->SetValue(1);
    EXPECT_EQ(bad->GetLastSyncWriteStatus(), ioCommError); // 0x90 fails the identity check
    TPLCTagNumber* single = this->Tag(1, 3, 6, 200);
    single->SetSyncWrites(true);
    single->SetValue(1);
    EXPECT_EQ(single->GetLastSyncWriteStatus(), ioIllegalRegAddress);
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
    EXPECT_TRUE(Pump([&] { return tag->GetLastASyncWriteStatus() == ioReadOnlyProtocol; }));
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

// ---- TCP only ----------------------------------------------------------------------------

class ModbusTcpDevice : public ModbusDevice<TTcpLink> {};

TEST_F(ModbusTcpDevice, DeviceRestartedMidScanLeavesNoWriteWithoutResult) {
    Start({"--hr", "0=1,2,3"});
    std::vector<TPLCTagNumber*> tags{Tag(1, 3, 16, 0), Tag(1, 3, 16, 1), Tag(1, 3, 16, 2)};
    ASSERT_TRUE(Shows(tags[2], 3));

    ASSERT_EQ(Link.Sim.Stop(), 0);
    EXPECT_TRUE(Pump([&] { return !Link.Port->ReallyActive(); }));
    // Writes queued while the device is gone all get a result: the port is not
    // connected.
    for (size_t i = 0; i < tags.size(); i++)
        tags[i]->SetValue(100 + double(i));
    for (TPLCTagNumber* t : tags)
        EXPECT_TRUE(Pump([&] { return t->GetLastASyncWriteStatus() == ioNullDriver; }))
            << t->GetLastASyncWriteStatus();

    ASSERT_EQ(Link.Restart({"--hr", "0=41,42,43"}), "");
    EXPECT_TRUE(Shows(tags[0], 41));
    EXPECT_TRUE(Shows(tags[2], 43));
    // Writing works again.
    tags[1]->SetValue(7);
    EXPECT_TRUE(DeviceHolds("hr", 1, "7"));
    EXPECT_TRUE(Pump([&] { return tags[1]->GetLastASyncWriteStatus() == ioOk; }));
    EXPECT_TRUE(Shows(tags[1], 7));
}

TEST_F(ModbusTcpDevice, ConnectionDroppedDuringScanRecovers) {
    Start({"--hr", "0=5"});
    TPLCTagNumber* tag = Tag(1, 3, 16, 0);
    ASSERT_TRUE(Shows(tag, 5));
    // The device closes the connection at the next request; the port reconnects.
    ASSERT_EQ(Sim("fault drop-after 1"), "OK");
    EXPECT_TRUE(Pump([&] { return tag->GetCommReadErrors() > 0 || !Link.Port->ReallyActive(); }));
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
