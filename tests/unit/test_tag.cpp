// Tag base and device tags: counters and their events, the change sequence and its
// deferred event, destruction, registration with the driver, request records, scan
// timing and the tag manager.
#include "exception.h"
#include "mainthread.h"
#include "plcblock.h"
#include "plctagnumber.h"
#include "tageventlog.h"
#include "testdriver.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <bit>
#include <functional>
#include <limits>
#include <memory>

namespace {

// The tag base with its protected counter operations reachable.
class TProbeTag : public TTag {
public:
    using TTag::IncCommReadFaults;
    using TTag::IncCommReadOK;
    using TTag::IncCommWriteFaults;
    using TTag::IncCommWriteOK;
    using TTag::TTag;
    // SetGUID writes FGUID directly and skips the restore-only rule of SetTagGUID. The manager
    // test uses it to give a tag without the managed interface an identification that clashes with
    // another tag's.
    void SetGUID(const std::string& Value) { FGUID = Value; }
};

using TRegistration = TTestDriver::TRegistration;

// The text form of an identification: {8-4-4-4-12 uppercase hexadecimal digits}.
bool IsGuidText(const std::string& Text) {
    // Each 'X' in the shape must be an uppercase hexadecimal digit, and every other character must
    // match exactly. Lowercase digits, missing braces or misplaced dashes all fail.
    const std::string shape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    // Rejecting a length mismatch first keeps shape[i] in range inside the loop.
    if (Text.size() != shape.size())
        return false;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        const bool ok =
            shape[i] == 'X' ? (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

// SetUp drains messages left by earlier tests, so pending-call counts start from what this test
// queues. TearDown reopens the main-thread queue in case a test closed it, then runs what is left
// so no deferred event reaches the next test.
class TagTest : public ::testing::Test {
protected:
    void SetUp() override { MainThreadQueue().ProcessMessages(); }
    void TearDown() override {
        MainThreadQueue().Reopen();
        MainThreadQueue().ProcessMessages();
    }
};

// Each case pairs one protected increment with its getter and its two notification routes. Adding
// 0 must leave the counter at 0 and fire nothing. Adding 3 must give 3 and fire the added handler,
// then the user event, both with the tag as sender.
TEST_F(TagTest, CountersAddAndNotifyOnlyWhenNonZero) {
    struct TCase {
        const char* Name;
        std::function<void(TProbeTag&, uint32_t)> Inc;
        std::function<uint32_t(const TProbeTag&)> Counter;
        std::function<void(TProbeTag&, TTagEventLog&)> Hook; // list handler + user event
    };
    const TCase cases[] = {
        {"readok", [](TProbeTag& t, uint32_t v) { t.IncCommReadOK(v); },
         [](const TProbeTag& t) { return t.GetCommReadsOK(); },
         [](TProbeTag& t, TTagEventLog& l) {
             t.AddReadOkHandler(l.On("list"));
             t.SetOnReadOK(l.On("event"));
         }},
        {"readfault", [](TProbeTag& t, uint32_t v) { t.IncCommReadFaults(v); },
         [](const TProbeTag& t) { return t.GetCommReadErrors(); },
         [](TProbeTag& t, TTagEventLog& l) {
             t.AddReadFaultHandler(l.On("list"));
             t.SetOnReadFail(l.On("event"));
         }},
        {"writeok", [](TProbeTag& t, uint32_t v) { t.IncCommWriteOK(v); },
         [](const TProbeTag& t) { return t.GetCommWritesOk(); },
         [](TProbeTag& t, TTagEventLog& l) {
             t.AddWriteOkHandler(l.On("list"));
             t.SetOnWriteOk(l.On("event"));
         }},
        {"writefault", [](TProbeTag& t, uint32_t v) { t.IncCommWriteFaults(v); },
         [](const TProbeTag& t) { return t.GetCommWriteErrors(); },
         [](TProbeTag& t, TTagEventLog& l) {
             t.AddWriteFaultHandler(l.On("list"));
             t.SetOnWriteFail(l.On("event"));
         }},
    };
    // A fresh tag and log per case keep counts and events of one case out of the next.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TProbeTag tag(nullptr);
        TTagEventLog log;
        c.Hook(tag, log);
        c.Inc(tag, 0);
        EXPECT_EQ(c.Counter(tag), 0u);
        EXPECT_TRUE(log.Events.empty());
        // The expected order "list" then "event" shows that added handlers run before the single
        // user event.
        c.Inc(tag, 3);
        EXPECT_EQ(c.Counter(tag), 3u);
        EXPECT_EQ(log.Events, (std::vector<std::string>{"list", "event"}));
        EXPECT_EQ(log.Senders, (std::vector<TObject*>{&tag, &tag}));
    }
}

// The expected order is the first slot, then added handlers in the order added, then the last
// slot. SetOnValueChange writes the same slot as SetOnValueChangeLast: the getters compare equal,
// and "last" is never logged once "change" has replaced it.
TEST_F(TagTest, ChangeSequenceRunsInOrderAndOnValueChangeIsTheLastHandler) {
    TProbeTag tag(nullptr);
    TTagEventLog log;
    tag.SetOnValueChangeFirst(log.On("first"));
    tag.AddTagChangeHandler(log.On("list0"));
    tag.AddTagChangeHandler(log.On("list1"));
    tag.SetOnValueChangeLast(log.On("last"));
    tag.SetOnValueChange(log.On("change")); // replaces "last"
    EXPECT_EQ(tag.GetOnValueChangeLast(), tag.GetOnValueChange());
    // The count is taken first, so the check after NotifyChange is relative to whatever was
    // already queued.
    const size_t pending = MainThreadQueue().PendingAsyncCalls();
    tag.NotifyChange();
    EXPECT_EQ(log.Events, (std::vector<std::string>{"first", "list0", "list1", "change"}));
    // No deferred handler: nothing is queued.
    EXPECT_EQ(MainThreadQueue().PendingAsyncCalls(), pending);
}

// Each SetValue fires the synchronous handler at once and queues a deferred call with the values
// of that change. After processing, the async handler sees {1.0} and then {2.0}, not the final
// value twice.
TEST_F(TagTest, DeferredEventsCarryTheValueOfTheirChangeInOrder) {
    TPLCTagNumber tag(nullptr); // no driver: a write is confirmed at once
    TTagEventLog log;
    tag.SetOnValueChange(log.On("change"));
    tag.SetOnAsyncValueChange(log.OnAsync());
    tag.SetValue(1);
    tag.SetValue(2);
    EXPECT_EQ(log.Events, (std::vector<std::string>{"change", "change"}));
    MainThreadQueue().ProcessMessages();
    EXPECT_EQ(log.AsyncArrays, (std::vector<TArrayOfDouble>{{1.0}, {2.0}}));
    EXPECT_EQ(log.Senders.back(), &tag);
}

TEST_F(TagTest, DestroyedTagNeverDeliversItsPendingEvent) {
    TTagEventLog log;
    auto* tag = new TPLCTagNumber(nullptr);
    tag->SetOnAsyncValueChange(log.OnAsync());
    tag->SetValue(7);
    // One SetValue with a deferred handler set leaves exactly one queued call.
    EXPECT_EQ(MainThreadQueue().PendingAsyncCalls(), 1u);
    // Deleting the tag removes its queued call, so the count drops from 1 to 0 and processing
    // afterwards delivers nothing.
    delete tag; // the snapshot is released (the leak checker would object otherwise)
    EXPECT_EQ(MainThreadQueue().PendingAsyncCalls(), 0u);
    MainThreadQueue().ProcessMessages();
    EXPECT_TRUE(log.AsyncArrays.empty());
}

TEST_F(TagTest, ClosedQueueSkipsOnlyTheDeferredStep) {
    TPLCTagNumber tag(nullptr);
    TTagEventLog log;
    tag.SetOnValueChange(log.On("change"));
    tag.SetOnAsyncValueChange(log.OnAsync());
    // With the queue closed, SetValue still stores 3 and fires the synchronous handler. Only the
    // deferred call is not queued, so reopening and processing delivers no array.
    MainThreadQueue().Close();
    tag.SetValue(3);
    EXPECT_EQ(log.Events, (std::vector<std::string>{"change"}));
    EXPECT_EQ(tag.GetValue(), 3.0);
    MainThreadQueue().Reopen();
    MainThreadQueue().ProcessMessages();
    EXPECT_TRUE(log.AsyncArrays.empty());
}

TEST_F(TagTest, DestructionCallsRemovalHandlersWithTheTag) {
    TTagEventLog log;
    auto* tag = new TProbeTag(nullptr);
    tag->AddRemoveTagHandler(log.On("removed"));
    tag->AddTagChangeHandler(log.On("change"));
    // Both handlers survive this call, yet destruction logs only "removed": deleting a tag fires
    // its removal handlers and not its change handlers.
    tag->RemoveAllHandlersFromObject(nullptr); // handlers bound to other objects stay
    // The sender is compared by address: the tag itself is gone by then.
    const auto address = reinterpret_cast<std::uintptr_t>(static_cast<TObject*>(tag));
    delete tag;
    EXPECT_EQ(log.Events, (std::vector<std::string>{"removed"}));
    ASSERT_EQ(log.Senders.size(), 1u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(log.Senders[0]), address);
}

// Tags given one list of handlers share it; a change of one tag's handlers (another
// added, or those of an object removed) is its own alone, and each tag calls its
// handlers in the order they were added.
TEST_F(TagTest, TagsSharingHandlersChangeThemApart) {
    using TKind = TTag::THandlerKind;
    TTagEventLog log;
    const TNotifyEvent a = log.On("a"), b = log.On("b");
    // The list is const and shared, so adding it gives all three tags the same entries: a and b on
    // read, a on removal.
    const auto shared = std::make_shared<const TTag::THandlerList>(
        TTag::THandlerList{{TKind::ReadOk, a}, {TKind::ReadOk, b}, {TKind::Removal, a}});
    auto first = std::make_unique<TProbeTag>(nullptr);
    auto second = std::make_unique<TProbeTag>(nullptr);
    auto third = std::make_unique<TProbeTag>(nullptr);
    // third gets "own" before the shared list, so "own" comes first in its read order.
    third->AddReadOkHandler(log.On("own"));
    for (TProbeTag* t : {first.get(), second.get(), third.get()})
        t->AddHandlers(shared);
    // This drops every entry of first whose handler Data() matches a's, both the read and the
    // removal one. b stays, so first reads {"b"} and logs nothing on destruction.
    first->RemoveAllHandlersFromObject(a.Data());
    // "late" is added after the shared list, so it runs after a and b, and only on second.
    second->AddReadOkHandler(log.On("late"));
    const struct {
        const char* Name;
        std::unique_ptr<TProbeTag>& Tag;
        std::vector<std::string> ReadOk, Destroyed;
    } cases[] = {
        {"first", first, {"b"}, {}},
        {"second", second, {"a", "b", "late"}, {"a"}},
        {"third", third, {"own", "a", "b"}, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        log.Clear();
        c.Tag->NotifyReadOk();
        EXPECT_EQ(log.Events, c.ReadOk);
        log.Clear();
        // Tag is a reference to the unique_ptr, so reset destroys the real tag inside the loop and
        // its removal handlers log into the freshly cleared log.
        c.Tag.reset();
        EXPECT_EQ(log.Events, c.Destroyed);
    }
}

// Every new tag gets an identification in the form IsGuidText checks, distinct per tag. SetTagGUID
// outside loading is ignored, even for a malformed value, while RebuildTagGUID always replaces it.
TEST_F(TagTest, IdentificationIsAFreshGuidSettableOnlyWhileRestoring) {
    TPLCTagNumber a(nullptr), b(nullptr);
    EXPECT_TRUE(IsGuidText(a.GetTagGUID())) << a.GetTagGUID();
    EXPECT_NE(a.GetTagGUID(), b.GetTagGUID());
    const std::string before = a.GetTagGUID();
    a.SetTagGUID("{X}");
    EXPECT_EQ(a.GetTagGUID(), before);
    a.RebuildTagGUID();
    EXPECT_NE(a.GetTagGUID(), before);
}

// ---- Device tags on a driver ------------------------------------------------------------

class DeviceTagTest : public TagTest {
protected:
    // The rig owns the driver; Driver() only dereferences Rig.Driver.
    TTestDriverRig Rig;
    TTestDriver& Driver() { return *Rig.Driver; }
};

// A tag is registered only while it has a driver and AutoRead is on, and IsValidTag follows
// registration here. The protocol word size is 1 with no driver and 16 on this driver with read
// function 3.
TEST_F(DeviceTagTest, RegisteredExactlyWhileItHasADriverAndAutoRead) {
    TPLCTagNumber tag(nullptr);
    tag.SetMemReadFunction(3);
    EXPECT_EQ(tag.GetProtocolWordSize(), 1); // no driver
    EXPECT_FALSE(tag.IsValidTag());
    tag.SetProtocolDriver(&Driver());
    EXPECT_TRUE(Driver().IsMyTag(&tag));
    EXPECT_TRUE(tag.IsValidTag());
    EXPECT_EQ(tag.GetProtocolWordSize(), 16);

    tag.SetAutoRead(false);
    EXPECT_FALSE(Driver().IsMyTag(&tag));
    EXPECT_FALSE(tag.IsValidTag());
    tag.SetAutoRead(true);
    EXPECT_TRUE(Driver().IsMyTag(&tag));
    // Turning AutoRead on counts as a scan now (never scanned, it would be long overdue).
    const int64_t remaining = tag.RemainingMilisecondsForNextScan();
    EXPECT_GT(remaining, 0);
    EXPECT_LE(remaining, 1000);

    // Moving to another driver leaves the first one.
    TTestDriver other;
    // Moving to another driver unregisters from the old one and registers with the new one;
    // nullptr leaves both.
    tag.SetProtocolDriver(&other);
    EXPECT_FALSE(Driver().IsMyTag(&tag));
    EXPECT_TRUE(other.IsMyTag(&tag));
    tag.SetProtocolDriver(nullptr);
    EXPECT_FALSE(other.IsMyTag(&tag));
    EXPECT_EQ(tag.GetProtocolDriver(), nullptr);

    // A tag that does not read automatically is never registered.
    TPLCTagNumber manual(nullptr);
    // With AutoRead off, neither setting a driver nor a later request change registers the tag.
    manual.SetAutoRead(false);
    manual.SetProtocolDriver(&Driver());
    EXPECT_FALSE(Driver().IsMyTag(&manual));
    manual.SetMemAddress(5);
    EXPECT_FALSE(Driver().IsMyTag(&manual));

    // A device tag that cannot be scanned is refused by the driver.
    TPLCTag bare(nullptr);
    // A plain TPLCTag lacks the scan interface, so the driver throws with that message and the tag
    // stays unregistered.
    EXPECT_EQ(ExceptionText([&] { bare.SetProtocolDriver(&Driver()); }),
              SScanableTagInterfaceNotSupported);
    EXPECT_FALSE(Driver().IsMyTag(&bare));
}

// On a registered tag, each request-defining property change gives exactly two records: an
// unregister at the old address, then a register at the new one. Only the first case moves the
// address, from 10 to 11, so later cases expect 11 on both records.
TEST_F(DeviceTagTest, EveryRequestChangePassesThroughAnUnregisteredMoment) {
    TPLCTagNumber tag(nullptr);
    tag.SetMemReadFunction(3);
    tag.SetMemAddress(10);
    tag.SetProtocolDriver(&Driver());
    struct TCase {
        const char* Name;
        std::function<void()> Change;
        int32_t NewAddress;
    };
    const TCase cases[] = {
        {"address", [&] { tag.SetMemAddress(11); }, 11},
        {"station", [&] { tag.SetPLCStation(2); }, 11},
        {"rack", [&] { tag.SetPLCHack(1); }, 11},
        {"slot", [&] { tag.SetPLCSlot(1); }, 11},
        {"file", [&] { tag.SetMemFileDB(1); }, 11},
        {"subelement", [&] { tag.SetMemSubElement(1); }, 11},
        {"readfunction", [&] { tag.SetMemReadFunction(4); }, 11},
        {"writefunction", [&] { tag.SetMemWriteFunction(16); }, 11},
        {"path", [&] { tag.SetPath("x"); }, 11},
        {"refresh", [&] { tag.SetRefreshTime(250); }, 11},
        {"retries", [&] { tag.SetRetries(3); }, 11},
        {"tagtype", [&] { tag.SetTagType(pttWord); }, 11},
    };
    int32_t address = 10;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clearing before each change leaves only the records this change produced.
        Driver().ClearRegistrations();
        c.Change();
        EXPECT_EQ(Driver().Registrations(),
                  (std::vector<TRegistration>{{false, &tag, address}, {true, &tag, c.NewAddress}}));
        address = c.NewAddress;
        // The same value again changes nothing.
        Driver().ClearRegistrations();
        // Repeating the same value must leave no records, so the setters compare before
        // re-registering.
        c.Change();
        EXPECT_TRUE(Driver().Registrations().empty());
    }
    // Swaps and AutoWrite never unregister.
    Driver().ClearRegistrations();
    tag.SetSwapBytes(true);
    tag.SetAutoWrite(false);
    EXPECT_TRUE(Driver().Registrations().empty());
    // A refresh time of 0 is refused with an exception.
    EXPECT_THROW(tag.SetRefreshTime(0), Exception);
}

// Words on the protocol follow element type and count on 16-bit registers. Float 1 gives 2, and a
// Double of 2 gives 8. Bytes pack two per word and round up, so 3 or 4 give 2. Default and
// ShortInt stay one word per element.
TEST_F(DeviceTagTest, TypeDecidesTheSizeOnTheProtocol) {
    TPLCBlock block(nullptr);
    // Without a driver, one word per element.
    EXPECT_EQ(block.GetTagSizeOnProtocol(), 1); // no driver: one word per element
    block.SetMemReadFunction(3);
    block.SetProtocolDriver(&Driver());
    struct TCase {
        TTagType Type;
        uint32_t Size;
        int32_t Words;
    };
    const TCase cases[] = {
        {pttDefault, 1, 1}, {pttFloat, 1, 2},    {pttByte, 3, 2}, {pttByte, 4, 2},
        {pttDouble, 2, 8},  {pttShortInt, 1, 1}, {pttWord, 5, 5},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Type);
        block.SetTagType(c.Type);
        block.SetSize(c.Size);
        EXPECT_EQ(block.GetTagSizeOnProtocol(), c.Words);
    }
    // Coils: 1-bit words, a float needs 32 of them.
    block.SetTagType(pttFloat);
    block.SetSize(1);
    // Read function 1 switches the words to single bits, so one 32-bit float spans 32 words.
    block.SetMemReadFunction(1);
    EXPECT_EQ(block.GetProtocolTagType(), ptBit);
    EXPECT_EQ(block.GetTagSizeOnProtocol(), 32);
}

// Count and Offset are in elements; Size and Offset of the record are in words, and RealOffset
// keeps the element offset. For 6 bytes, count 1 at 3 gives word 1 of size 1, and count 2 at 3
// spans words 1 and 2. Count 0 means the whole tag: 6 or 5 bytes give 3 words. A float at element
// 2 starts at word 4 with size 2.
TEST_F(DeviceTagTest, BuildTagRecCoversTheRequestedElements) {
    TPLCBlock block(nullptr);
    block.SetMemReadFunction(3);
    block.SetMemWriteFunction(16);
    block.SetMemAddress(100);
    block.SetPLCStation(7);
    block.SetPath("long");
    block.SetProtocolDriver(&Driver());
    struct TCase {
        TTagType Type;
        uint32_t Size;
        int32_t Count, Offset;
        int32_t RecSize, RecOffset;
    };
    const TCase cases[] = {
        {pttByte, 6, 1, 3, 1, 1},    {pttByte, 6, 2, 3, 2, 1},  {pttByte, 6, 0, 0, 3, 0},
        {pttByte, 5, 0, 0, 3, 0},    {pttFloat, 3, 1, 2, 2, 4}, {pttFloat, 3, 0, 0, 6, 0},
        {pttDefault, 4, 2, 1, 2, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Type << " " << c.Count << "@" << c.Offset);
        block.SetTagType(c.Type);
        block.SetSize(c.Size);
        TTagRec tr;
        block.BuildTagRec(tr, c.Count, c.Offset);
        EXPECT_EQ(tr.Size, c.RecSize);
        EXPECT_EQ(tr.Offset, c.RecOffset);
        EXPECT_EQ(tr.RealOffset, c.Offset);
        EXPECT_EQ(tr.Address, 100);
        EXPECT_EQ(tr.Station, 7);
        EXPECT_EQ(tr.Path, "long");
        EXPECT_EQ(tr.ReadFunction, 3);
        EXPECT_EQ(tr.WriteFunction, 16);
        // Retries 1 and UpdateTime 1000 are the tag's defaults, copied into the record as set.
        EXPECT_EQ(tr.Retries, 1);
        EXPECT_EQ(tr.UpdateTime, 1000);
        EXPECT_TRUE(block.IsMyCallback(tr.CallBack));
    }
    // An address beyond the signed 32-bit range does not fit the record.
    block.SetProtocolDriver(nullptr);
    // 0x80000000 is one more than the largest signed 32-bit value, so BuildTagRec throws rather
    // than store it in the record's address.
    block.SetMemAddress(0x80000000u);
    TTagRec tr;
    EXPECT_THROW(block.BuildTagRec(tr, 0, 0), Exception);
}

TEST_F(DeviceTagTest, CallbackIsRecognisedByObjectAndCode) {
    TPLCTagNumber a(nullptr), b(nullptr);
    TPLCBlock block(nullptr);
    TTagRec ra, rb, rblock;
    a.BuildTagRec(ra, 0, 0);
    b.BuildTagRec(rb, 0, 0);
    block.BuildTagRec(rblock, 0, 0);
    EXPECT_TRUE(a.IsMyCallback(ra.CallBack));
    EXPECT_FALSE(a.IsMyCallback(rb.CallBack));
    // The object alone is not enough: the code must be the numeric tag's callback.
    EXPECT_FALSE(a.IsMyCallback(TTagCommandCallBack(&a, rblock.CallBack.Code())));
    EXPECT_TRUE(block.IsMyCallback(rblock.CallBack));
}

// The rate stays -1 until a successful scanned read arrives later than a previous stamp. Neither
// t0 repeated nor the two results at +100 add an interval. The expected 200 = (100 + 300) / 2
// shows the +200 result is measured from the +100 stamp, not from t0.
TEST_F(DeviceTagTest, AverageUpdateRateCountsIntervalsBetweenScannedValues) {
    TPLCTagNumber tag(nullptr);
    EXPECT_EQ(tag.GetAvgUpdateRate(), -1.0);
    const TDateTime t0 = EncodeDateTime({2024, 1, 1, 12, 0, 0, 0});
    tag.TagCommandCallback({1}, t0, tcScanRead, ioOk, 0); // first result: no interval yet
    EXPECT_EQ(tag.GetAvgUpdateRate(), -1.0);
    tag.TagCommandCallback({1}, t0, tcScanRead, ioOk, 0); // same stamp: no interval
    tag.TagCommandCallback({1}, IncMilliSecond(t0, 100), tcScanRead, ioTimeOut, 0);
    tag.TagCommandCallback({1}, IncMilliSecond(t0, 100), tcRead, ioOk, 0); // not scanned
    EXPECT_EQ(tag.GetAvgUpdateRate(), -1.0);
    tag.TagCommandCallback({2}, IncMilliSecond(t0, 200), tcScanRead, ioOk, 0);
    tag.TagCommandCallback({3}, IncMilliSecond(t0, 500), tcScanRead, ioOk, 0);
    EXPECT_DOUBLE_EQ(tag.GetAvgUpdateRate(), 200.0); // (100 + 300) / 2
}

TEST_F(DeviceTagTest, ResultWordsBeyondTheRawArrayAreDropped) {
    TPLCBlock block(nullptr);
    block.SetMemReadFunction(3);
    block.SetProtocolDriver(&Driver());
    block.SetTagType(pttWord);
    block.SetSize(2);
    // The block holds 2 words and the result starts at word 1, so only 5 fits at position 1. 6 and
    // 7 are dropped, and position 0 keeps its earlier 0.
    block.TagCommandCallback({5, 6, 7}, CrossNow(), tcScanRead, ioOk, 1);
    EXPECT_EQ(block.GetRawProtocolValues(), (TArrayOfDouble{0, 5}));
    EXPECT_EQ(block.GetValues(), (TArrayOfDouble{0, 5}));
}

TEST_F(DeviceTagTest, DestroyedDriverLeavesItsTagsWithoutDriver) {
    TPLCTagNumber registered(nullptr), notScanned(nullptr);
    auto* driver = new TTestDriver(nullptr);
    registered.SetProtocolDriver(driver);
    notScanned.SetProtocolDriver(driver);
    // notScanned is unregistered, yet deleting the driver still clears its driver pointer.
    notScanned.SetAutoRead(false); // the driver does not know this one
    delete driver;
    EXPECT_EQ(registered.GetProtocolDriver(), nullptr);
    EXPECT_EQ(notScanned.GetProtocolDriver(), nullptr);
    EXPECT_FALSE(registered.IsValidTag());
    // With no driver left, the write is applied locally, so GetValue returns 4 at once.
    notScanned.SetValue(4); // no driver left: applied locally
    EXPECT_EQ(notScanned.GetValue(), 4.0);
}

// While loading, SetProtocolDriver is held back: no registration and a null getter until
// EndLoading applies it. SetTagGUID is accepted in this state. Restored tags join the process-wide
// manager and leave it on destruction, and a restored twin with a taken identification gets a
// fresh one.
TEST_F(DeviceTagTest, RestoredTagAppliesItsDriverWhenLoaded) {
    const int before = GetTagManager()->TagCount();
    {
        TPLCTagNumber tag(nullptr);
        tag.BeginLoading();
        tag.SetTagGUID("{00000000-0000-0000-0000-000000000001}");
        tag.SetMemReadFunction(3);
        tag.SetProtocolDriver(&Driver());
        EXPECT_FALSE(Driver().IsMyTag(&tag));
        EXPECT_EQ(tag.GetProtocolDriver(), nullptr);
        tag.EndLoading();
        EXPECT_TRUE(Driver().IsMyTag(&tag));
        EXPECT_EQ(tag.GetTagGUID(), "{00000000-0000-0000-0000-000000000001}");
        EXPECT_EQ(GetTagManager()->TagCount(), before + 1);

        // A second restored tag with the same identification gets a fresh one.
        TPLCTagNumber twin(nullptr);
        twin.BeginLoading();
        twin.SetTagGUID("{00000000-0000-0000-0000-000000000001}");
        twin.EndLoading();
        EXPECT_NE(twin.GetTagGUID(), tag.GetTagGUID());
        EXPECT_EQ(GetTagManager()->TagCount(), before + 2);
    }
    EXPECT_EQ(GetTagManager()->TagCount(), before);
    {
        // Restored without a driver: sized by its type on the words it has (1 bit).
        TPLCTagNumber tag(nullptr);
        tag.BeginLoading();
        tag.SetTagType(pttFloat);
        tag.EndLoading();
        // Without a driver the words are single bits, so a float takes 32 of them.
        EXPECT_EQ(tag.GetCurrentWordSize(), 32);
        EXPECT_EQ(tag.GetTagSizeOnProtocol(), 32);
        tag.SetValue(1.5);
        EXPECT_EQ(tag.GetValue(), 1.5);
        tag.SetSwapWords(true); // re-derived from the 32 bits held
        // The word swap is applied to the 32 bits held, without a transfer. Swapping the 16-bit
        // halves of 1.5's bits 0x3FC00000 gives 0x00003FC0.
        EXPECT_EQ(tag.GetValue(), std::bit_cast<float>(0x00003FC0u));
    }
    // Processing leftover messages does not bring the restored tags back into the manager.
    MainThreadQueue().ProcessMessages();
    EXPECT_EQ(GetTagManager()->TagCount(), before);
    // Tags created at run time stay out of the manager.
    TPLCTagNumber runtime(nullptr);
    EXPECT_EQ(GetTagManager()->TagCount(), before);
}

// Here AddTag is idempotent and RemoveTag of an absent tag does nothing. A clash makes the
// newcomer rebuild its identification, or throws STagIDRebuildFailed and does not add it. Deleting
// a manager that still holds tags (a and c here) throws STagManagerInUse.
TEST(TagManagerTest, KeepsIdentificationsUniqueAndRefusesEarlyTeardown) {
    auto* manager = new TTagManager;
    TPLCTagNumber a(nullptr), b(nullptr), c(nullptr);
    manager->AddTag(&a);
    manager->AddTag(&a);
    EXPECT_EQ(manager->TagCount(), 1);
    manager->AddTag(&b);
    manager->AddTag(&c);
    EXPECT_EQ(manager->TagCount(), 3);
    manager->RemoveTag(&b);
    manager->RemoveTag(&b);
    EXPECT_EQ(manager->TagCount(), 2);

    // A clash is solved by the new tag taking a fresh identification...
    TPLCTagNumber twin(nullptr);
    twin.BeginLoading();
    twin.SetTagGUID(a.GetTagGUID());
    twin.EndLoading(); // registers with the process-wide manager, no clash there
    manager->AddTag(&twin);
    EXPECT_NE(twin.GetTagGUID(), a.GetTagGUID());
    EXPECT_EQ(manager->TagCount(), 3);
    // Removing twin brings the count back to a and c before the bare-tag case.
    manager->RemoveTag(&twin);
    // ...which a tag without the managed interface cannot do.
    TProbeTag bare(nullptr);
    bare.SetGUID(a.GetTagGUID());
    EXPECT_EQ(ExceptionText([&] { manager->AddTag(&bare); }), STagIDRebuildFailed);
    EXPECT_EQ(manager->TagCount(), 2);

    EXPECT_EQ(ExceptionText([&] { delete manager; }), STagManagerInUse);
}

} // namespace
