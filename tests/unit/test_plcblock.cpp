// Block tags: size, element results and events, partial writes that keep their
// neighbours, the live deferred event, and scanning through the driver.
#include "exception.h"
#include "mainthread.h"
#include "plcblock.h"
#include "tageventlog.h"
#include "testdriver.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using TEvents = std::vector<std::string>;

// SetUp empties the main-thread queue before it creates the block, and it routes every event of
// the block into Log. TearDown destroys the block and empties the queue again, so that no deferred
// call from one test is left for the next.
class BlockTagTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainThreadQueue().ProcessMessages();
        Block = std::make_unique<TPLCBlock>(nullptr);
        Block->SetOnReadOK(Log.On("readok"));
        Block->SetOnReadFail(Log.On("readfail"));
        Block->SetOnWriteOk(Log.On("writeok"));
        Block->SetOnWriteFail(Log.On("writefail"));
        Block->SetOnValueChange(Log.On("change"));
        Block->SetOnUpdate(Log.On("update"));
        Block->SetOnAsyncValueChange(Log.OnAsync());
    }
    void TearDown() override {
        Block.reset();
        MainThreadQueue().ProcessMessages();
    }
    // Holding registers 3/16 at address 100, not scanned.
    void Attach(TTagType Type, uint32_t Size) {
        Block->SetAutoRead(false);
        Block->SetMemReadFunction(3);
        Block->SetMemWriteFunction(16);
        Block->SetMemAddress(100);
        Block->SetTagType(Type);
        Block->SetSize(Size);
        Block->SetProtocolDriver(Rig.Driver);
    }
    TTestDriverRig Rig;
    std::unique_ptr<TPLCBlock> Block;
    TTagEventLog Log;
};

TEST_F(BlockTagTest, SizeChangesReRegisterAndKeepElements) {
    EXPECT_EQ(Block->GetSize(), 1u);
    EXPECT_EQ(Block->GetValues(), (TArrayOfDouble{0}));
    Block->SetMemReadFunction(3);
    Block->SetProtocolDriver(Rig.Driver);
    // A successful read of {7} at offset 0 sets the only element to 7 before the size changes.
    Block->TagCommandCallback({7}, CrossNow(), tcRead, ioOk, 0);
    Rig.Driver->ClearRegistrations();
    // Going to size 0 and back to 1 leaves no registration with the driver; going to 3 leaves two.
    Block->SetSize(0);
    Block->SetSize(1);
    EXPECT_TRUE(Rig.Driver->Registrations().empty());
    Block->SetSize(3);
    // When the block grows, the existing element 7 is kept and the new elements start at 0.
    EXPECT_EQ(Block->GetValues(), (TArrayOfDouble{7, 0, 0}));
    EXPECT_EQ(Block->GetTagSizeOnProtocol(), 3);
    EXPECT_EQ(Rig.Driver->Registrations().size(), 2u);
    EXPECT_TRUE(Rig.Driver->IsMyTag(Block.get()));
    EXPECT_EQ(ExceptionText([&] { Block->MapElements(nullptr, nullptr); }), SNoElementMapperTool);
}

TEST_F(BlockTagTest, ResultsUpdateElementsAndFireEvents) {
    Block->SetSize(3);
    const TDateTime t0 = EncodeDateTime({2024, 1, 1, 0, 0, 0, 0});
    struct TStep {
        TArrayOfDouble Values;
        int Ms;
        TTagCommand Command;
        TProtocolIOResult Result;
        int32_t Offset;
        TEvents Events;
        TArrayOfDouble Elements;
    };
    const TStep steps[] = {
        // A write before the first read: the change sequence runs though nothing changed.
        {{0}, 10, tcScanWrite, ioOk, 0, {"writeok", "change"}, {0, 0, 0}},
        {{0, 0, 0}, 20, tcScanRead, ioOk, 0, {"readok", "change", "update"}, {0, 0, 0}},
        {{0, 0, 0}, 30, tcScanRead, ioOk, 0, {"readok", "update"}, {0, 0, 0}},
        {{5, 6}, 40, tcRead, ioOk, 1, {"readok", "change", "update"}, {0, 5, 6}},
        {{9}, 50, tcRead, ioTimeOut, 0, {"readfail"}, {0, 5, 6}},
        {{8}, 60, tcWrite, ioOk, 2, {"writeok", "change"}, {0, 5, 8}},
        {{1}, 70, tcScanWrite, ioIllegalRegAddress, 0, {"writefail"}, {0, 5, 8}},
        {{1}, 80, tcInternalUpdate, ioOk, 0, {"change"}, {1, 5, 8}},
    };
    for (const TStep& s : steps) {
        SCOPED_TRACE(s.Ms);
        Log.Clear();
        Block->TagCommandCallback(s.Values, IncMilliSecond(t0, s.Ms), s.Command, s.Result,
                                  s.Offset);
        EXPECT_EQ(Log.Events, s.Events);
        EXPECT_EQ(Block->GetValues(), s.Elements);
    }
    // A confirmed write moves the stamp, unlike a numeric tag's.
    EXPECT_EQ(Block->GetValueTimestamp(), IncMilliSecond(t0, 80));
    Block->TagCommandCallback({8}, IncMilliSecond(t0, 90), tcWrite, ioOk, 2);
    EXPECT_EQ(Block->GetValueTimestamp(), IncMilliSecond(t0, 90));
    // There were three good reads (the three tcScanRead/tcRead steps with ioOk) and one failed
    // read. Writes count the two good write steps plus the write at 90 ms.
    EXPECT_EQ(Block->GetCommReadsOK(), 3u);
    EXPECT_EQ(Block->GetCommReadErrors(), 1u);
    EXPECT_EQ(Block->GetCommWritesOk(), 3u);
    EXPECT_EQ(Block->GetCommWriteErrors(), 1u);
    // The last asynchronous write status comes from the failed tcScanWrite step, even though later
    // calls succeeded.
    EXPECT_EQ(Block->GetLastASyncWriteStatus(), ioIllegalRegAddress);
}

TEST_F(BlockTagTest, DeferredEventSeesTheElementsWhenItRuns) {
    Block->SetSize(2);
    // Both scan writes change the elements at once and each queues one deferred event. Both events
    // run after the second write, so each sees {1, 3}.
    Block->ScanWrite({1, 2}, 2, 0); // no driver: applied at once
    Block->ScanWrite({3}, 1, 1);
    EXPECT_EQ(MainThreadQueue().PendingAsyncCalls(), 2u);
    MainThreadQueue().ProcessMessages();
    EXPECT_EQ(Log.AsyncArrays, (std::vector<TArrayOfDouble>{{1, 3}, {1, 3}}));
    EXPECT_EQ(Log.Senders.back(), Block.get());
}

TEST_F(BlockTagTest, PartialWriteKeepsTheNeighbouringBytes) {
    // Four byte elements fill the two words at 100 and 101, low byte first: 0x1234 gives 0x34 and
    // 0x12.
    Attach(pttByte, 4);
    Rig.Driver->SetWord(100, 0x1234);
    Rig.Driver->SetWord(101, 0x5678);
    Block->Read();
    EXPECT_EQ(Block->GetValues(), (TArrayOfDouble{0x34, 0x12, 0x78, 0x56}));
    // Element 3 is the high byte of word 101. The request names word offset 1, size 1 and element
    // offset 3, and it sends 0xAB78: the new high byte with the low byte 0x78 it read.
    Block->Write({0xAB}, 1, 3);
    const auto requests = Rig.Driver->Requests();
    // Two requests in total: the read above and this write.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Command, tcWrite);
    EXPECT_EQ(requests[1].Rec.Offset, 1);
    EXPECT_EQ(requests[1].Rec.Size, 1);
    EXPECT_EQ(requests[1].Rec.RealOffset, 3);
    EXPECT_EQ(requests[1].Values, (TArrayOfDouble{0xAB78}));
    EXPECT_EQ(Rig.Driver->GetWord(101), double(0xAB78));
    EXPECT_EQ(Block->GetValues(), (TArrayOfDouble{0x34, 0x12, 0x78, 0xAB}));
    // A count of 0 sends nothing.
    Block->Write({1}, 0, 0);
    Block->ScanWrite({1}, 0, 0);
    EXPECT_EQ(Rig.Driver->Requests().size(), 2u);
}

TEST_F(BlockTagTest, AutoWriteOffAppliesLocally) {
    Attach(pttWord, 3);
    Block->SetAutoWrite(false);
    // Log.Clear comes after SetAutoWrite so that only the events of the write below are checked.
    Log.Clear(); // changing the type replayed the words (a change before the first read)
    // With writing turned off, the elements change and the write events fire, but no request
    // reaches the driver and no successful write is counted.
    Block->ScanWrite({4, 5}, 2, 1);
    EXPECT_EQ(Block->GetValues(), (TArrayOfDouble{0, 4, 5}));
    EXPECT_EQ(Log.Events, (TEvents{"writeok", "change"}));
    EXPECT_EQ(Block->GetCommWritesOk(), 0u);
    EXPECT_TRUE(Rig.Driver->Requests().empty());
}

TEST_F(BlockTagTest, QueuedWriteAndScanThroughTheDriver) {
    Block->SetMemReadFunction(3);
    Block->SetMemWriteFunction(16);
    Block->SetMemAddress(200);
    // A float block of size 2 spans the four words 200 to 203, and it is read every 20 ms.
    Block->SetTagType(pttFloat);
    Block->SetSwapWords(true);
    Block->SetSize(2);
    Block->SetRefreshTime(20);
    // 16320 is 0x3FC0, the high half of 1.5 as a float. With SwapWords it sits in the first word,
    // and word 201 keeps 0.
    Rig.Driver->SetWord(200, 16320); // 1.5 with the halves swapped
    Block->SetProtocolDriver(Rig.Driver);
    ASSERT_TRUE(PumpUntil([&] { return Block->GetValues() == TArrayOfDouble{1.5, 0}; }));
    Block->ScanWrite({-2}, 1, 1);
    ASSERT_TRUE(PumpUntil([&] { return Block->GetCommWritesOk() == 1; }));
    // -2.0 as a float is 0xC0000000: its high half 0xC000 goes to the first word of element 1
    // (word 202) and 0 goes to word 203.
    EXPECT_EQ(Rig.Driver->GetWord(202), double(0xC000));
    EXPECT_EQ(Rig.Driver->GetWord(203), 0.0);
    // The scan after the write reads -2 back from the driver.
    ASSERT_TRUE(PumpUntil([&] { return Block->GetValues() == TArrayOfDouble{1.5, -2}; }));
}

} // namespace
