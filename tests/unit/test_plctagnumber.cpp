// Numeric tags: event order of results, the write paths (no driver, AutoWrite off,
// queued, synchronous, read-only driver), limits, variants, value text, the deferred
// event, and the scale processor in the value path.
#include "exception.h"
#include "mainthread.h"
#include "plctagnumber.h"
#include "tageventlog.h"
#include "testdriver.h"
#include "testport.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

using TEvents = std::vector<std::string>;
// NaN shows that a value unequal to itself counts as a change on every read and passes both limit
// tests.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Logs every event of a tag.
void Watch(TPLCTagNumber& tag, TTagEventLog& log) {
    // Each handler logs under its own name; async value changes go to AsyncArrays instead, once
    // the main-thread queue runs.
    tag.SetOnReadOK(log.On("readok"));
    tag.SetOnReadFail(log.On("readfail"));
    tag.SetOnWriteOk(log.On("writeok"));
    tag.SetOnWriteFail(log.On("writefail"));
    tag.SetOnValueChangeFirst(log.On("first"));
    tag.SetOnValueChange(log.On("last"));
    tag.SetOnUpdate(log.On("update"));
    tag.SetOnAsyncValueChange(log.OnAsync());
}

class NumericTagTest : public ::testing::Test {
protected:
    void SetUp() override { MainThreadQueue().ProcessMessages(); }
    void TearDown() override { MainThreadQueue().ProcessMessages(); }
    // A fixed base stamp; At(ms) gives stamps a chosen number of milliseconds later, so steps can
    // repeat or advance the value's timestamp.
    const TDateTime T0 = EncodeDateTime({2024, 5, 1, 8, 0, 0, 0});
    TDateTime At(int ms) const { return IncMilliSecond(T0, ms); }
};

TEST_F(NumericTagTest, ResultsFireTheirEventsInOrder) {
    // A step is one driver result: the values returned, the stamp offset, the command and outcome,
    // the events expected in order and the tag value afterwards.
    struct TStep {
        TArrayOfDouble Values;
        int Ms;
        TTagCommand Command;
        TProtocolIOResult Result;
        TEvents Expected;
        double Value;
    };
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
    };
    // OnValueChangeFirst ("first") fires before OnValueChange ("last"), and OnUpdate follows only
    // for reads whose stamp differs from the value's. The first successful result runs the change
    // sequence even when it equals the initial 0. After that, an equal value with a new stamp
    // gives readok and update, and with the same stamp readok alone. Failed or empty results keep
    // the value.
    const TCase cases[] = {
        {"first result, unchanged value",
         {{{0}, 10, tcScanRead, ioOk, {"readok", "first", "last", "update"}, 0}}},
        {"changing read, then the same value with a new stamp, then the same stamp",
         {{{5}, 10, tcScanRead, ioOk, {"readok", "first", "last", "update"}, 5},
          {{7}, 20, tcScanRead, ioOk, {"readok", "first", "last", "update"}, 7},
          {{7}, 30, tcRead, ioOk, {"readok", "update"}, 7},
          {{7}, 30, tcRead, ioOk, {"readok"}, 7}}},
        // A result without a value announces none: the initial 0 is not the device's.
        {"failed first read announces nothing",
         {{{}, 10, tcScanRead, ioTimeOut, {"readfail"}, 0},
          {{}, 20, tcScanRead, ioCommError, {"readfail"}, 0},
          {{4}, 30, tcScanRead, ioOk, {"readok", "first", "last", "update"}, 4}}},
        {"empty successful read is a fault", {{{}, 10, tcScanRead, ioOk, {"readfail"}, 0}}},
        {"nan changes on every read",
         {{{NaN}, 10, tcScanRead, ioOk, {"readok", "first", "last", "update"}, NaN},
          {{NaN}, 20, tcScanRead, ioOk, {"readok", "first", "last", "update"}, NaN}}},
        {"writes before the first read each run the change sequence",
         {{{3}, 10, tcScanWrite, ioOk, {"writeok", "first", "last"}, 3},
          {{3}, 20, tcWrite, ioOk, {"writeok", "first", "last"}, 3},
          {{3}, 30, tcScanRead, ioOk, {"readok", "first", "last", "update"}, 3},
          {{3}, 40, tcScanWrite, ioOk, {"writeok"}, 3},
          {{4}, 50, tcWrite, ioBusy, {"writefail"}, 3}}},
        {"null driver result applies without counting",
         {{{9}, 10, tcRead, ioNullDriver, {"first", "last"}, 9}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLCTagNumber tag(nullptr);
        TTagEventLog log;
        Watch(tag, log);
        for (const TStep& s : c.Steps) {
            log.Clear();
            tag.TagCommandCallback(s.Values, At(s.Ms), s.Command, s.Result, 0);
            EXPECT_EQ(log.Events, s.Expected);
            // NaN never equals itself, so an expected NaN matches only when the tag's value is NaN
            // too.
            EXPECT_TRUE(tag.GetValue() == s.Value ||
                        (std::isnan(s.Value) && std::isnan(tag.GetValue())));
        }
        // Delivers the async events posted by this case before the next case builds its own tag.
        MainThreadQueue().ProcessMessages();
    }
}

// Scan commands set the ASync statuses, and tcRead and tcWrite set the Sync ones. Each outcome
// raises its own counter, one per counter here. Only the read sets the value stamp, so the good
// write of 4 leaves it at At(10).
TEST_F(NumericTagTest, ResultsUpdateCountersStatusAndTimestamp) {
    TPLCTagNumber tag(nullptr);
    tag.TagCommandCallback({1}, At(10), tcScanRead, ioOk, 0);
    tag.TagCommandCallback({2}, At(20), tcRead, ioTimeOut, 0);
    tag.TagCommandCallback({3}, At(30), tcScanWrite, ioIllegalValue, 0);
    tag.TagCommandCallback({4}, At(40), tcWrite, ioOk, 0);
    EXPECT_EQ(tag.GetCommReadsOK(), 1u);
    EXPECT_EQ(tag.GetCommReadErrors(), 1u);
    EXPECT_EQ(tag.GetCommWriteErrors(), 1u);
    EXPECT_EQ(tag.GetCommWritesOk(), 1u);
    EXPECT_EQ(tag.GetLastASyncReadStatus(), ioOk);
    EXPECT_EQ(tag.GetLastSyncReadStatus(), ioTimeOut);
    EXPECT_EQ(tag.GetLastASyncWriteStatus(), ioIllegalValue);
    EXPECT_EQ(tag.GetLastSyncWriteStatus(), ioOk);
    EXPECT_EQ(tag.GetValueRaw(), 4.0);
    EXPECT_EQ(tag.GetValueTimestamp(), At(10)); // writes do not move it
    MainThreadQueue().ProcessMessages();
}

// A handler of a result event learns which outcome fired it from the tag's status.
TEST_F(NumericTagTest, ResultEventsSeeTheOutcomeThatFiredThem) {
    // Each probe reads the last status while its handler runs, so the tag must store the outcome
    // before firing the event. Handlers added through AddWriteOkHandler and AddWriteFaultHandler
    // are called in the same way as those set directly. The second read carries no values and an
    // error code.
    struct TProbe {
        TPLCTagNumber* Tag = nullptr;
        std::vector<TProtocolIOResult> Seen;
        void Read(TObject*) { Seen.push_back(Tag->GetLastASyncReadStatus()); }
        void Write(TObject*) { Seen.push_back(Tag->GetLastASyncWriteStatus()); }
    };
    TPLCTagNumber tag(nullptr);
    TProbe probe{&tag, {}};
    tag.SetOnReadOK(MakeHandler<&TProbe::Read>(&probe));
    tag.SetOnReadFail(MakeHandler<&TProbe::Read>(&probe));
    tag.AddWriteOkHandler(MakeHandler<&TProbe::Write>(&probe));
    tag.AddWriteFaultHandler(MakeHandler<&TProbe::Write>(&probe));
    tag.TagCommandCallback({1}, At(10), tcScanRead, ioOk, 0);
    tag.TagCommandCallback({}, At(20), tcScanRead, ioIllegalRegAddress, 0);
    tag.TagCommandCallback({2}, At(30), tcScanWrite, ioTimeOut, 0);
    tag.TagCommandCallback({2}, At(40), tcScanWrite, ioOk, 0);
    EXPECT_EQ(probe.Seen,
              (std::vector<TProtocolIOResult>{ioOk, ioIllegalRegAddress, ioTimeOut, ioOk}));
    MainThreadQueue().ProcessMessages();
}

// With no driver the value is applied and the change sequence runs at once. No write is counted,
// the async write status becomes ioNullDriver and Modified stays set.
TEST_F(NumericTagTest, WriteWithoutDriverAppliesAtOnce) {
    TPLCTagNumber tag(nullptr);
    TTagEventLog log;
    Watch(tag, log);
    tag.SetValue(5);
    EXPECT_EQ(tag.GetValueRaw(), 5.0);
    EXPECT_EQ(log.Events, (TEvents{"first", "last"}));
    EXPECT_EQ(tag.GetCommWritesOk() + tag.GetCommWriteErrors(), 0u);
    EXPECT_EQ(tag.GetLastASyncWriteStatus(), ioNullDriver);
    EXPECT_TRUE(tag.GetModified()); // nothing confirmed it
    MainThreadQueue().ProcessMessages();
    EXPECT_EQ(log.AsyncArrays, (std::vector<TArrayOfDouble>{{5.0}}));
}

class NumericTagOnDriverTest : public NumericTagTest {
protected:
    // Register read 3 and write 16 at address 40, with every event logged. Each test attaches the
    // driver itself, so scanning and write settings can be chosen before the tag is registered.
    void SetUp() override {
        NumericTagTest::SetUp();
        Tag = std::make_unique<TPLCTagNumber>(nullptr);
        Tag->SetMemReadFunction(3);
        Tag->SetMemWriteFunction(16);
        Tag->SetMemAddress(40);
        Watch(*Tag, Log);
    }
    void TearDown() override {
        // The tag is destroyed before the base TearDown drains the main-thread queue.
        Tag.reset();
        NumericTagTest::TearDown();
    }
    TTestDriverRig Rig;
    std::unique_ptr<TPLCTagNumber> Tag;
    TTagEventLog Log;
};

// With a 20 ms refresh the tag is scanned through the driver, and PumpUntil keeps processing until
// both the value and its async event have arrived.
TEST_F(NumericTagOnDriverTest, ScannedValuesArriveThroughTheDriver) {
    Rig.Driver->SetWord(40, 42);
    Tag->SetRefreshTime(20);
    Tag->SetProtocolDriver(Rig.Driver);
    ASSERT_TRUE(PumpUntil([&] { return Tag->GetValue() == 42.0 && !Log.AsyncArrays.empty(); }));
    EXPECT_EQ(Log.AsyncArrays.front(), (TArrayOfDouble{42.0}));
    EXPECT_EQ(Tag->GetLastASyncReadStatus(), ioOk);
    // The first events of a scanned change, in order (OnUpdate follows unless the value
    // carries the tag's creation stamp, which a fast first scan can).
    const TEvents first(Log.Events.begin(), Log.Events.begin() + 3);
    EXPECT_EQ(first, (TEvents{"readok", "first", "last"}));

    // A device change to 43 must reach both the value and, later, the async event.
    Rig.Driver->SetWord(40, 43);
    ASSERT_TRUE(PumpUntil([&] { return Tag->GetValue() == 43.0; }));
    ASSERT_TRUE(PumpUntil([&] { return Log.AsyncArrays.back() == TArrayOfDouble{43.0}; }));
    // Unchanged values keep arriving with new stamps: reads and updates only.
    Log.Clear();
    // Four events are enough to show that unchanged scans fire no change events.
    ASSERT_TRUE(PumpUntil([&] { return Log.Events.size() >= 4; }));
    for (const std::string& e : Log.Events)
        EXPECT_TRUE(e == "readok" || e == "update") << e;
}

// Above 2^53 a double cannot tell 2^60 from 2^60 + 1: a 64-bit integer tag compares
// its exact bits, so a change in the lowest bit still announces itself.
TEST_F(NumericTagOnDriverTest, SixtyFourBitValuesChangeByTheirExactBits) {
    // Both 64-bit types read four words. Word 43 set to 0x1000 is bit 12 of the top word, so it is
    // bit 48 + 12 = 60 and the value is 2^60. Setting word 40 to 1 then adds the lowest bit, which
    // only GetElementBits can show.
    for (TTagType type : {pttQWord, pttInt64}) {
        SCOPED_TRACE(int(type));
        for (uint32_t a = 40; a < 44; ++a)
            Rig.Driver->SetWord(a, a == 43 ? 0x1000 : 0); // the lowest word first: 2^60
        Tag->SetTagType(type);
        Tag->SetRefreshTime(20);
        Tag->SetProtocolDriver(Rig.Driver);
        ASSERT_TRUE(PumpUntil([&] { return Tag->GetElementBits() == uint64_t(1) << 60; }));
        // The async events of the first scan are delivered before the log is cleared, so only the
        // lowest-bit change is counted.
        MainThreadQueue().ProcessMessages();
        Log.Clear();
        Rig.Driver->SetWord(40, 1);
        EXPECT_TRUE(PumpUntil([&] { return Tag->GetElementBits() == (uint64_t(1) << 60) + 1; }));
        EXPECT_EQ(Tag->GetValue(), 0x1p60); // the same number as a double
        EXPECT_TRUE(PumpUntil([&] {
            // Exactly one OnValueChange shows that the lowest-bit change was detected once,
            // neither lost nor doubled.
            return std::count(Log.Events.begin(), Log.Events.end(), "last") == 1 &&
                   !Log.AsyncArrays.empty();
        }));
        // Detaching stops the scan before the next type reuses the same tag.
        Tag->SetProtocolDriver(nullptr);
    }
}

// A queued write leaves the shown value untouched and sets Modified until the driver confirms it.
// The confirmation clears Modified and applies the value. The only recorded request is the scan
// write of one word, 5, at address 40.
TEST_F(NumericTagOnDriverTest, QueuedWriteShowsTheValueOnlyWhenConfirmed) {
    // One scanned read (the tag is due at once), then none for a long time.
    Tag->SetRefreshTime(100000);
    Tag->SetProtocolDriver(Rig.Driver);
    ASSERT_TRUE(PumpUntil([&] { return Tag->GetCommReadsOK() == 1; }));
    Tag->SetValue(5);
    EXPECT_TRUE(Tag->GetModified());
    EXPECT_EQ(Tag->GetValue(), 0.0);
    ASSERT_TRUE(PumpUntil([&] { return Tag->GetCommWritesOk() == 1; }));
    EXPECT_FALSE(Tag->GetModified());
    EXPECT_EQ(Tag->GetValue(), 5.0);
    EXPECT_EQ(Rig.Driver->GetWord(40), 5.0);
    EXPECT_EQ(Tag->GetLastASyncWriteStatus(), ioOk);
    const auto requests = Rig.Driver->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Command, tcScanWrite);
    EXPECT_EQ(requests[0].Rec.Address, 40);
    EXPECT_EQ(requests[0].Rec.Size, 1);
    EXPECT_EQ(requests[0].Values, (TArrayOfDouble{5}));
}

// With SyncWrites on, SetValue and Read both finish before returning, and their statuses land in
// the Sync fields.
TEST_F(NumericTagOnDriverTest, SynchronousWriteAndReadCompleteBeforeReturning) {
    Tag->SetAutoRead(false);
    Tag->SetProtocolDriver(Rig.Driver);
    Tag->SetSyncWrites(true);
    Tag->SetValue(6);
    EXPECT_EQ(Tag->GetValue(), 6.0);
    EXPECT_FALSE(Tag->GetModified());
    EXPECT_EQ(Tag->GetLastSyncWriteStatus(), ioOk);
    Rig.Driver->SetWord(40, 8);
    Tag->Read();
    EXPECT_EQ(Tag->GetValue(), 8.0);
    EXPECT_EQ(Tag->GetLastSyncReadStatus(), ioOk);
    // A failing device: fault counted, value kept.
    Rig.Driver->SetResult(ioTimeOut);
    Log.Clear();
    // The only event is writefail, and no change events fire, because the failed write keeps the
    // value at 8.
    Tag->SetValue(9);
    EXPECT_EQ(Log.Events, (TEvents{"writefail"}));
    EXPECT_EQ(Tag->GetValue(), 8.0);
    EXPECT_TRUE(Tag->GetModified());
    // AutoWrite is not consulted by synchronous writes.
    Rig.Driver->SetResult(ioOk);
    Tag->SetAutoWrite(false);
    Tag->SetValue(10);
    EXPECT_EQ(Rig.Driver->GetWord(40), 10.0);
}

TEST_F(NumericTagOnDriverTest, WritesWhileThePortIsClosedAreFaultsNotValues) {
    // The driver answers ioNullDriver when its port is not active: the device never
    // saw the value, so the tag must not show it as written.
    Tag->SetAutoRead(false);
    Tag->SetProtocolDriver(Rig.Driver);
    Tag->SetSyncWrites(true);
    Tag->SetValue(6);
    ASSERT_EQ(Tag->GetValue(), 6.0);
    Rig.Port->SetActive(false);
    Tag->SetValue(7);
    EXPECT_EQ(Tag->GetLastSyncWriteStatus(), ioNullDriver);
    EXPECT_EQ(Tag->GetValue(), 6.0);
    EXPECT_EQ(Tag->GetCommWriteErrors(), 1u);
    EXPECT_TRUE(Tag->GetModified());

    // Queued writes are answered to registered tags.
    Tag->SetAutoRead(true);
    Tag->SetSyncWrites(false);
    Tag->SetValue(8);
    // The count reaches 2 because the synchronous fault above was the first.
    ASSERT_TRUE(PumpUntil([&] { return Tag->GetCommWriteErrors() == 2; }));
    EXPECT_EQ(Tag->GetLastASyncWriteStatus(), ioNullDriver);
    EXPECT_EQ(Tag->GetValue(), 6.0);
}

// With AutoWrite off, the value is applied locally with writeok and the change sequence, but
// nothing is sent to the driver or counted.
TEST_F(NumericTagOnDriverTest, AutoWriteOffAppliesLocallyWithoutCounting) {
    Tag->SetAutoRead(false);
    Tag->SetProtocolDriver(Rig.Driver);
    Tag->SetAutoWrite(false);
    Tag->SetValue(5);
    EXPECT_EQ(Tag->GetValue(), 5.0);
    EXPECT_EQ(Log.Events, (TEvents{"writeok", "first", "last"}));
    EXPECT_EQ(Tag->GetCommWritesOk(), 0u);
    EXPECT_TRUE(Rig.Driver->Requests().empty());
}

// The read-only driver refuses before any request is made, so the value stays at its initial 0.
TEST_F(NumericTagOnDriverTest, ReadOnlyDriverRefusesWrites) {
    Tag->SetAutoRead(false);
    Tag->SetProtocolDriver(Rig.Driver);
    Rig.Driver->SetIsReadOnly(true);
    Tag->SetValue(5);
    // A refused write carries no value: nothing is announced.
    EXPECT_EQ(Log.Events, (TEvents{"writefail"}));
    EXPECT_EQ(Tag->GetLastASyncWriteStatus(), ioReadOnlyProtocol);
    EXPECT_EQ(Tag->GetCommWriteErrors(), 1u);
    EXPECT_EQ(Tag->GetValue(), 0.0);
    EXPECT_TRUE(Rig.Driver->Requests().empty());
}

// Both limits start at 0, and the minimum must stay strictly below the maximum, so the maximum is
// raised first. Values are checked only against enabled limits. A refused value fires writefail,
// throws SOutOfBounds and keeps the old value. NaN fails every comparison, so it passes both
// tests.
TEST_F(NumericTagTest, LimitsRefuseValuesOutsideThem) {
    TPLCTagNumber tag(nullptr);
    TTagEventLog log;
    Watch(tag, log);
    EXPECT_EQ(ExceptionText([&] { tag.SetMinLimit(0); }),
              SMinLessThanMax); // both 0: raise max first
    tag.SetMaxLimit(100);
    tag.SetMinLimit(-5);
    EXPECT_EQ(ExceptionText([&] { tag.SetMaxLimit(-5); }), SMaxGreaterThanMin);
    EXPECT_EQ(ExceptionText([&] { tag.SetMinLimit(100); }), SMinLessThanMax);
    EXPECT_EQ(tag.GetMinValue(), -5.0);
    EXPECT_EQ(tag.GetMaxValue(), 100.0);

    tag.SetValue(1000); // limits not enabled
    tag.SetEnableMaxValue(true);
    tag.SetEnableMinValue(true);
    tag.SetValue(100);
    EXPECT_EQ(tag.GetValue(), 100.0);
    log.Clear();
    EXPECT_EQ(ExceptionText([&] { tag.SetValue(100.5); }), SOutOfBounds);
    EXPECT_EQ(ExceptionText([&] { tag.SetValue(-6); }), SOutOfBounds);
    EXPECT_EQ(log.Events, (TEvents{"writefail", "writefail"}));
    EXPECT_EQ(tag.GetValue(), 100.0);
    tag.SetValue(NaN); // a NaN passes both tests
    EXPECT_TRUE(std::isnan(tag.GetValue()));
    // While restoring, limits are stored as they come.
    tag.BeginLoading();
    // Between BeginLoading and EndLoading the order checks are skipped, so a maximum below the
    // minimum of -5 is kept.
    tag.SetMaxLimit(-100);
    tag.EndLoading();
    EXPECT_EQ(tag.GetMaxValue(), -100.0);
}

// Each case starts from 99, so a rejected variant leaves that value in place. Strings are parsed
// as numbers, with surrounding spaces and exponents allowed. "nan", empty and non-numeric strings
// are refused, as are dates and the empty variant. A currency holds four decimals, so 123456 is
// 12.3456.
TEST_F(NumericTagTest, VariantValues) {
    struct TCase {
        TVariant Value;
        bool Valid;
        double Written;
    };
    const TCase cases[] = {
        {12.5, true, 12.5},
        {int8_t(-3), true, -3},
        {uint64_t(7), true, 7},
        {float(0.5f), true, 0.5},
        {TVarCurrency{123456}, true, 12.3456},
        {true, true, 1},
        {false, true, 0},
        {std::string("12.5"), true, 12.5},
        {std::string(" -4e2 "), true, -400},
        {std::string("abc"), false, 0},
        {std::string(""), false, 0},
        {std::string("nan"), false, 0},
        {std::monostate{}, false, 0},
        {TVarDate{45000.5}, false, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(VariantToText(c.Value));
        TPLCTagNumber tag(nullptr);
        tag.SetValue(99);
        EXPECT_EQ(tag.IsValidValue(c.Value), c.Valid);
        if (c.Valid) {
            tag.SetVariantValue(c.Value);
            EXPECT_DOUBLE_EQ(tag.GetValue(), c.Written);
            // The variant read back holds a double equal to the value.
            EXPECT_EQ(std::get<double>(tag.GetVariantValue()), tag.GetValue());
        } else {
            EXPECT_EQ(ExceptionText([&] { tag.SetVariantValue(c.Value); }), SInvalidValueError);
            EXPECT_EQ(tag.GetValue(), 99.0);
        }
    }
    MainThreadQueue().ProcessMessages();
}

// GetValueAsText wraps the text in the given prefix and suffix. An empty or blank format gives the
// shortest general text. With semicolons, the second section serves negatives without their sign,
// and the third serves zero. 3723004 ms is 3600000 + 120000 + 3000 + 4, or 01:02:03.004.
// Thirty-one days plus 60000 ms land on the first day of the second month at 00:01. "h:n" prints
// unpadded hours and minutes and drops the rest.
TEST_F(NumericTagTest, ValueAsText) {
    struct TCase {
        double Value;
        const char* Format;
        const char* Expected;
    };
    const TCase cases[] = {
        // Shortest general text.
        {12.5, "", "<12.5>"},
        {-3, "  ", "<-3>"},
        {0.1, "", "<0.1>"},
        // Number formats.
        {12.5, "0.00", "<12.50>"},
        {-12.5, "0.0", "<-12.5>"},
        {1234567.891, "#,##0.00", "<1,234,567.89>"},
        {0.5, "#.##", "<.5>"},
        {7, "000", "<007>"},
        {-7, "0;(0)", "<(7)>"},
        {0, "0.0;-0.0;'low'", "<low>"},
        {12345, "0.00E+00", "<1.23E+04>"},
        {2.345, "0.0 'V'", "<2.3 V>"},
        // Date-time formats: the value is milliseconds since 1 January of year 1.
        {3723004, "hh:nn:ss.zzz", "<01:02:03.004>"},
        {86400000.0 * 31 + 60000, "yyyy-mm-dd hh:nn", "<0001-02-01 00:01>"},
        {3723004.9, "h:n", "<1:2>"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Format);
        TPLCTagNumber tag(nullptr);
        tag.SetValue(c.Value);
        EXPECT_EQ(tag.GetValueAsText("<", ">", c.Format), c.Expected);
    }
    MainThreadQueue().ProcessMessages();
}

TEST_F(NumericTagTest, BitMapperIsNotAvailable) {
    TPLCTagNumber tag(nullptr);
    // A number tag has no bit mapper; opening one throws SNoBitMapperTool.
    EXPECT_EQ(ExceptionText([&] { tag.OpenBitMapper(nullptr, nullptr); }), SNoBitMapperTool);
}

// A processor presenting twice the device value.
class TDouble : public TScaleProcessor {
public:
    using TScaleProcessor::TScaleProcessor;
    // From the device to the presented value: doubled.
    double SetInGetOut(TComponent*, double Input) override { return Input * 2; }
    // From the presented value back to the device: halved, the inverse of SetInGetOut.
    double SetOutGetIn(TComponent*, double Output) override { return Output / 2; }
};

// SetValue(10) is halved to a raw 5 before it is stored. The enabled maximum of 10 is compared
// with the presented value, so 11 is refused. Deleting the processor clears the tag's link, after
// which GetValue returns the raw 5. The async event was recorded at the change, with the scaled
// 10.
TEST_F(NumericTagTest, ScaleProcessorIsInTheValuePath) {
    TPLCTagNumber tag(nullptr);
    TTagEventLog log;
    tag.SetOnAsyncValueChange(log.OnAsync());
    auto* scale = new TDouble(nullptr);
    tag.SetScaleProcessor(scale);
    tag.SetMaxLimit(10);
    tag.SetEnableMaxValue(true); // limits are in presented units
    tag.SetValue(10);
    EXPECT_EQ(tag.GetValueRaw(), 5.0);
    EXPECT_EQ(tag.GetValue(), 10.0);
    EXPECT_EQ(ExceptionText([&] { tag.SetValue(11); }), SOutOfBounds);
    delete scale;
    EXPECT_EQ(tag.GetScaleProcessor(), nullptr);
    EXPECT_EQ(tag.GetValue(), tag.GetValueRaw());
    MainThreadQueue().ProcessMessages();
    EXPECT_EQ(log.AsyncArrays, (std::vector<TArrayOfDouble>{{10.0}})); // scaled at the change
}

// The base processor passes values through unchanged: 7 in gives 7 out, and 3 out gives 3 in. A
// queue item shows its processor's name, or SScaleQueueItemEmpty without one. Linking lists the
// item in the processor once, and relinking moves it; deleting either side unlinks it. Adding a
// processor as its own queue item throws SInvalidType.
TEST(ScaleProcessorTest, InputOutputAndQueueItems) {
    TScaleProcessor p(nullptr);
    p.SetName("P1");
    p.SetInput(7);
    EXPECT_EQ(p.GetOutput(), 7.0);
    p.SetOutput(3);
    EXPECT_EQ(p.GetInput(), 3.0);

    TScaleQueueItem item;
    EXPECT_EQ(item.GetDisplayName(), SScaleQueueItemEmpty);
    item.SetScaleProcessor(&p);
    EXPECT_EQ(item.GetDisplayName(), "P1");
    p.AddQueueItem(&item); // already there
    EXPECT_EQ(p.QueueItemCount(), 1);
    TScaleQueueItem other;
    p.DelQueueItem(&other);
    EXPECT_EQ(p.QueueItemCount(), 1);
    EXPECT_EQ(ExceptionText([&] { p.AddQueueItem(&p); }), SInvalidType);

    // A queue may not link to the processor that owns it.
    TScaleQueueItem owned(&p);
    EXPECT_EQ(ExceptionText([&] { owned.SetScaleProcessor(&p); }), SQueueAsQueueItem);

    auto* second = new TScaleProcessor(nullptr);
    item.SetScaleProcessor(second);
    EXPECT_EQ(p.QueueItemCount(), 0);
    EXPECT_EQ(second->QueueItemCount(), 1);
    delete second; // the item forgets it
    EXPECT_EQ(item.GetScaleProcessor(), nullptr);
    {
        TScaleQueueItem shortLived;
        shortLived.SetScaleProcessor(&p);
        EXPECT_EQ(p.QueueItemCount(), 1);
    } // a destroyed item leaves the processor's list
    EXPECT_EQ(p.QueueItemCount(), 0);
}

} // namespace
