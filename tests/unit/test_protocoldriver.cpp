// Protocol driver base with its scan and update threads: registration, queued and
// synchronous requests, periodic delivery on the main thread, the pause gate and the
// read lock given up during device waits, and shutdown. A small driver keeps its
// "device" in memory; tags are small test objects. The main thread is this test's
// thread, which pumps the main-thread queue by hand, always with a time limit.
#include "protocoldriver.h"
#include "updatethread.h"

#include "crossthread.h"
#include "exception.h"
#include "mainthread.h"
#include "testport.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int64_t Later = 3600000; // "not due for an hour"

// A tag as a driver sees it. Timing answers and validity are read by the update
// thread, so they are atomic; results arrive on the main thread.
class TTestTagBase : public TComponent, public IScanableTagInterface {
public:
    struct TResult {
        TTagCommand Cmd;
        TProtocolIOResult Result;
        TArrayOfDouble Values;
        int32_t Offset;
        bool OnMainThread;
    };

    explicit TTestTagBase(int32_t Address, int32_t Size = 1)
        : TComponent(nullptr), FAddress(Address), FSize(Size) {}

    TDeviceNeeds GetDeviceNeeds() override {
        return {.Station = 1, .Address = FAddress, .Size = FSize, .ScanTime = 1000};
    }
    int64_t RemainingMiliseconds() override { return Remaining.load(); }
    int64_t RemainingMilisecondsForNextScan() override {
        if (HoldOnce.exchange(false)) {
            Holding.store(true);
            Release.WaitFor(WaitLimitMs());
            Holding.store(false);
        }
        return RemainingForScan.load();
    }
    bool IsValidTag() override { return Valid.load(); }
    bool IsMyCallback(const TTagCommandCallBack& CBack) override { return CBack == CallBack(); }
    void SetTagValidity(bool TagValidity) override { Valid.store(TagValidity); }
    void BuildTagRec(TTagRec& Tr, int32_t Count, int32_t Offset) override {
        Tr = TTagRec();
        Tr.Station = 1;
        Tr.Address = FAddress;
        Tr.Size = Count == 0 ? FSize : Count;
        Tr.Offset = Offset;
        Tr.RealOffset = Offset;
        Tr.UpdateTime = 1000;
        Tr.CallBack = CallBack();
    }

    TTagCommandCallBack CallBack() { return MakeHandler<&TTestTagBase::TagCommandCallback>(this); }
    TTagRec Rec(int32_t Offset = 0) {
        TTagRec tr;
        BuildTagRec(tr, 0, Offset);
        return tr;
    }
    // Due once: after its first periodic value it is not due for an hour (unless
    // StayDue: a tag whose device does not renew its value stays due).
    void MakeDue() {
        Remaining.store(0);
        RemainingForScan.store(0);
    }
    size_t Count(TTagCommand Cmd) const {
        return static_cast<size_t>(std::count_if(Results.begin(), Results.end(),
                                                 [Cmd](const TResult& r) { return r.Cmd == Cmd; }));
    }
    const TResult* Last(TTagCommand Cmd) const {
        for (auto it = Results.rbegin(); it != Results.rend(); ++it)
            if (it->Cmd == Cmd)
                return &*it;
        return nullptr;
    }

    void TagCommandCallback(const TArrayOfDouble& Values, TDateTime /*Stamp*/, TTagCommand Cmd,
                            TProtocolIOResult Result, int32_t Offset) {
        Results.push_back({Cmd, Result, Values, Offset, IsMainThread()});
        if (Cmd == tcScanRead && !StayDue.load()) {
            Remaining.store(Later);
            RemainingForScan.store(Later);
        }
        if (ThrowOnce) {
            ThrowOnce = false;
            throw std::runtime_error("tag failure");
        }
    }

    std::atomic<bool> Valid{false};
    std::atomic<int64_t> Remaining{Later};
    std::atomic<int64_t> RemainingForScan{Later};
    std::atomic<bool> StayDue{false};
    std::vector<TResult> Results;
    bool ThrowOnce = false;
    // One-shot hold of the update thread inside its periodic collection.
    std::atomic<bool> HoldOnce{false};
    std::atomic<bool> Holding{false};
    TCrossEvent Release{true, false};

private:
    const int32_t FAddress;
    const int32_t FSize;
};

// A tag that also forgets its driver when told (as device tags do).
class TTestTag : public TTestTagBase, public ITagDriverLink {
public:
    using TTestTagBase::TTestTagBase;
    ~TTestTag() override {
        Destroying();
        RemoveDriver();
    }
    void Attach(TProtocolDriver* Driver) {
        Driver->AddTag(this);
        FDriver = Driver;
    }
    void RemoveDriver() override {
        ++RemoveDriverCalls;
        if (TProtocolDriver* d = FDriver) {
            FDriver = nullptr;
            d->RemoveTag(this);
        }
    }
    TProtocolDriver* Driver() const { return FDriver; }
    int RemoveDriverCalls = 0;

private:
    TProtocolDriver* FDriver = nullptr;
};

// A component that cannot be scanned.
class TNotATag : public TComponent {
public:
    TNotATag() : TComponent(nullptr) {}
};

// The test protocol: one double per address in memory. A scan step can be held
// ("the device is slow"): either plainly, holding the write and read locks, or
// inside a port transfer that gives the read lock up through the high-latency hooks.
class TMemDriver : public TProtocolDriver {
public:
    explicit TMemDriver(TComponent* AOwner = nullptr) : TProtocolDriver(AOwner) {}
    ~TMemDriver() override { ShutdownDriver(); }

    void SetCache(int32_t Address, double Value) {
        std::lock_guard<std::mutex> lock(FCS);
        FCache[Address] = Value;
    }
    double Cache(int32_t Address) {
        std::lock_guard<std::mutex> lock(FCS);
        return FCache[Address];
    }
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(FCS);
        return FLog;
    }
    int Writes() {
        std::lock_guard<std::mutex> lock(FCS);
        return FWrites;
    }

    std::atomic<bool> AcceptTags{true};
    std::atomic<TProtocolIOResult> CacheResult{ioOk};
    std::atomic<bool> WriteThrows{false};
    // Serving finds nothing and leaves the record alone (an area the driver has no
    // cache for).
    std::atomic<bool> ServeNothing{false};
    // Serving tells the stamp of the stored result (0: none yet), as a caching driver
    // does; Store stores a result with a stamp.
    std::atomic<bool> Stamping{false};
    std::atomic<uint64_t> Stamp{0};
    void Store(uint64_t ResultStamp) {
        Stamp.store(ResultStamp);
        NewResultsStored();
    }
    std::atomic<int> Reads{0};
    std::atomic<int> Steps{0};
    // Scan-step hold: set HoldNextStep, wait for Holding, then Release.
    std::atomic<bool> HoldNextStep{false};
    std::atomic<bool> HoldInTransfer{false};
    std::atomic<bool> Holding{false};
    std::atomic<uint32_t> HoldFor{WaitLimitMs()};
    TCrossEvent Release{true, false};
    // How long a thread waits for the link before looking again by itself.
    std::atomic<int32_t> LinkWait{1000};
    int32_t NoLinkWaitMs() const override { return LinkWait.load(); }

    void DoAddTag(TComponent* TagObj, bool /*TagValid*/) override {
        TProtocolDriver::DoAddTag(TagObj, AcceptTags.load());
    }
    void DoScanRead(TObject* Sender, int32_t& NeedSleep) override {
        NeedSleep = 2;
        ++Steps;
        if (!HoldNextStep.exchange(false))
            return;
        AddLog("hold");
        if (HoldInTransfer.load() && FCommPort) {
            TTestPort* port = static_cast<TTestPort*>(FCommPort);
            port->QueueAnswer({0x01});
            port->IOCommandSync(iocWriteRead, 1, {0x01}, 1, GetDriverID(), 0, nullptr,
                                MakeHandler<&TMemDriver::TransferBegins>(this),
                                MakeHandler<&TMemDriver::TransferEnds>(this));
        } else {
            Holding.store(true);
            Release.WaitFor(HoldFor.load());
            Holding.store(false);
        }
        AddLog("hold-end");
        (void)Sender;
    }
    void DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) override {
        if (ServeNothing.load())
            return;
        Values.Values.resize(static_cast<size_t>(TagRec.Size));
        for (int32_t i = 0; i < TagRec.Size; ++i)
            Values.Values[size_t(i)] = Cache(TagRec.Address + i);
        Values.LastQueryResult = CacheResult.load();
        Values.ValuesTimeStamp = CrossNow();
        Values.Stamped = Stamping.load();
        Values.ResultStamp = Stamp.load();
        Values.ReadsOK = Values.LastQueryResult == ioOk ? 1 : 0;
        Values.ReadFaults = 1 - Values.ReadsOK;
    }
    TProtocolIOResult DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                              bool Sync) override {
        AddLog(std::string(Sync ? "write-sync:" : "write:") + std::to_string(int(Values.at(0))));
        {
            std::lock_guard<std::mutex> lock(FCS);
            ++FWrites;
        }
        if (WriteThrows.load())
            throw std::runtime_error("device layer failure");
        for (size_t i = 0; i < Values.size(); ++i)
            SetCache(TagRec.Address + int32_t(i), Values[i]);
        return ioOk;
    }
    TProtocolIOResult DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool) override {
        ++Reads;
        Values.assign(1, Cache(TagRec.Address));
        return ioOk;
    }
    uint8_t SizeOfTag(TComponent*, bool, TProtocolTagType& ProtocolTagType) override {
        ProtocolTagType = ptWord;
        return 16;
    }

private:
    void TransferBegins(TObject* Sender) {
        HighLatencyOperationWillBegin(Sender);
        // The device takes its time; meanwhile only the read lock is free.
        Holding.store(true);
        Release.WaitFor(WaitLimitMs());
        Holding.store(false);
    }
    void TransferEnds(TObject* Sender) { HighLatencyOperationWasEnded(Sender); }
    void AddLog(const std::string& Line) {
        std::lock_guard<std::mutex> lock(FCS);
        if (FLog.size() < 10000)
            FLog.push_back(Line);
    }

    std::mutex FCS;
    std::map<int32_t, double> FCache;
    std::vector<std::string> FLog;
    int FWrites = 0;
};

std::string ExceptionText(const std::function<void()>& Call) {
    try {
        Call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

// The first test of the file: it creates the process's first drivers.
TEST(ProtocolDriver, IdentifiersStartAtOneAndCount) {
    auto first = std::make_unique<TMemDriver>();
    auto second = std::make_unique<TMemDriver>();
    EXPECT_EQ(first->GetDriverID(), 1u);
    EXPECT_EQ(second->GetDriverID(), 2u);
}

// Results are stored and compared by value, so the values are part of the interface.
TEST(ProtocolTypes, EnumeratorsHaveTheirStoredValues) {
    const std::vector<std::pair<int32_t, int32_t>> values = {
        {ioNone, 0},
        {ioDriverError, 1},
        {ioCommError, 2},
        {ioOk, 3},
        {ioTimeOut, 4},
        {ioIllegalFunction, 5},
        {ioIllegalRegAddress, 6},
        {ioIllegalValue, 7},
        {ioPLCError, 8},
        {ioTagError, 9},
        {ioNullDriver, 10},
        {ioIllegalRequest, 11},
        {ioIllegalStationAddress, 12},
        {ioObjectNotExists, 13},
        {ioObjectAccessNotAllowed, 14},
        {ioIllegalMemoryAddress, 15},
        {ioUnknownError, 16},
        {ioEmptyPacket, 17},
        {ioPartialOk, 18},
        {ioAcknowledge, 19},
        {ioBusy, 20},
        {ioNACK, 21},
        {ioMemoryParityError, 22},
        {ioGatewayUnavailable, 23},
        {ioDeviceGatewayFailedToRespond, 24},
        {ioReadOnlyProtocol, 25},
        {tcScanRead, 0},
        {tcScanWrite, 1},
        {tcRead, 2},
        {tcWrite, 3},
        {tcInternalUpdate, 4},
        {ptBit, 0},
        {ptWord, 4},
        {ptDouble, 10},
        {int32_t(kMsgTagScanRead), 204},
        {int32_t(kMsgTagScanWrite), 205},
    };
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i].first, values[i].second) << "entry " << i;
}

TEST(ProtocolDriver, RegistrationKeepsOrderAndRefusesWhatItCannotScan) {
    TMemDriver driver;
    TTestTag a(1), b(2), c(3), stranger(4);
    TNotATag notATag;
    a.Attach(&driver);
    b.Attach(&driver);
    c.Attach(&driver);
    EXPECT_TRUE(a.IsValidTag());

    EXPECT_EQ(ExceptionText([&] { driver.AddTag(&a); }),
              "This Tag already linked with this protocol driver!");
    EXPECT_EQ(ExceptionText([&] { driver.AddTag(&notATag); }),
              "The IScanableTagInterface Interface isn't supported!");
    EXPECT_EQ(driver.GetTagCount(), 3);

    driver.RemoveTag(&stranger); // never added: nothing happens
    driver.RemoveTag(&b);
    EXPECT_FALSE(b.IsValidTag());
    ASSERT_EQ(driver.GetTagCount(), 2);
    EXPECT_EQ(driver.GetTag(0), &a);
    EXPECT_EQ(driver.GetTag(1), &c);
    EXPECT_TRUE(driver.IsMyTag(&c));
    EXPECT_FALSE(driver.IsMyTag(&b));
    EXPECT_EQ(ExceptionText([&] { driver.GetTag(2); }), "Out of bounds!");
}

TEST(ProtocolDriver, UpdateThreadNeedsADriverAsOwner) {
    TNotATag owner;
    EXPECT_EQ(ExceptionText([&] { TUpdateThread thread(true, &owner, TUserUpdateTimeProc()); }),
              "The component owner of the update thread must be a protocol driver!");
}

TEST(ProtocolDriver, ReadOnlyDriverAnswersWritesAtOnceButStillReads) {
    TMemDriver driver;
    TTestTag tag(10);
    tag.Attach(&driver);
    driver.SetCache(10, 5);
    driver.SetIsReadOnly(true);
    EXPECT_TRUE(driver.GetIsReadOnly());

    EXPECT_EQ(driver.ScanWrite(tag.Rec(2), {9}), 0u);
    ASSERT_EQ(tag.Results.size(), 1u); // before ScanWrite returned
    EXPECT_EQ(tag.Results[0].Cmd, tcScanWrite);
    EXPECT_EQ(tag.Results[0].Result, ioReadOnlyProtocol);
    EXPECT_EQ(tag.Results[0].Values, TArrayOfDouble{9});
    EXPECT_EQ(tag.Results[0].Offset, 2);

    driver.Write(tag.Rec(), {8});
    ASSERT_EQ(tag.Results.size(), 2u);
    EXPECT_EQ(tag.Results[1].Cmd, tcWrite);
    EXPECT_EQ(tag.Results[1].Result, ioReadOnlyProtocol);
    EXPECT_EQ(driver.SafeScanWrite(tag.Rec(), {7}), ioReadOnlyProtocol);

    driver.Read(tag.Rec());
    ASSERT_EQ(tag.Results.size(), 3u);
    EXPECT_EQ(tag.Results[2].Cmd, tcRead);
    EXPECT_EQ(tag.Results[2].Result, ioOk);
    EXPECT_EQ(tag.Results[2].Values, TArrayOfDouble{5});
    EXPECT_EQ(driver.Writes(), 0);
    EXPECT_EQ(driver.Cache(10), 5);
}

TEST(ProtocolDriver, SynchronousRequestsAnswerBeforeReturning) {
    TMemDriver driver;
    TTestTag tag(20);
    tag.Attach(&driver);
    driver.Write(tag.Rec(1), {4});
    driver.Read(tag.Rec());
    ASSERT_EQ(tag.Results.size(), 2u);
    EXPECT_EQ(tag.Results[0].Cmd, tcWrite);
    EXPECT_EQ(tag.Results[0].Result, ioOk);
    EXPECT_EQ(tag.Results[0].Offset, 1);
    EXPECT_EQ(tag.Results[1].Cmd, tcRead);
    EXPECT_EQ(tag.Results[1].Values, TArrayOfDouble{4});
}

TEST(ProtocolDriver, QueuedWriteRunsOnTheScanThreadAndAnswersOnTheMainThread) {
    TMemDriver driver;
    TTestTag tag(30);
    tag.Attach(&driver);
    EXPECT_EQ(driver.ScanWrite(tag.Rec(3), {11}), 1u);
    EXPECT_EQ(driver.ScanWrite(tag.Rec(3), {12}), 2u);
    ASSERT_TRUE(PumpUntil([&] { return tag.Count(tcScanWrite) == 2; }));
    EXPECT_EQ(tag.Results[0].Result, ioOk);
    EXPECT_EQ(tag.Results[0].Values, TArrayOfDouble{11});
    EXPECT_EQ(tag.Results[0].Offset, 3);
    EXPECT_TRUE(tag.Results[0].OnMainThread);
    EXPECT_EQ(tag.Results[1].Values, TArrayOfDouble{12});
    EXPECT_EQ(driver.Cache(30), 12);
    const auto log = driver.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "write:11"), 1);
}

TEST(ProtocolDriver, WriteThatFailsInTheDriverStillGetsAnAnswer) {
    TMemDriver driver;
    TTestTag tag(31);
    tag.Attach(&driver);
    driver.WriteThrows.store(true);
    driver.ScanWrite(tag.Rec(), {1});
    ASSERT_TRUE(PumpUntil([&] { return tag.Count(tcScanWrite) == 1; }));
    EXPECT_EQ(tag.Results[0].Result, ioDriverError);
}

TEST(ProtocolDriver, WriteQueuedDuringAScanStepRunsBeforeTheNextStep) {
    TMemDriver driver;
    TTestTag tag(32);
    tag.Attach(&driver);
    driver.HoldNextStep.store(true);
    ASSERT_TRUE(PumpUntil([&] { return driver.Holding.load(); }));
    driver.ScanWrite(tag.Rec(), {5});
    driver.Release.SetEvent();
    ASSERT_TRUE(PumpUntil([&] { return tag.Count(tcScanWrite) == 1; }));
    EXPECT_EQ(tag.Results[0].Result, ioOk);
    const auto log = driver.Log();
    auto end = std::find(log.begin(), log.end(), "hold-end");
    ASSERT_NE(end, log.end());
    ASSERT_NE(end + 1, log.end());
    EXPECT_EQ(*(end + 1), "write:5");
}

TEST(ProtocolDriver, QueuedReadIsServedFromTheCache) {
    TMemDriver driver;
    TTestTag tag(40, 2);
    tag.Attach(&driver);
    driver.SetCache(40, 1.5);
    driver.SetCache(41, 2.5);
    driver.CacheResult.store(ioTimeOut);
    EXPECT_EQ(driver.ScanRead(tag.Rec(1)), 1u);
    EXPECT_EQ(driver.ScanRead(tag.Rec(1)), 2u);
    ASSERT_TRUE(PumpUntil([&] { return tag.Count(tcScanRead) == 2; }));
    EXPECT_EQ(tag.Results[0].Values, (TArrayOfDouble{1.5, 2.5}));
    EXPECT_EQ(tag.Results[0].Result, ioTimeOut);
    EXPECT_EQ(tag.Results[0].Offset, 1);
    EXPECT_TRUE(tag.Results[0].OnMainThread);
    EXPECT_EQ(driver.Reads.load(), 0); // no device read
}

TEST(ProtocolDriver, QueuedReadThatFindsNothingDoesNotInheritAnEarlierResult) {
    TMemDriver driver;
    TTestTag writer(42), reader(43);
    writer.Attach(&driver);
    reader.Attach(&driver);
    driver.ScanWrite(writer.Rec(), {1});
    ASSERT_TRUE(PumpUntil([&] { return writer.Count(tcScanWrite) == 1; }));
    ASSERT_EQ(writer.Results[0].Result, ioOk);
    driver.ServeNothing.store(true);
    driver.ScanRead(reader.Rec());
    ASSERT_TRUE(PumpUntil([&] { return reader.Count(tcScanRead) == 1; }));
    EXPECT_EQ(reader.Results[0].Result, ioNone);
    EXPECT_TRUE(reader.Results[0].Values.empty());
}

TEST(ProtocolDriver, NothingIsQueuedWhileRestoring) {
    TMemDriver driver;
    TTestTag tag(41);
    tag.Attach(&driver);
    driver.BeginLoading();
    EXPECT_EQ(driver.ScanRead(tag.Rec()), 0u);
    EXPECT_EQ(driver.ScanWrite(tag.Rec(), {1}), 0u);
    driver.EndLoading();
    EXPECT_EQ(driver.ScanRead(tag.Rec()), 1u);
    ASSERT_TRUE(PumpUntil([&] { return tag.Count(tcScanRead) == 1; }));
    EXPECT_EQ(tag.Count(tcScanWrite), 0u);
    EXPECT_EQ(driver.Writes(), 0);
}

TEST(ProtocolDriver, ReadForATagUnregisteredMeanwhileIsDropped) {
    TMemDriver driver;
    TTestTag keeper(50), leaver(51);
    keeper.Attach(&driver);
    leaver.Attach(&driver);
    // The first read blocks the update thread in its main-thread hand-off.
    driver.ScanRead(keeper.Rec());
    ASSERT_TRUE(MainThreadQueue().WaitForWork(WaitLimitMs()));
    driver.ScanRead(leaver.Rec());
    driver.RemoveTag(&leaver);
    driver.ScanRead(keeper.Rec()); // queued after the dropped one
    ASSERT_TRUE(PumpUntil([&] { return keeper.Count(tcScanRead) == 2; }));
    EXPECT_TRUE(leaver.Results.empty());
}

TEST(ProtocolDriver, ATagCallbackThatThrowsDoesNotStopTheUpdateThread) {
    TMemDriver driver;
    TTestTag tag(52);
    tag.Attach(&driver);
    tag.ThrowOnce = true;
    driver.ScanRead(tag.Rec());
    driver.ScanRead(tag.Rec());
    ASSERT_TRUE(PumpUntil([&] { return tag.Count(tcScanRead) == 2; }));
}

namespace {

// A driver attached to an open in-memory port.
class OnPort : public testing::Test {
protected:
    void SetUp() override {
        Port = std::make_unique<TTestPort>();
        Port->SetActive(true);
        ASSERT_TRUE(Port->GetActive());
        Driver = std::make_unique<TMemDriver>();
        Driver->SetCommPort(Port.get());
    }
    void TearDown() override {
        Driver.reset();
        Port.reset();
    }
    std::unique_ptr<TTestPort> Port;
    std::unique_ptr<TMemDriver> Driver;
};

} // namespace

TEST_F(OnPort, PeriodicUpdatesDeliverDueTagsOnly) {
    TTestTag due1(60), due2(61), notDue(62), invalid(63);
    Driver->SetCache(60, 600);
    Driver->SetCache(61, 610);
    // Due before they are registered: a cycle that saw only "not due" tags would
    // sleep for their whole hour.
    invalid.MakeDue();
    due1.MakeDue();
    due2.MakeDue();
    for (TTestTag* t : {&due1, &due2, &notDue})
        t->Attach(Driver.get());
    Driver->AcceptTags.store(false);
    invalid.Attach(Driver.get());
    ASSERT_TRUE(PumpUntil([&] { return due1.Count(tcScanRead) && due2.Count(tcScanRead); }));
    EXPECT_EQ(due1.Last(tcScanRead)->Values, TArrayOfDouble{600});
    EXPECT_EQ(due2.Last(tcScanRead)->Values, TArrayOfDouble{610});
    EXPECT_EQ(due1.Last(tcScanRead)->Offset, 0);
    EXPECT_EQ(due1.Last(tcScanRead)->Result, ioOk);
    EXPECT_TRUE(due1.Last(tcScanRead)->OnMainThread);
    EXPECT_TRUE(notDue.Results.empty());
    EXPECT_TRUE(invalid.Results.empty());
    EXPECT_GE(Driver->GetAvgTagUpdateTime(), 0.0);
}

TEST_F(OnPort, GetMultipleValuesReportsTheNextDueTime) {
    TArrayOfTagUpdate entries;
    EXPECT_EQ(Driver->GetMultipleValues(entries), 0); // active port, no tags
    EXPECT_TRUE(entries.empty());

    TTestTag a(70), b(71), invalid(72);
    a.Attach(Driver.get());
    b.Attach(Driver.get());
    Driver->AcceptTags.store(false);
    invalid.Attach(Driver.get());
    a.Remaining.store(900);
    a.RemainingForScan.store(300);
    b.Remaining.store(800);
    b.RemainingForScan.store(200);
    invalid.Remaining.store(5);
    invalid.RemainingForScan.store(5);
    EXPECT_EQ(Driver->GetMultipleValues(entries), 200);
    Driver->SetReadSomethingAlways(true);
    EXPECT_EQ(Driver->GetMultipleValues(entries), 800);
    EXPECT_TRUE(entries.empty());

    Port->SetActive(false);
    EXPECT_EQ(Driver->GetMultipleValues(entries), 50);
    Driver->SetCommPort(nullptr);
    EXPECT_EQ(Driver->GetMultipleValues(entries), 50);
    EXPECT_TRUE(entries.empty());
}

TEST_F(OnPort, UpdatesWaitForAnActivePortAndAreWokenWhenItOpens) {
    // By itself the update thread would look again only in an hour: what hands the tag
    // its value once the port is open is the port telling the driver.
    Driver->LinkWait.store(3600000);
    Port->SetActive(false);
    TTestTag tag(80);
    tag.Attach(Driver.get());
    tag.MakeDue();
    EXPECT_FALSE(PumpUntil([&] { return !tag.Results.empty(); }, 200));
    EXPECT_TRUE(Driver->WaitsForLink());
    Port->SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return tag.Count(tcScanRead) == 1; }));
    EXPECT_FALSE(Driver->WaitsForLink());
}

TEST_F(OnPort, ReadQueuedWhileUpdatesAreCollectedIsNotLeftWaiting) {
    // The tag is not due for an hour, which is how long the update thread sleeps
    // after collecting; the read arrives while it collects.
    TTestTag tag(90);
    tag.HoldOnce.store(true);
    tag.Attach(Driver.get());
    ASSERT_TRUE(PumpUntil([&] { return tag.Holding.load(); }));
    Driver->ScanRead(tag.Rec());
    tag.Release.SetEvent();
    ASSERT_TRUE(PumpUntil([&] { return tag.Count(tcScanRead) == 1; }));
}

TEST_F(OnPort, ReadLockIsFreeWhileATransferWaitsForTheDevice) {
    TTestTag tag(100);
    tag.Attach(Driver.get());
    Driver->SetCache(100, 42);
    Driver->HoldInTransfer.store(true);
    Driver->HoldNextStep.store(true);
    ASSERT_TRUE(PumpUntil([&] { return Driver->Holding.load(); }));
    // The scan thread holds the write lock and waits inside the transfer.
    Driver->ScanRead(tag.Rec());
    const bool served = PumpUntil([&] { return tag.Count(tcScanRead) == 1; });
    const bool stillWaiting = Driver->Holding.load();
    Driver->Release.SetEvent();
    ASSERT_TRUE(served);
    EXPECT_TRUE(stillWaiting);
    EXPECT_EQ(tag.Results[0].Values, TArrayOfDouble{42});
    ASSERT_TRUE(PumpUntil([&] {
        const auto log = Driver->Log();
        return std::find(log.begin(), log.end(), "hold-end") != log.end();
    }));
    EXPECT_EQ(Port->Writes().size(), 1u);
}

TEST_F(OnPort, PortLinkReleasesTheLockAndFollowsThePort) {
    const uint32_t id = Driver->GetDriverID();
    ASSERT_TRUE(Port->Lock(id));
    Driver->SetCommPort(Port.get()); // same port: no detach, the lock stays
    EXPECT_EQ(Port->GetLockedBy(), id);
    Driver->SetCommPort(nullptr);
    EXPECT_EQ(Port->GetLockedBy(), 0u);
    EXPECT_EQ(Driver->GetCommunicationPort(), nullptr);

    Driver->SetCommPort(Port.get());
    Port.reset(); // the port goes first
    EXPECT_EQ(Driver->GetCommunicationPort(), nullptr);
}

// A tag stays due while its device gives it nothing new (a dead device): it is handed
// each stored result once, not the same again at every cycle; a new registration of
// it starts afresh and is handed the current result.
TEST_F(OnPort, ADueTagIsHandedEachResultOncePerRegistration) {
    Driver->Stamping.store(true);
    Driver->SetCache(30, 7);
    TTestTag tag(30);
    tag.StayDue.store(true);
    tag.MakeDue();
    tag.Attach(Driver.get());
    const struct {
        const char* Name;
        std::function<void()> Action;
        size_t Handed; // results the tag has had after it
    } steps[] = {
        {"nothing stored yet", [] {}, 0},
        {"a result stored", [&] { Driver->Store(1); }, 1},
        {"told of the same result again", [&] { Driver->Store(1); }, 1},
        {"a new result", [&] { Driver->Store(2); }, 2},
        {"registered again",
         [&] {
             tag.RemoveDriver();
             tag.Attach(Driver.get());
         },
         3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.Name);
        step.Action();
        EXPECT_TRUE(PumpUntil([&] { return tag.Count(tcScanRead) >= step.Handed; }));
        // The update thread runs a cycle every few milliseconds meanwhile.
        EXPECT_FALSE(PumpUntil([&] { return tag.Count(tcScanRead) > step.Handed; }, 200));
    }
    EXPECT_EQ(tag.Last(tcScanRead)->Values, TArrayOfDouble{7});
}

// A result on its way to a tag that is freed meanwhile is dropped, even when a new// A result on
// its way to a tag that is freed meanwhile is dropped, even when a new tag is built in the freed
// tag's memory and registers at once: the two then have the very same callback, and only the
// registration tells them apart.
TEST_F(OnPort, AResultNeverReachesANewTagInAFreedTagsMemory) {
    enum TKind { kPeriodic, kQueuedRead, kWriteResult };
    const struct {
        const char* Name;
        TKind Kind;
    } cases[] = {
        {"periodic update", kPeriodic},
        {"queued read", kQueuedRead},
        {"write result", kWriteResult},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Driver->SetCache(10, 111);
        Driver->SetCache(20, 222);
        alignas(TTestTag) unsigned char memory[sizeof(TTestTag)];
        auto* old = new (memory) TTestTag(10);
        if (c.Kind == kPeriodic)
            old->MakeDue();
        old->Attach(Driver.get());
        const TTagCommandCallBack oldCallBack = old->CallBack();
        if (c.Kind == kQueuedRead)
            Driver->ScanRead(old->Rec());
        if (c.Kind == kWriteResult)
            Driver->ScanWrite(old->Rec(), {5});
        // This thread does not pump: the result for the old tag waits in the update
        // thread's main-thread hand-off.
        ASSERT_TRUE(MainThreadQueue().WaitForWork(WaitLimitMs()));
        old->~TTestTag();
        auto* fresh = new (memory) TTestTag(20);
        fresh->Attach(Driver.get());
        ASSERT_TRUE(fresh->CallBack() == oldCallBack);
        Driver->ScanRead(fresh->Rec()); // its own read, answered after the stale result
        const bool answered = PumpUntil([&] { return fresh->Count(tcScanRead) > 0; });
        const std::vector<TTestTag::TResult> results = fresh->Results;
        fresh->~TTestTag();
        ASSERT_TRUE(answered);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].Cmd, tcScanRead);
        EXPECT_EQ(results[0].Values, TArrayOfDouble{222});
    }
}

// A batch keeps the scan thread paused while it registers and unregisters: no scan
// step runs between two registrations, however long they take. The list keeps its
// order through the removals.
TEST_F(OnPort, ABatchLetsNoScanStepInBetweenRegistrations) {
    TTestTag first(199); // its registration starts the threads
    first.Attach(Driver.get());
    ASSERT_TRUE(PumpUntil([&] { return Driver->Steps.load() > 0; }));
    std::vector<std::unique_ptr<TTestTag>> tags;
    int steps = 0;
    {
        TProtocolDriver::TTagBatch batch(Driver.get());
        TProtocolDriver::TTagBatch nested(Driver.get());
        steps = Driver->Steps.load();
        for (int32_t i = 0; i < 40; ++i) {
            tags.push_back(std::make_unique<TTestTag>(200 + i));
            tags.back()->Attach(Driver.get());
            CrossSleep(1); // the scan thread would run a step every 2 ms
        }
        for (int32_t i = 0; i < 40; i += 2)
            tags[size_t(i)].reset();
        EXPECT_EQ(Driver->Steps.load(), steps);
    }
    ASSERT_TRUE(PumpUntil([&] { return Driver->Steps.load() > steps; }));
    ASSERT_EQ(Driver->GetTagCount(), 21);
    EXPECT_EQ(Driver->GetTag(0), &first);
    for (int32_t i = 0; i < 20; ++i)
        EXPECT_EQ(Driver->GetTag(i + 1), tags[size_t(2 * i + 1)].get()) << "position " << i;
    EXPECT_TRUE(Driver->IsMyTag(tags[1].get()));
}

TEST(ProtocolDriver, DestroyingLeavesEveryTagWithoutDriver) {
    auto driver = std::make_unique<TMemDriver>();
    TTestTag a(110), b(111);
    TTestTagBase plain(112); // cannot be told; the driver unregisters it itself
    a.Attach(driver.get());
    b.Attach(driver.get());
    driver->AddTag(&plain);
    driver.reset();
    EXPECT_EQ(a.Driver(), nullptr);
    EXPECT_EQ(b.Driver(), nullptr);
    EXPECT_EQ(a.RemoveDriverCalls, 1);
    EXPECT_FALSE(a.IsValidTag());
    EXPECT_FALSE(plain.IsValidTag());
}

TEST(ProtocolDriver, DestroyingWhileTheUpdateThreadWaitsForTheMainThreadCompletes) {
    auto driver = std::make_unique<TMemDriver>();
    TTestTag tag(120);
    tag.Attach(driver.get());
    driver->ScanRead(tag.Rec());
    driver->ScanWrite(tag.Rec(), {3});
    ASSERT_TRUE(MainThreadQueue().WaitForWork(WaitLimitMs()));
    driver.reset(); // serves the pending hand-off while it waits for the threads
    EXPECT_EQ(tag.Driver(), nullptr);
    MainThreadQueue().ProcessMessages();
}

TEST(ProtocolDriver, WritesStillQueuedAtShutdownAreReleasedAndReported) {
    auto driver = std::make_unique<TMemDriver>();
    TTestTag tag(130);
    tag.Attach(driver.get());
    driver->HoldFor.store(1000);
    driver->HoldNextStep.store(true);
    ASSERT_TRUE(PumpUntil([&] { return driver->Holding.load(); }));
    ASSERT_EQ(driver->ScanWrite(tag.Rec(), {6}), 1u);
    testing::internal::CaptureStderr();
    driver.reset(); // the scan step in progress ends; the write is never executed
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostics.find("Driver stopped before executing the queued write #1"),
              std::string::npos);
    EXPECT_EQ(tag.Count(tcScanWrite), 0u);
}
