// Modbus driver core: which tags reserve which addresses, the blocks they form, the
// order in which the scan planner reads blocks, and the request/answer exchange with
// an in-memory port (identity check and line draining, failures marked in the cache,
// broadcasts, a closed port), and serving tags from the cache.
#include "exception.h"
#include "mainthread.h"
#include "modbuscrc.h"
#include "modbusscanplan.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "modbustestdriver.h"
#include "plcblock.h"
#include "plcstring.h"
#include "plctagnumber.h"
#include "testport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using TRTU = TModBusTestDriver<TModBusRTUDriver>;
using TTCP = TModBusTestDriver<TModBusTCPDriver>;

TBytes RTUFrame(uint8_t Station, TBytes Pdu) {
    Pdu.insert(Pdu.begin(), Station);
    Pdu.resize(Pdu.size() + 2);
    StoreCRC(Pdu);
    return Pdu;
}

// The blocks of a memory area as (start, end) pairs.
std::vector<std::pair<int32_t, int32_t>> Blocks(const TPLCMemoryManager& Area) {
    std::vector<std::pair<int32_t, int32_t>> r;
    for (const TRegisterRange* b : Area.GetBlocks())
        r.emplace_back(b->GetAddressStart(), b->GetAddressEnd());
    return r;
}
using TBlocks = std::vector<std::pair<int32_t, int32_t>>;

// An RTU driver on an open in-memory port.
struct TRtuOnOpenPort {
    TRtuOnOpenPort() {
        port.SetActive(true);
        drv.SetCommPort(&port);
    }
    TTestPort port;
    TRTU drv;
};

std::unique_ptr<TPLCTagNumber> MakeTag(TProtocolDriver* Driver, uint32_t Station,
                                       uint32_t ReadFunction, uint32_t Address,
                                       uint32_t WriteFunction = 16) {
    auto tag = std::make_unique<TPLCTagNumber>(nullptr);
    tag->SetPLCStation(Station);
    tag->SetMemReadFunction(ReadFunction);
    tag->SetMemWriteFunction(WriteFunction);
    tag->SetMemAddress(Address);
    tag->SetRefreshTime(1000);
    tag->SetProtocolDriver(Driver);
    return tag;
}

// ---- Registration --------------------------------------------------------------------

TEST(ModbusDriverRegistration, StationAndFunctionDecideWhatIsReserved) {
    struct Case {
        const char* name;
        uint32_t station, func;
        bool valid;
        bool stationCreated;
        int32_t areaWithAddress; // read function of the area holding address 10, 0 = none
    };
    const Case cases[] = {
        {"HoldingRegister", 247, 3, true, true, 3},
        {"Coil", 1, 1, true, true, 1},
        {"DiscreteInput", 1, 2, true, true, 2},
        {"InputRegister", 255, 4, true, true, 4},
        {"StationZero", 0, 3, false, false, 0},
        {"Station256", 256, 3, false, false, 0},
        {"ExceptionStatusCreatesStationOnly", 5, 7, false, true, 0},
        {"WriteFunctionAsReadFunction", 5, 6, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRTU drv;
        auto tag = MakeTag(&drv, c.station, c.func, 10);
        EXPECT_TRUE(drv.IsMyTag(tag.get()));
        EXPECT_EQ(tag->IsValidTag(), c.valid);
        drv.Locked([&] {
            ASSERT_EQ(drv.Stations().All().size(), c.stationCreated ? 1u : 0u);
            if (!c.stationCreated)
                return;
            EXPECT_EQ(drv.Stations().All()[0].Station, int32_t(c.station));
            for (int32_t func = 1; func <= 4; func++)
                EXPECT_EQ(Blocks(drv.Area(int32_t(c.station), func)),
                          (func == c.areaWithAddress ? TBlocks{{10, 10}} : TBlocks{}))
                    << "function " << func;
        });
        // Unregistering gives the addresses back; the station stays.
        tag.reset();
        drv.Locked([&] {
            EXPECT_EQ(drv.Stations().All().size(), c.stationCreated ? 1u : 0u);
            if (c.areaWithAddress != 0) {
                EXPECT_TRUE(drv.Area(int32_t(c.station), c.areaWithAddress).GetBlocks().empty());
            }
        });
    }
}

// A tag whose addresses reach past the 65536 addresses of a Modbus table stays
// invalid and reserves nothing (a request for it would have to cut its address to 16
// bits and read another register); one debug line says which addresses. A request
// record that does not fit is answered at once and never reaches the line.
TEST(ModbusDriverRegistration, AddressesOutsideTheTableAreRefusedNotCut) {
    struct Case {
        const char* name;
        uint32_t func, address;
        TTagType type;
        bool valid;
    };
    const Case cases[] = {
        {"last register", 3, 65535, pttDefault, true},
        {"last coil", 1, 65535, pttDefault, true},
        {"float over the end", 3, 65535, pttFloat, false},
        {"double ending at the last register", 4, 65532, pttDouble, true},
        {"above the table", 3, 70000, pttDefault, false},
        {"coil above the table", 1, 65536, pttDefault, false},
        {"negative as a signed address", 3, 4294967295u, pttDefault, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRTU drv;
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        tag->SetPLCStation(1);
        tag->SetMemReadFunction(c.func);
        tag->SetMemAddress(c.address);
        tag->SetTagType(c.type);
        testing::internal::CaptureStderr();
        tag->SetProtocolDriver(&drv);
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(drv.IsMyTag(tag.get()));
        EXPECT_EQ(tag->IsValidTag(), c.valid);
        EXPECT_EQ(
            diagnostics.find("Modbus: tag not scanned, its addresses lie outside 0 to 65535: ") !=
                std::string::npos,
            !c.valid)
            << diagnostics;
        const size_t blocks =
            drv.Locked([&] { return drv.Area(1, int32_t(c.func)).GetBlocks().size(); });
        EXPECT_EQ(blocks, c.valid ? 1u : 0u);
    }

    TRtuOnOpenPort rig;
    TTestPort& port = rig.port;
    TRTU& drv = rig.drv;
    TArrayOfDouble values;
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 3, 70000, 1), values, true), ioIllegalMemoryAddress);
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 3, 65530, 7), values, true), ioIllegalMemoryAddress);
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 1, -1, 1), values, true), ioIllegalMemoryAddress);
    EXPECT_EQ(drv.DoWrite(ModbusWriteRec(1, 6, 65536, 1), {1}, true), ioIllegalMemoryAddress);
    EXPECT_EQ(drv.DoWrite(ModbusWriteRec(1, 16, 65535, 2), {1, 2}, true), ioIllegalMemoryAddress);
    EXPECT_EQ(drv.DoWrite(ModbusWriteRec(1, 15, 65530, 3, 5), {1, 1, 1}, true),
              ioIllegalMemoryAddress);
    EXPECT_TRUE(port.Writes().empty());
    // A device tag read directly gets the same answer.
    auto tag = MakeTag(&drv, 1, 3, 70000);
    tag->Read();
    EXPECT_EQ(tag->GetLastSyncReadStatus(), ioIllegalMemoryAddress);
    EXPECT_TRUE(port.Writes().empty());
    tag->SetProtocolDriver(nullptr);
}

// A string is one value: its registers come from one answer, so a string longer than
// one read (125 registers) is refused with a debug line, and one that fits is read
// in one block even where other registers would have cut it; a string that fits
// never prints a refusal (it registers with its size in registers, not bytes).
TEST(ModbusDriverRegistration, AValueLongerThanOneReadIsRefused) {
    struct Case {
        const char* name;
        uint32_t chars;
        bool valid;
    };
    // A C string of N characters takes N + 1 bytes.
    const Case cases[] = {{"249 characters: 125 registers", 249, true},
                          {"250 characters: 126 registers", 250, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRTU drv;
        TPLCTagNumber plain(nullptr);
        plain.SetPLCStation(1);
        plain.SetMemReadFunction(3);
        plain.SetMemAddress(0);
        plain.SetProtocolDriver(&drv);
        TPLCString text(nullptr);
        text.SetPLCStation(1);
        text.SetMemReadFunction(3);
        text.SetMemAddress(1);
        text.SetStringSize(c.chars);
        testing::internal::CaptureStderr();
        text.SetProtocolDriver(&drv);
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text.IsValidTag(), c.valid);
        EXPECT_EQ(diagnostics.find("Modbus: tag not scanned, a value at 1 takes 126 addresses, "
                                   "one read gives at most 125") != std::string::npos,
                  !c.valid)
            << diagnostics;
        // The string registers once, in registers: never first with a register a byte.
        if (c.valid) {
            EXPECT_EQ(diagnostics.find("tag not scanned"), std::string::npos) << diagnostics;
        }
        const auto spans = drv.Locked([&] {
            std::vector<std::pair<int32_t, int32_t>> s;
            for (const TRegisterRange* b : drv.Area(1, 3).GetBlocks())
                s.emplace_back(b->GetAddressStart(), b->GetAddressEnd());
            return s;
        });
        if (c.valid)
            EXPECT_EQ(spans, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 125}}));
        else
            EXPECT_EQ(spans, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
        text.SetProtocolDriver(nullptr);
        plain.SetProtocolDriver(nullptr);
    }
}

TEST(ModbusDriverRegistration, SecondRegistrationIsRefusedAndReservesNothing) {
    TRTU drv;
    auto tag = MakeTag(&drv, 1, 3, 10);
    try {
        drv.AddTag(tag.get());
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), STagAlreadyLinked);
    }
    tag->SetProtocolDriver(nullptr);
    EXPECT_TRUE(drv.Locked([&] { return drv.Area(1, 3).GetBlocks().empty(); }));
}

TEST(ModbusDriverRegistration, StationsKeepTheOrderOfFirstUse) {
    TTCP drv;
    auto a = MakeTag(&drv, 9, 3, 0);
    auto b = MakeTag(&drv, 2, 1, 0);
    auto c = MakeTag(&drv, 9, 4, 0);
    drv.Locked([&] {
        ASSERT_EQ(drv.Stations().All().size(), 2u);
        EXPECT_EQ(drv.Stations().All()[0].Station, 9);
        EXPECT_EQ(drv.Stations().All()[1].Station, 2);
    });
}

TEST(ModbusDriverRegistration, HoleSizesMergeAndSplitBlocks) {
    TRTU drv;
    EXPECT_EQ(drv.GetRegisterMaxHole(), 10u);
    EXPECT_EQ(drv.GetOutputMaxHole(), 50u);
    EXPECT_EQ(drv.GetInputMaxHole(), 50u);
    std::vector<std::unique_ptr<TPLCTagNumber>> tags;
    for (uint32_t func : {3u, 4u}) {
        tags.push_back(MakeTag(&drv, 1, func, 10));
        tags.push_back(MakeTag(&drv, 1, func, 21)); // 10 addresses between: one block
        tags.push_back(MakeTag(&drv, 1, func, 33)); // 11 between: a block of its own
    }
    tags.push_back(MakeTag(&drv, 1, 1, 0));
    tags.push_back(MakeTag(&drv, 1, 1, 60)); // 59 coils between: two blocks
    auto blocks = [&](int32_t func) {
        return drv.Locked([&] { return Blocks(drv.Area(1, func)); });
    };
    EXPECT_EQ(blocks(3), (TBlocks{{10, 21}, {33, 33}}));
    EXPECT_EQ(blocks(4), (TBlocks{{10, 21}, {33, 33}}));
    EXPECT_EQ(blocks(1), (TBlocks{{0, 0}, {60, 60}}));

    drv.SetRegisterMaxHole(20);
    EXPECT_EQ(blocks(3), (TBlocks{{10, 33}}));
    EXPECT_EQ(blocks(4), (TBlocks{{10, 33}}));
    drv.SetRegisterMaxHole(5);
    EXPECT_EQ(blocks(3), (TBlocks{{10, 10}, {21, 21}, {33, 33}}));
    EXPECT_EQ(blocks(1), (TBlocks{{0, 0}, {60, 60}}));

    drv.SetInputMaxHole(100); // discrete inputs only
    EXPECT_EQ(blocks(1), (TBlocks{{0, 0}, {60, 60}}));
    drv.SetOutputMaxHole(59);
    EXPECT_EQ(blocks(1), (TBlocks{{0, 60}}));

    // A station first used now takes the current hole sizes.
    tags.push_back(MakeTag(&drv, 2, 3, 0));
    tags.push_back(MakeTag(&drv, 2, 3, 7));
    tags.push_back(MakeTag(&drv, 2, 2, 0));
    tags.push_back(MakeTag(&drv, 2, 2, 102));
    EXPECT_EQ(drv.Locked([&] { return Blocks(drv.Area(2, 3)); }), (TBlocks{{0, 0}, {7, 7}}));
    EXPECT_EQ(drv.Locked([&] { return Blocks(drv.Area(2, 2)); }), (TBlocks{{0, 0}, {102, 102}}));
    drv.Locked([&] {
        EXPECT_EQ(drv.Area(2, 3).GetMaxBlockItems(), 125);
        EXPECT_EQ(drv.Area(2, 1).GetMaxBlockItems(), 2000);
        EXPECT_EQ(drv.Area(2, 2).GetMaxHole(), 100);
    });
}

// Every kind of device tag tells the driver what it occupies, and the driver reserves
// exactly that: a number its words (a float two registers), a block its elements, a
// string the words its text settings give (the characters and the ending zero in C
// layout, two length bytes in front in Siemens layout; on coils, eight coils a
// character). Unregistering gives all of it back.
TEST(ModbusDriverRegistration, EveryTagKindReservesWhatItOccupies) {
    auto number = [](TTagType Type) {
        return [Type]() -> std::unique_ptr<TPLCTag> {
            auto tag = std::make_unique<TPLCTagNumber>(nullptr);
            tag->SetTagType(Type);
            return tag;
        };
    };
    auto block = [](uint32_t Size) {
        return [Size]() -> std::unique_ptr<TPLCTag> {
            auto tag = std::make_unique<TPLCBlock>(nullptr);
            tag->SetSize(Size);
            return tag;
        };
    };
    auto text = [](TPLCStringTypes Layout, uint32_t Size) {
        return [Layout, Size]() -> std::unique_ptr<TPLCTag> {
            auto tag = std::make_unique<TPLCString>(nullptr);
            tag->SetStringType(Layout);
            tag->SetStringSize(Size);
            return tag;
        };
    };
    const struct {
        const char* name;
        std::function<std::unique_ptr<TPLCTag>()> make;
        uint32_t func;
        TBlocks reserved;
    } cases[] = {
        {"register", number(pttDefault), 3, {{10, 10}}},
        {"float", number(pttFloat), 4, {{10, 11}}},
        {"coil", number(pttDefault), 1, {{10, 10}}},
        {"block of four", block(4), 3, {{10, 13}}},
        {"C string of 10", text(stC, 10), 3, {{10, 15}}},
        {"C string of 12", text(stC, 12), 3, {{10, 16}}},
        {"Siemens string of 10", text(stSIEMENS, 10), 3, {{10, 15}}},
        {"C string of 10 on coils", text(stC, 10), 1, {{10, 97}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRTU drv;
        std::unique_ptr<TPLCTag> tag = c.make();
        tag->SetPLCStation(1);
        tag->SetMemReadFunction(c.func);
        tag->SetMemWriteFunction(c.func == 1 ? 15 : 16);
        tag->SetMemAddress(10);
        tag->SetRefreshTime(1000);
        tag->SetProtocolDriver(&drv);
        EXPECT_TRUE(drv.IsMyTag(tag.get()));
        EXPECT_EQ(drv.Locked([&] { return Blocks(drv.Area(1, int32_t(c.func))); }), c.reserved);
        tag.reset();
        EXPECT_EQ(drv.Locked([&] { return Blocks(drv.Area(1, int32_t(c.func))); }), TBlocks{});
    }
}

TEST(ModbusDriverRegistration, UnitSizeFollowsTheFunction) {
    const struct {
        uint32_t read, write;
        uint8_t readBits, writeBits;
    } cases[] = {{1, 5, 1, 1}, {2, 15, 1, 1}, {3, 6, 16, 16}, {4, 16, 16, 16}, {1, 16, 1, 16}};
    TRTU drv;
    for (const auto& c : cases) {
        TPLCTagNumber tag(nullptr);
        tag.SetMemReadFunction(c.read);
        tag.SetMemWriteFunction(c.write);
        TProtocolTagType kind = ptDouble;
        EXPECT_EQ(drv.SizeOfTag(&tag, false, kind), c.readBits);
        EXPECT_EQ(kind, c.readBits == 1 ? ptBit : ptWord);
        EXPECT_EQ(drv.SizeOfTag(&tag, true, kind), c.writeBits);
        EXPECT_EQ(kind, c.writeBits == 1 ? ptBit : ptWord);
    }
    // Other functions and other objects: 16 bits, the unit kind left alone.
    TPLCTagNumber odd(nullptr);
    odd.SetMemReadFunction(7);
    TProtocolTagType kind = ptDouble;
    EXPECT_EQ(drv.SizeOfTag(&odd, false, kind), 16);
    EXPECT_EQ(kind, ptDouble);
    TComponent other(nullptr);
    EXPECT_EQ(drv.SizeOfTag(&other, false, kind), 16);
    EXPECT_EQ(kind, ptDouble);
}

// Every registration gives back exactly what it reserved, whatever the order of the
// removals: the addresses of the others stay reserved (a twin at the same address
// keeps it), and what was given back can be reserved again. Removing more than half
// of the registrations compacts the driver's list of them on the way.
TEST(ModbusDriverRegistration, RemovalsInAnyOrderGiveBackWhatEachReserved) {
    struct TSpec {
        uint32_t station, func, address;
        TTagType type;
        uint32_t size; // addresses it takes
    };
    const TSpec specs[] = {
        {1, 3, 10, pttDefault, 1}, // twins: 0 and 1
        {1, 3, 10, pttDefault, 1},  {1, 3, 11, pttFloat, 2},    {1, 3, 40, pttDouble, 4},
        {2, 3, 10, pttDefault, 1},  {1, 4, 10, pttDefault, 1},  {1, 1, 5, pttDefault, 1},
        {2, 2, 100, pttDefault, 1}, {1, 3, 200, pttLongInt, 2},
    };
    constexpr size_t kTags = std::size(specs);
    const struct {
        const char* name;
        std::vector<size_t> order;
    } cases[] = {
        {"first to last", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"last to first", {8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"twins apart", {1, 4, 3, 8, 2, 0, 6, 5, 7}},
        {"every other first", {0, 2, 4, 6, 8, 1, 3, 5, 7}},
        {"from the middle out", {4, 5, 3, 6, 2, 7, 1, 8, 0}},
    };
    const auto makeTag = [](TProtocolDriver* Driver, const TSpec& s) {
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        tag->SetPLCStation(s.station);
        tag->SetMemReadFunction(s.func);
        tag->SetTagType(s.type);
        tag->SetMemAddress(s.address);
        tag->SetRefreshTime(1000);
        tag->SetProtocolDriver(Driver);
        return tag;
    };
    // Blocks of one station's area as the live tags reserve them (no holes bridged).
    const auto expected = [&](const std::vector<bool>& live, uint32_t station, uint32_t func) {
        std::set<uint32_t> addresses;
        for (size_t i = 0; i < kTags; ++i)
            if (live[i] && specs[i].station == station && specs[i].func == func)
                for (uint32_t a = 0; a < specs[i].size; ++a)
                    addresses.insert(specs[i].address + a);
        TBlocks blocks;
        for (uint32_t a : addresses)
            if (!blocks.empty() && blocks.back().second + 1 == int32_t(a))
                blocks.back().second = int32_t(a);
            else
                blocks.emplace_back(int32_t(a), int32_t(a));
        return blocks;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRTU drv;
        drv.SetRegisterMaxHole(0);
        drv.SetInputMaxHole(0);
        drv.SetOutputMaxHole(0);
        const auto checkAll = [&](const std::vector<bool>& live, const std::string& when) {
            SCOPED_TRACE(when);
            drv.Locked([&] {
                for (uint32_t station : {1u, 2u})
                    for (uint32_t func = 1; func <= 4; ++func)
                        EXPECT_EQ(Blocks(drv.Area(int32_t(station), int32_t(func))),
                                  expected(live, station, func))
                            << "station " << station << " function " << func;
            });
        };
        std::vector<std::unique_ptr<TPLCTagNumber>> tags;
        for (const TSpec& s : specs)
            tags.push_back(makeTag(&drv, s));
        std::vector<bool> live(kTags, true);
        checkAll(live, "all registered");
        for (size_t i : c.order) {
            tags[i].reset(); // a tag being destroyed unregisters itself
            live[i] = false;
            checkAll(live, "tag " + std::to_string(i) + " gone");
            for (size_t j = 0; j < kTags; ++j)
                if (live[j]) {
                    EXPECT_TRUE(drv.IsMyTag(tags[j].get())) << "tag " << j;
                }
        }
        EXPECT_EQ(drv.GetTagCount(), 0);
        // What was given back is reserved again as it was at first.
        for (size_t i = 0; i < kTags; ++i)
            tags[i] = makeTag(&drv, specs[i]);
        checkAll(std::vector<bool>(kTags, true), "all registered again");
    }
}

// ---- Scan planner ---------------------------------------------------------------------

TEST(ModbusScanPlanner, Order) {
    const TDateTime now = CrossNow();
    auto item = [now](bool due, int64_t msAgo, int32_t rate) {
        TReqItem r;
        r.NeedUpdate = due;
        r.LastUpdate = IncMilliSecond(now, -msAgo);
        r.UpdateRate = rate;
        return r;
    };
    const struct {
        const char* name;
        TReqItem a, b;
        int32_t order;
    } cases[] = {
        {"DueBeforeNotDue", item(true, 0, 0), item(false, 900, 1000), -1},
        {"NotDueAfterDue", item(false, 900, 1000), item(true, 0, 0), 1},
        {"LargerRatioFirst", item(true, 3000, 1000), item(true, 2000, 1000), -1},
        {"SmallerRatioLast", item(false, 100, 1000), item(false, 500, 1000), 1},
        {"EqualRatios", item(false, 500, 1000), item(false, 250, 500), 0},
        {"RateZeroCountsAsRatioZero", item(true, 100000, 0), item(true, 1, 1000), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SortGenericTagListAt(c.a, c.b, now), c.order) << c.name;
        // With the live clock a millisecond may pass between the two readings, which
        // is enough to tip exactly equal ratios; the clear cases must still agree.
        if (c.order != 0) {
            EXPECT_EQ(SortGenericTagList(c.a, c.b), c.order) << c.name;
        }
    }
}

// The block the planner reads is the one sorting every candidate by the planner's order
// puts first among those the step may read: the most overdue due block; with none due
// and ReadSomethingAlways, the one closest to being due that is not backed off; else
// none. The picker finds it in one pass; here a sort finds it the long way.
int32_t ChoiceBySort(std::vector<TReqItem> Items, TDateTime Now, bool ReadAlways) {
    std::stable_sort(Items.begin(), Items.end(), [Now](const TReqItem& A, const TReqItem& B) {
        return SortGenericTagListAt(A, B, Now) < 0;
    });
    for (const TReqItem& item : Items) {
        if (item.NeedUpdate || (ReadAlways && !item.BackedOff))
            return item.StartAddress;
        if (!ReadAlways)
            break;
    }
    return -1;
}

// The StartAddress of the picker's choice among Items, -1 for none.
int32_t ChoiceByPicker(const std::vector<TReqItem>& Items, TDateTime Now, bool ReadAlways) {
    TReqPicker picker(Now, ReadAlways);
    for (const TReqItem& i : Items)
        picker.Offer(i);
    const TReqItem* choice = picker.Choice();
    return choice ? choice->StartAddress : -1;
}

TEST(ModbusScanPlanner, OnePassChoosesWhatTheSortPutsFirst) {
    const TDateTime now = CrossNow();
    auto item = [now](int32_t start, bool due, int64_t msAgo, int32_t rate, bool backedOff) {
        TReqItem r;
        r.StartAddress = start;
        r.NeedUpdate = due;
        r.LastUpdate = IncMilliSecond(now, -msAgo);
        r.UpdateRate = rate;
        r.BackedOff = backedOff;
        return r;
    };
    const struct {
        const char* name;
        std::vector<TReqItem> items;
        bool readAlways;
        int32_t chosen; // StartAddress of the choice, -1 for none
    } cases[] = {
        {"Empty", {}, true, -1},
        {"DueBeatsALargerRatioNotDue",
         {item(0, false, 9000, 1000, false), item(10, true, 1000, 1000, false)},
         true,
         10},
        {"MostOverdueDue",
         {item(0, true, 2000, 1000, false), item(10, true, 5000, 1000, false),
          item(20, true, 3000, 1000, false)},
         false,
         10},
        {"BackedOffDueIsStillRead", {item(0, true, 6000, 1000, true)}, false, 0},
        {"AheadSkipsBackedOff",
         {item(0, false, 900, 1000, true), item(10, false, 500, 1000, false)},
         true,
         10},
        {"NothingAheadWithoutReadSomethingAlways", {item(0, false, 900, 1000, false)}, false, -1},
        {"OnlyBackedOffNotDue", {item(0, false, 900, 1000, true)}, true, -1},
        {"EqualRanksKeepTheFirstOffered",
         {item(0, true, 2000, 1000, false), item(10, true, 4000, 2000, false)},
         true,
         0},
        {"RateZeroRanksLast",
         {item(0, true, 100000, 0, false), item(10, true, 1, 1000, false)},
         true,
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChoiceByPicker(c.items, now, c.readAlways), c.chosen);
        EXPECT_EQ(ChoiceBySort(c.items, now, c.readAlways), c.chosen);
    }

    // Many random plans, ties included: the same choice as the sort every time.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> count(1, 40), coin(0, 1), ago(0, 20), rate(0, 4);
    for (int plan = 0; plan < 2000; ++plan) {
        std::vector<TReqItem> items;
        const int n = count(random);
        for (int i = 0; i < n; ++i) {
            // Backed off one time in four: two tosses of the coin, not one value twice.
            const bool backedOff =
                coin(random) && coin(random); // NOLINT(misc-redundant-expression)
            items.push_back(
                item(i, coin(random), int64_t{ago(random)} * 500, rate(random) * 1000, backedOff));
        }
        const bool readAlways = coin(random);
        ASSERT_EQ(ChoiceByPicker(items, now, readAlways), ChoiceBySort(items, now, readAlways))
            << "plan " << plan;
    }
}

class ModbusScanStep : public ::testing::Test {
protected:
    void SetUp() override {
        port.SetActive(true);
        drv.SetCommPort(&port);
        // Holding registers 0 (scan 60 s, read 50 s ago: not due, ratio 0.83) and
        // 100 (scan 0: always due, ratio 0).
        drv.Area(1, 3).AddAddress(0, 1, 1, 60000);
        drv.Area(1, 3).AddAddress(100, 1, 1, 0);
        Block(0).SetLastAttempt(IncMilliSecond(CrossNow(), -50000));
    }
    TRegisterRange& Block(uint32_t Start) { return *drv.Area(1, 3).BlockAt(Start); }
    // One scan step as the scan thread runs it; the request it sent, if any.
    TBytes Step(int32_t& NeedSleep) {
        const size_t before = port.Writes().size();
        NeedSleep = 0;
        drv.SafeScanRead(nullptr, NeedSleep);
        const auto writes = port.Writes();
        return writes.size() > before ? writes.back() : TBytes();
    }

    TTestPort port;
    TRTU drv;
};

TEST_F(ModbusScanStep, DueBlockFirstRegardlessOfRatios) {
    port.QueueAnswer(RTUFrame(1, {3, 2, 0x00, 0x2A}));
    int32_t needSleep = -5;
    EXPECT_EQ(Step(needSleep), RTUFrame(1, {3, 0, 100, 0, 1}));
    EXPECT_EQ(needSleep, 0);
    EXPECT_EQ(drv.Cached(1, 3, 100, 1).Values, TArrayOfDouble{42});
    EXPECT_EQ(drv.Cached(1, 3, 100, 1).LastError, ioOk);
}

TEST_F(ModbusScanStep, NothingDueReadsTheClosestOrSleeps) {
    drv.Area(1, 3).RemoveAddress(100, 1, 1);
    int32_t needSleep = 0;
    EXPECT_EQ(Step(needSleep), RTUFrame(1, {3, 0, 0, 0, 1}));
    EXPECT_EQ(needSleep, 0);

    drv.SetReadSomethingAlways(false);
    EXPECT_TRUE(Step(needSleep).empty());
    EXPECT_EQ(needSleep, 1);

    drv.Area(1, 3).RemoveAddress(0, 1, 1);
    drv.SetReadSomethingAlways(true);
    EXPECT_TRUE(Step(needSleep).empty());
    EXPECT_EQ(needSleep, 1);
}

// Without a link nothing can be read: the step pauses instead of coming back at once
// (the scan thread would otherwise turn over a thousand times a second), and the due
// block keeps its turn for when the link is back.
TEST_F(ModbusScanStep, NoLinkPausesTheStep) {
    port.SetActive(false);
    int32_t needSleep = 0;
    EXPECT_TRUE(Step(needSleep).empty());
    EXPECT_GE(needSleep, 10);
    EXPECT_EQ(Block(100).GetFailures(), 0u);
    port.SetActive(true);
    port.QueueAnswer(RTUFrame(1, {3, 2, 0x00, 0x07}));
    EXPECT_EQ(Step(needSleep), RTUFrame(1, {3, 0, 100, 0, 1}));
    EXPECT_EQ(needSleep, 0);
}

// With no link the scan thread pauses until the port says its link changed. Here it
// would look again by itself only in an hour, so the tag's first value shows that
// opening the port woke the scan thread (and the update thread).
TEST(ModbusScanThread, OpeningThePortEndsThePauseWithoutALink) {
    TTestPort port;
    TRTU drv;
    drv.LinkWait.store(3600000);
    // Only due blocks are read, so the one answer is not followed at once by a read
    // that finds none.
    drv.SetReadSomethingAlways(false);
    drv.SetCommPort(&port);
    auto tag = MakeTag(&drv, 1, 3, 7);
    // The scan thread finds no link and settles into its pause.
    MainThreadQueue().ProcessUntil([] { return false; }, 100);
    port.QueueAnswer(RTUFrame(1, {3, 2, 0x01, 0x02}));
    port.SetActive(true);
    EXPECT_TRUE(MainThreadQueue().ProcessUntil([&] { return tag->GetValue() == 258; }, 5000));
    ASSERT_FALSE(port.Writes().empty());
    EXPECT_EQ(port.Writes().front(), RTUFrame(1, {3, 0, 7, 0, 1}));
    tag->SetProtocolDriver(nullptr);
}

TEST_F(ModbusScanStep, ABlockNeverReadIsDueAtOnce) {
    // Register 50 (scan 60 s) is new: it is read at the next step, not a scan time later.
    drv.Area(1, 3).RemoveAddress(100, 1, 1);
    drv.Area(1, 3).AddAddress(50, 1, 1, 60000);
    drv.SetReadSomethingAlways(false);
    int32_t needSleep = 0;
    port.QueueAnswer(RTUFrame(1, {3, 2, 0, 5}));
    EXPECT_EQ(Step(needSleep), RTUFrame(1, {3, 0, 50, 0, 1}));
    EXPECT_EQ(drv.Cached(1, 3, 50, 1).Values, TArrayOfDouble{5});
    EXPECT_TRUE(Step(needSleep).empty());
    EXPECT_EQ(needSleep, 1);
}

// What was read over a link that is gone is not the device's current value: once the
// port has closed and opened again (a device restart, an adapter replugged), no tag is
// handed the values or the refusal read before, and every block is read again at
// once. What is read over the new link is served as before.
TEST_F(ModbusScanStep, WhatWasReadOverALostLinkIsHandedToNoTag) {
    // Register 100 read good by the scanner, register 0 refused to a synchronous read.
    port.QueueAnswer(RTUFrame(1, {3, 2, 0x00, 0x2A}));
    int32_t needSleep = 0;
    ASSERT_EQ(Step(needSleep), RTUFrame(1, {3, 0, 100, 0, 1}));
    port.QueueAnswer(RTUFrame(1, {0x83, 2}));
    TArrayOfDouble values;
    ASSERT_EQ(drv.DoRead(ModbusReadRec(1, 3, 0, 1), values, true), ioIllegalRegAddress);
    auto served = [&](int32_t Address) {
        TScanReadRec rec;
        drv.DoGetValue(ModbusReadRec(1, 3, Address, 1), rec);
        return rec;
    };
    ASSERT_EQ(served(100).Values, TArrayOfDouble{42});
    ASSERT_EQ(served(0).LastQueryResult, ioIllegalRegAddress);

    port.SetActive(false);
    port.SetActive(true);
    for (const int32_t address : {100, 0}) {
        SCOPED_TRACE(address);
        const TScanReadRec rec = served(address);
        EXPECT_TRUE(rec.Values.empty());
        EXPECT_EQ(rec.LastQueryResult, ioNone);
        EXPECT_EQ(rec.ResultStamp, 0u); // a tag waits for the next result
    }
    // Register 0 (scan 60 s) is not left waiting a scan time for its next read.
    port.QueueAnswer(RTUFrame(1, {3, 2, 0x00, 0x07}));
    EXPECT_EQ(Step(needSleep), RTUFrame(1, {3, 0, 0, 0, 1}));
    EXPECT_EQ(served(0).Values, TArrayOfDouble{7});
    EXPECT_EQ(served(0).LastQueryResult, ioOk);
    EXPECT_TRUE(served(100).Values.empty());
}

TEST_F(ModbusScanStep, AFailingBlockTakesItsTurnAndIsReadLessOften) {
    // Registers 0 (refused by the device) and 100 (good), both due, 0 more overdue.
    drv.Area(1, 3).RemoveAddress(100, 1, 1);
    drv.Area(1, 3).AddAddress(100, 1, 1, 1000);
    drv.Area(1, 3).RemoveAddress(0, 1, 1);
    drv.Area(1, 3).AddAddress(0, 1, 1, 1000);
    Block(0).SetLastAttempt(IncMilliSecond(CrossNow(), -5000));
    Block(100).SetLastAttempt(IncMilliSecond(CrossNow(), -2000));
    const TBytes ask0 = RTUFrame(1, {3, 0, 0, 0, 1}), ask100 = RTUFrame(1, {3, 0, 100, 0, 1});
    int32_t needSleep = 0;
    port.QueueAnswer(RTUFrame(1, {0x83, 2}));
    EXPECT_EQ(Step(needSleep), ask0);
    // The refused block waits its turn: the good one is read, and read ahead again,
    // while the failing one is not read before it is due.
    port.QueueAnswer(RTUFrame(1, {3, 2, 0, 1}));
    EXPECT_EQ(Step(needSleep), ask100);
    port.QueueAnswer(RTUFrame(1, {3, 2, 0, 2}));
    EXPECT_EQ(Step(needSleep), ask100);
    EXPECT_EQ(drv.Cached(1, 3, 100, 1).Values, TArrayOfDouble{2});
    EXPECT_EQ(drv.Cached(1, 3, 0, 1).LastError, ioIllegalRegAddress);
    EXPECT_EQ(Block(0).GetFailures(), 1u);
    EXPECT_EQ(Block(0).RetryInterval(), 1000u);
    EXPECT_FALSE(Block(0).NeedRead());

    // Due again, it is read, fails again and backs off further; a good answer ends that.
    Block(0).SetLastAttempt(IncMilliSecond(CrossNow(), -5000));
    port.QueueAnswer(RTUFrame(1, {0x83, 2}));
    EXPECT_EQ(Step(needSleep), ask0);
    EXPECT_EQ(Block(0).RetryInterval(), 2000u);
    Block(0).SetLastAttempt(IncMilliSecond(CrossNow(), -5000));
    port.QueueAnswer(RTUFrame(1, {3, 2, 0, 7}));
    EXPECT_EQ(Step(needSleep), ask0);
    EXPECT_EQ(Block(0).GetFailures(), 0u);
    EXPECT_EQ(drv.Cached(1, 3, 0, 1).Values, TArrayOfDouble{7});
}

TEST(ModbusScanStepAreas, EachAreaIsReadWithItsFunctionAndTheAnswerLandsThere) {
    // One block in one memory area: the step asks for it with that area's read
    // function, and the answer is stored back into the same area.
    const struct {
        int32_t func;
        TBytes answerPdu;
        double value;
    } cases[] = {
        {1, {1, 1, 0x01}, 1},
        {2, {2, 1, 0x01}, 1},
        {3, {3, 2, 0x01, 0x02}, 258},
        {4, {4, 2, 0x03, 0x04}, 772},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.func);
        TTestPort port;
        port.SetActive(true);
        TRTU drv;
        drv.SetCommPort(&port);
        const uint8_t address = static_cast<uint8_t>(10 * c.func);
        drv.Area(3, c.func).AddAddress(address, 1, 1, 1000);
        port.QueueAnswer(RTUFrame(3, c.answerPdu));
        int32_t needSleep = 0;
        drv.SafeScanRead(nullptr, needSleep);
        ASSERT_EQ(port.Writes().size(), 1u);
        EXPECT_EQ(port.Writes()[0], RTUFrame(3, {uint8_t(c.func), 0, address, 0, 1}));
        for (int32_t func = 1; func <= 4; func++) {
            const TCachedRange cached = drv.Cached(3, func, address, 1);
            if (func == c.func) {
                EXPECT_EQ(cached.Values, TArrayOfDouble{c.value});
                EXPECT_EQ(cached.LastError, ioOk);
            } else {
                EXPECT_EQ(cached.LastError, ioNone) << "function " << func;
            }
        }
    }
}

// ---- Exchange ---------------------------------------------------------------------------

class ModbusExchangeRTU : public ::testing::Test {
protected:
    void SetUp() override {
        port.SetActive(true);
        drv.SetCommPort(&port);
        drv.Area(7, 3).AddAddress(0, 20, 1, 1000);
    }
    TProtocolIOResult Read(const TTagRec& Rec, TArrayOfDouble& Values) {
        return drv.DoRead(Rec, Values, true);
    }

    TTestPort port;
    TRTU drv;
};

TEST_F(ModbusExchangeRTU, AnswerReadInTwoPartsAndDecoded) {
    port.QueueAnswer(RTUFrame(7, {3, 4, 0x12, 0x34, 0x00, 0x05}));
    TArrayOfDouble values;
    EXPECT_EQ(Read(ModbusReadRec(7, 3, 10, 2), values), ioOk);
    EXPECT_EQ(values, (TArrayOfDouble{0x1234, 5}));
    EXPECT_EQ(drv.Cached(7, 3, 10, 2).Values, (TArrayOfDouble{0x1234, 5}));
    EXPECT_EQ(port.Writes().back(), RTUFrame(7, {3, 0, 10, 0, 2}));
    EXPECT_EQ(port.PauseCount(), 1u); // one write/read pause, for the request
    EXPECT_FALSE(port.GetLocked());
}

TEST_F(ModbusExchangeRTU, AnswersThatAreNotOursAreDrained) {
    const struct {
        const char* name;
        TBytes answer;
    } cases[] = {
        {"ForeignStation", RTUFrame(5, {3, 4, 0, 1, 0, 2})},
        {"OtherFunction", RTUFrame(7, {4, 4, 0, 1, 0, 2})},
        {"ExceptionToAnotherFunction", RTUFrame(7, {0x81, 6})},
        {"ExceptionToDiagnostics", RTUFrame(7, {0x88, 11})},
        {"ExceptionToWriteOfSeveral", RTUFrame(7, {0x90, 2})},
        {"ExceptionToNoReadFunction", RTUFrame(7, {0x89, 2})},
        {"ExceptionCodeWithoutFunction", RTUFrame(7, {0x80, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.QueueAnswer(c.answer);
        TArrayOfDouble values;
        EXPECT_EQ(Read(ModbusReadRec(7, 3, 10, 2), values), ioCommError);
        EXPECT_TRUE(values.empty());
        EXPECT_EQ(port.Readable(), 0u);
        EXPECT_FALSE(port.GetLocked());
        EXPECT_EQ(drv.Cached(7, 3, 10, 2).LastError, ioCommError);
    }
    // The line is clean for the next exchange.
    port.QueueAnswer(RTUFrame(7, {3, 2, 0, 9}));
    TArrayOfDouble values;
    EXPECT_EQ(Read(ModbusReadRec(7, 3, 10, 1), values), ioOk);
    EXPECT_EQ(values, TArrayOfDouble{9});
}

TEST_F(ModbusExchangeRTU, MissingAnswersAreMarkedInTheCache) {
    const struct {
        const char* name;
        TBytes answer;
        TProtocolIOResult result;
    } cases[] = {
        {"NoAnswer", {}, ioEmptyPacket},
        {"FirstPartIncomplete", {7, 3}, ioEmptyPacket},
        {"RestIncomplete", {7, 3, 4, 0, 1}, ioTimeOut},
        {"ExceptionAnswer", RTUFrame(7, {0x83, 2}), ioIllegalRegAddress},
        {"CheckSequenceWrong", {7, 3, 4, 0, 1, 0, 2, 0, 0}, ioCommError},
        {"ShortAnswer", RTUFrame(7, {3, 2, 0, 1}), ioCommError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TArrayOfDouble values;
        port.QueueAnswer(c.answer);
        const uint32_t faults = drv.Cached(7, 3, 10, 2).ReadFaults;
        EXPECT_EQ(Read(ModbusReadRec(7, 3, 10, 2), values), c.result);
        EXPECT_TRUE(values.empty());
        EXPECT_FALSE(port.GetLocked());
        const TCachedRange cached = drv.Cached(7, 3, 10, 2);
        EXPECT_EQ(cached.LastError, c.result);
        EXPECT_EQ(cached.ReadFaults, faults + 1);
    }
}

TEST_F(ModbusExchangeRTU, WritesAreConfirmedIntoTheCache) {
    TTagRec rec = ModbusWriteRec(7, 16, 3, 2);
    port.QueueAnswer(RTUFrame(7, {16, 0, 3, 0, 2}));
    EXPECT_EQ(drv.DoWrite(rec, {11, 12}, true), ioOk);
    EXPECT_EQ(port.Writes().back(), RTUFrame(7, {16, 0, 3, 0, 2, 4, 0, 11, 0, 12}));
    EXPECT_EQ(drv.Cached(7, 3, 3, 2).Values, (TArrayOfDouble{11, 12}));

    // A device that refuses a write answers with the write's own function code with
    // bit 7 set and its exception code; the cache keeps what the device holds.
    const struct {
        int32_t func;
        uint8_t code;
        TProtocolIOResult result;
    } refusals[] = {
        {16, 2, ioIllegalRegAddress}, {15, 4, ioPLCError}, {6, 3, ioIllegalValue},
        {5, 2, ioIllegalRegAddress},  {16, 6, ioBusy},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.func);
        port.QueueAnswer(RTUFrame(7, {uint8_t(0x80 | r.func), r.code}));
        const int32_t size = r.func == 15 || r.func == 16 ? 2 : 1;
        EXPECT_EQ(drv.DoWrite(ModbusWriteRec(7, r.func, 3, size), {1, 2}, true), r.result);
        EXPECT_EQ(port.Readable(), 0u);
        EXPECT_FALSE(port.GetLocked());
    }
    EXPECT_EQ(drv.Cached(7, 3, 3, 2).Values, (TArrayOfDouble{11, 12}));
    // An exception answer to another function than the write's is no answer to it.
    port.QueueAnswer(RTUFrame(7, {0x83, 2}));
    EXPECT_EQ(drv.DoWrite(rec, {1, 2}, true), ioCommError);
    EXPECT_FALSE(port.GetLocked());
}

TEST_F(ModbusExchangeRTU, BroadcastIsSentOnceWithoutWaiting) {
    const size_t before = port.Writes().size();
    EXPECT_EQ(drv.DoWrite(ModbusWriteRec(0, 6, 1, 1), {3}, true), ioOk);
    ASSERT_EQ(port.Writes().size(), before + 1);
    EXPECT_EQ(port.Writes().back(), RTUFrame(0, {6, 0, 1, 0, 3}));
    EXPECT_EQ(port.PauseCount(), 0u); // a write alone: no write/read pause, no read
    EXPECT_FALSE(port.GetLocked());

    port.SetWriteFails(true);
    EXPECT_EQ(drv.DoWrite(ModbusWriteRec(0, 6, 1, 1), {3}, true), ioTimeOut);
}

class ModbusExchangeTCP : public ::testing::Test {
protected:
    void SetUp() override {
        port.SetActive(true);
        drv.SetCommPort(&port);
        drv.Area(1, 3).AddAddress(4, 1, 1, 1000);
    }
    // A frame of Transaction from Unit around Pdu.
    static TBytes Frame(uint16_t Transaction, TBytes Pdu, uint8_t Unit = 1) {
        const size_t len = Pdu.size() + 1;
        Pdu.insert(Pdu.begin(), {uint8_t(Transaction >> 8), uint8_t(Transaction), 0, 0,
                                 uint8_t(len >> 8), uint8_t(len), Unit});
        return Pdu;
    }

    TTestPort port;
    TTCP drv;
};

TEST_F(ModbusExchangeTCP, StationZeroIsAnOrdinaryExchange) {
    const TBytes echo = Frame(1, {6, 0, 1, 0, 3}, 0); // the first request's transaction
    port.QueueAnswer(echo);
    EXPECT_EQ(drv.DoWrite(ModbusWriteRec(0, 6, 1, 1), {3}, true), ioOk);
    EXPECT_EQ(port.Writes().back(), echo);
    EXPECT_EQ(drv.DoWrite(ModbusWriteRec(0, 6, 1, 1), {3}, true), ioEmptyPacket);
}

// The answer to a TCP request is the frame of its transaction: frames of others (late
// answers to earlier requests) are skipped, a few at most; a header that is no Modbus
// TCP header leaves no frame boundary to go by.
TEST_F(ModbusExchangeTCP, AnswersAreFoundByTheirTransaction) {
    const TBytes late = Frame(7, {3, 2, 0x11, 0x11}); // an earlier request's answer
    const struct {
        const char* name;
        std::vector<TBytes> before; // frames that come first
        TBytes pdu;                 // then the frame of the request's transaction
        uint8_t unit;
        size_t patchAt; // a header byte set to patchTo (0: none)
        uint8_t patchTo;
        TProtocolIOResult result;
        TArrayOfDouble values;
    } cases[] = {
        {"Own", {}, {3, 2, 0, 5}, 1, 0, 0, ioOk, {5}},
        {"LateOneFirst", {late}, {3, 2, 0, 6}, 1, 0, 0, ioOk, {6}},
        {"LateExceptionFirst", {Frame(9, {0x83, 2})}, {3, 2, 0, 7}, 1, 0, 0, ioOk, {7}},
        {"TooManyOthers", std::vector<TBytes>(9, late), {3, 2, 0, 8}, 1, 0, 0, ioCommError, {}},
        {"OwnFromAnotherUnit", {}, {3, 2, 0, 9}, 2, 0, 0, ioCommError, {}},
        {"OtherProtocol", {}, {3, 2, 0, 9}, 1, 3, 1, ioCommError, {}},
        {"LengthBelowThree", {}, {3, 0}, 1, 5, 2, ioCommError, {}},
        {"LengthBeyondAFrame", {}, {3, 2, 0, 9}, 1, 4, 1, ioCommError, {}},
    };
    uint16_t transaction = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TBytes own = Frame(++transaction, c.pdu, c.unit);
        if (c.patchAt != 0)
            own[c.patchAt] = c.patchTo;
        TBytes answer;
        for (const TBytes& f : c.before)
            answer.insert(answer.end(), f.begin(), f.end());
        answer.insert(answer.end(), own.begin(), own.end());
        port.QueueAnswer(answer);
        TArrayOfDouble values;
        EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 3, 4, 1), values, true), c.result);
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(port.Writes().back()[1], uint8_t(transaction));
        EXPECT_EQ(drv.Cached(1, 3, 4, 1).LastError, c.result);
        EXPECT_EQ(port.Readable(), 0u); // nothing of it is left for the next request
        EXPECT_FALSE(port.GetLocked());
    }
}

TEST_F(ModbusExchangeTCP, InputWaitingBeforeTheRequestIsNotTakenForItsAnswer) {
    // An answer that came after its exchange gave up waits on the connection, with the
    // very transaction identifier the next request will carry.
    port.Feed(Frame(1, {3, 2, 0x11, 0x11}));
    port.QueueAnswer(Frame(1, {3, 2, 0, 5}));
    TArrayOfDouble values;
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 3, 4, 1), values, true), ioOk);
    EXPECT_EQ(values, TArrayOfDouble{5});
}

// ---- What the link statistics make of an exchange ----------------------------------

// The one outcome counted in Figures (after a single exchange).
std::string CountedOutcome(const TStationFigures& F) {
    const std::pair<uint64_t, const char*> counts[] = {
        {F.Good, "good"},       {F.Timeouts, "timeout"}, {F.ExceptionAnswers, "exception"},
        {F.Foreign, "foreign"}, {F.Broken, "broken"},    {F.Lost, "lost"},
    };
    std::string counted;
    for (const auto& [count, name] : counts)
        for (uint64_t i = 0; i < count; ++i) {
            if (!counted.empty())
                counted += '+';
            counted += name;
        }
    return counted;
}

// One exchange on a fresh count: the figures of its station.
template <class TDriver>
TStationFigures CountOne(TDriver& Drv, TTestPort& Port, const TBytes& Waiting, const TBytes& Answer,
                         uint8_t Station) {
    Drv.GetLinkStats().Reset();
    if (!Waiting.empty())
        Port.Feed(Waiting);
    Port.QueueAnswer(Answer);
    TArrayOfDouble values;
    Drv.DoRead(ModbusReadRec(Station, 3, 10, 2), values, true);
    const auto all = Drv.GetLinkStats().Snapshot();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? TStationFigures() : all[0];
}

TEST_F(ModbusExchangeRTU, EachExchangeIsCountedByWhatItCameTo) {
    const TBytes good = RTUFrame(7, {3, 4, 0, 1, 0, 2});
    const struct {
        const char* name;
        TBytes waiting; // input there before the request
        TBytes answer;
        const char* outcome;
        uint8_t code;
        uint64_t late;
    } cases[] = {
        {"Good", {}, good, "good", 0, 0},
        {"Exception", {}, RTUFrame(7, {0x83, 6}), "exception", 6, 0},
        {"ExceptionWithABrokenCheckSum", {}, {7, 0x83, 6, 0, 0}, "broken", 0, 0},
        {"NoAnswer", {}, {}, "timeout", 0, 0},
        {"FirstPartIncomplete", {}, {7, 3}, "broken", 0, 0},
        {"RestIncomplete", {}, {7, 3, 4, 0, 1}, "broken", 0, 0},
        {"CheckSumWrong", {}, {7, 3, 4, 0, 1, 0, 2, 0, 0}, "broken", 0, 0},
        {"FewerRegisters", {}, RTUFrame(7, {3, 2, 0, 1}), "broken", 0, 0},
        {"AnotherStation", {}, RTUFrame(5, {3, 4, 0, 1, 0, 2}), "foreign", 0, 0},
        {"AnotherFunction", {}, RTUFrame(7, {4, 4, 0, 1, 0, 2}), "foreign", 0, 0},
        {"AnotherStationGarbled", {}, {5, 3, 4, 0, 1, 0, 2, 0x12, 0x34}, "broken", 0, 0},
        {"NoFrameAtAll", {}, {0x55, 0xAA, 0x12, 0x34, 0x56}, "broken", 0, 0},
        {"AnAnswerThatCameLate", good, good, "good", 0, 1},
        // A station nobody asks: another master's traffic, not a late answer.
        {"AnotherMastersFrameWaiting", RTUFrame(248, {3, 2, 0x55, 0xAA}), good, "good+foreign", 0,
         0},
        {"AnotherMastersGarbledFrameWaiting", {248, 3, 2, 0x55, 0xAA, 0, 0}, good, "good", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TStationFigures f = CountOne(drv, port, c.waiting, c.answer, 7);
        EXPECT_EQ(f.Requests, 1u);
        EXPECT_EQ(CountedOutcome(f), c.outcome);
        EXPECT_EQ(f.Exceptions[c.code], c.code ? 1u : 0u);
        EXPECT_EQ(f.Late, c.late);
        // Latency is that of answers the device meant for the request.
        const bool answered = std::string(c.outcome).rfind("good", 0) == 0 || c.code != 0;
        EXPECT_EQ(f.LatencySamples, answered ? 1u : 0u);
        EXPECT_EQ(port.Readable(), 0u);
    }
    // A frame of another station this driver reads is its late answer, not a stranger's.
    drv.Area(5, 3).AddAddress(10, 2, 1, 1000);
    const TStationFigures f = CountOne(drv, port, RTUFrame(5, {3, 4, 0, 1, 0, 2}), good, 7);
    EXPECT_EQ(CountedOutcome(f), "good");
    EXPECT_EQ(f.Late, 1u);
}

TEST_F(ModbusExchangeTCP, EachExchangeIsCountedByWhatItCameTo) {
    drv.Area(1, 3).AddAddress(10, 2, 1, 1000);
    uint16_t transaction = 0;
    const struct {
        const char* name;
        bool waiting;               // an answer of the previous request waits
        std::vector<TBytes> before; // frames that come first, then the own one
        TBytes pdu;
        uint8_t unit;
        size_t cut; // bytes cut off the end of the own frame
        const char* outcome;
        uint64_t late;
    } cases[] = {
        {"Good", false, {}, {3, 4, 0, 1, 0, 2}, 1, 0, "good", 0},
        {"Exception", false, {}, {0x83, 2}, 1, 0, "exception", 0},
        {"NoAnswer", false, {}, {}, 1, 0, "timeout", 0},
        {"CutShort", false, {}, {3, 4, 0, 1, 0, 2}, 1, 1, "broken", 0},
        {"FewerRegisters", false, {}, {3, 2, 0, 1}, 1, 0, "broken", 0},
        {"AnotherUnit", false, {}, {3, 4, 0, 1, 0, 2}, 2, 0, "foreign", 0},
        {"NoModbusHeader", false, {TBytes(9, 0xFF)}, {3, 4, 0, 1, 0, 2}, 1, 0, "broken", 0},
        {"AFrameOfAnEarlierRequestFirst",
         false,
         {Frame(0x7000, {3, 4, 0, 9, 0, 9})},
         {3, 4, 0, 1, 0, 2},
         1,
         0,
         "good",
         1},
        {"AnAnswerThatCameLate", true, {}, {3, 4, 0, 1, 0, 2}, 1, 0, "good", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++transaction;
        TBytes answer;
        for (const TBytes& f : c.before)
            answer.insert(answer.end(), f.begin(), f.end());
        if (!c.pdu.empty()) {
            TBytes own = Frame(transaction, c.pdu, c.unit);
            own.resize(own.size() - c.cut);
            answer.insert(answer.end(), own.begin(), own.end());
        }
        const TBytes waiting = c.waiting ? Frame(transaction - 1, {3, 4, 0, 7, 0, 7}) : TBytes();
        const TStationFigures f = CountOne(drv, port, waiting, answer, 1);
        EXPECT_EQ(f.Requests, 1u);
        EXPECT_EQ(CountedOutcome(f), c.outcome);
        EXPECT_EQ(f.Late, c.late);
    }
}

TEST(ModbusExchange, ClosedPortOrNoPort) {
    TTestPort port;
    TRTU drv;
    TArrayOfDouble values;
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 3, 0, 1), values, true), ioNullDriver);
    drv.SetCommPort(&port);
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 3, 0, 1), values, true), ioNullDriver);
    EXPECT_EQ(drv.DoWrite(ModbusWriteRec(1, 6, 0, 1), {1}, true), ioNullDriver);
    EXPECT_EQ(drv.DoWrite(ModbusWriteRec(0, 6, 0, 1), {1}, true), ioNullDriver);
    EXPECT_TRUE(port.Writes().empty());
    EXPECT_FALSE(port.GetLocked());
}

TEST(ModbusExchange, UnsupportedFunctionStillWaitsForAnAnswer) {
    TRtuOnOpenPort rig;
    TTestPort& port = rig.port;
    TRTU& drv = rig.drv;
    TArrayOfDouble values;
    EXPECT_EQ(drv.DoRead(ModbusReadRec(1, 9, 0, 1), values, true), ioEmptyPacket);
    ASSERT_EQ(port.Writes().size(), 1u);
    EXPECT_TRUE(port.Writes()[0].empty());
}

TEST(ModbusExchange, WritesThatCannotBeFramedAreAnsweredNotSent) {
    TRtuOnOpenPort rig;
    TTestPort& port = rig.port;
    TRTU& drv = rig.drv;
    auto tag = MakeTag(&drv, 1, 3, 0, 16);
    // Three registers to write, two values given.
    TTagRec rec;
    tag->BuildTagRec(rec, 0, 0);
    rec.Size = 3;

    // Queued: the scan thread answers it with a driver error.
    drv.ScanWrite(rec, {1, 2});
    EXPECT_TRUE(MainThreadQueue().ProcessUntil(
        [&] { return tag->GetLastASyncWriteStatus() == ioDriverError; }, 5000));
    // Synchronous: the caller gets the error.
    try {
        drv.Write(rec, {1, 2});
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), SModbusNotEnoughValues);
    }
    for (const TBytes& w : port.Writes())
        EXPECT_NE(w.size() > 1 ? w[1] : 0, 16) << "a write request went out";
    tag->SetProtocolDriver(nullptr);
}

// ---- Serving from the cache -------------------------------------------------------------

TEST(ModbusServe, FromTheCache) {
    TRTU drv;
    drv.Area(1, 4).AddAddress(0, 4, 1, 1000);
    drv.Area(1, 4).SetValues(0, 4, 1, {1, 2, 3, 4}, ioOk);

    TScanReadRec rec;
    rec.Values = {9};
    drv.DoGetValue(ModbusReadRec(1, 4, 1, 2), rec);
    EXPECT_EQ(rec.Values, (TArrayOfDouble{2, 3}));
    EXPECT_EQ(rec.LastQueryResult, ioOk);
    EXPECT_EQ(rec.ReadsOK, 1u);
    EXPECT_EQ(rec.ReadFaults, 0u);

    drv.Area(1, 4).SetFault(0, 4, 1, ioTimeOut);
    drv.DoGetValue(ModbusReadRec(1, 4, 1, 2), rec);
    EXPECT_EQ(rec.Values, (TArrayOfDouble{2, 3})); // last good values, flagged
    EXPECT_EQ(rec.LastQueryResult, ioTimeOut);
    EXPECT_EQ(rec.ReadsOK, 0u);
    EXPECT_EQ(rec.ReadFaults, 1u);

    TScanReadRec none;
    none.Values = {5, 5, 5};
    drv.DoGetValue(ModbusReadRec(2, 4, 0, 1), none);
    EXPECT_TRUE(none.Values.empty());
    EXPECT_EQ(none.LastQueryResult, ioDriverError);
    EXPECT_EQ(none.ReadsOK, 0u);
    EXPECT_EQ(none.ReadFaults, 1u);
    EXPECT_GT(none.ValuesTimeStamp, 0);

    // A function without a memory area reads nothing and leaves the result alone.
    TScanReadRec status;
    status.LastQueryResult = ioBusy;
    drv.DoGetValue(ModbusReadRec(1, 7, 0, 2), status);
    EXPECT_EQ(status.Values, (TArrayOfDouble{0, 0}));
    EXPECT_EQ(status.LastQueryResult, ioBusy);
    EXPECT_EQ(status.ReadFaults, 1u);
}

} // namespace
