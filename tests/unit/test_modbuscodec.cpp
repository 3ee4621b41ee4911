// The Modbus codec on its own: what a decoded answer tells the station caches to keep
// (the values and where, the fault and where, the exception status, or nothing),
// decided from the request and the answer bytes alone, with no cache anywhere.
#include "modbuscodec.h"
#include "modbuscrc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// RTU frame shape used by every case: the station at byte 0, the function code at byte 1 and a
// two-byte check sequence at the end.
constexpr TModbusFrameLayout kRtu{.HeadLen = 3, .FuncAt = 1, .CheckLen = 2};

// Reads Size items at Address with Func for station 7, so every decoded answer is expected to
// report station 7.
TTagRec Read(int32_t Func, int32_t Address, int32_t Size) {
    TTagRec r;
    r.Station = 7;
    r.ReadFunction = Func;
    r.Address = Address;
    r.Size = Size;
    return r;
}

// Same as Read, but only WriteFunction is set, so the request is encoded as a write of the values
// the case supplies.
TTagRec Write(int32_t Func, int32_t Address, int32_t Size) {
    TTagRec r;
    r.Station = 7;
    r.WriteFunction = Func;
    r.Address = Address;
    r.Size = Size;
    return r;
}

// Builds an answer with a valid check sequence: the station goes in front, two zero bytes are
// appended and StoreCRC overwrites them. A broken frame is therefore simulated through the intact
// flag rather than through bad bytes.
TBytes Rtu(uint8_t Station, TBytes Pdu) {
    Pdu.insert(Pdu.begin(), Station);
    Pdu.resize(Pdu.size() + 2);
    StoreCRC(Pdu);
    return Pdu;
}

// A write reports the table of the matching read function: functions 5 and 15 give 1 and functions
// 6 and 16 give 3. Coil bytes 0xCD 0x01 unpack low bit first into 1,0,1,1,0,0,1,1 and then 1,0,
// cut to the 10 bits requested. A register written as -2 is kept as 0xFFFE.
TEST(ModbusCodec, DecodedAnswersSayWhatToStoreAndWhere) {
    const struct {
        const char* name;
        TTagRec rec;
        TArrayOfDouble toWrite;
        TBytes answer;
        TProtocolIOResult transport;
        bool intact;
        TProtocolIOResult result;
        TAnswerStore store;
        uint8_t table;
        uint32_t address, count;
        TArrayOfDouble values;
    } cases[] = {
        {"registers read",
         Read(3, 10, 2),
         {},
         Rtu(7, {3, 4, 0x12, 0x34, 0, 5}),
         ioOk,
         true,
         ioOk,
         TAnswerStore::Values,
         3,
         10,
         2,
         {0x1234, 5}},
        {"coils read",
         Read(1, 0, 10),
         {},
         Rtu(7, {1, 2, 0xCD, 0x01}),
         ioOk,
         true,
         ioOk,
         TAnswerStore::Values,
         1,
         0,
         10,
         {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}},
        {"time-out",
         Read(4, 10, 2),
         {},
         {},
         ioTimeOut,
         true,
         ioDriverError,
         TAnswerStore::Fault,
         4,
         10,
         2,
         {}},
        {"time-out after the answer's start",
         Read(4, 10, 2),
         {},
         Rtu(7, {4, 4, 0, 1, 0, 2}),
         ioTimeOut,
         true,
         ioTimeOut,
         TAnswerStore::Fault,
         4,
         10,
         2,
         {}},
        {"short read answer",
         Read(3, 10, 2),
         {},
         Rtu(7, {3, 2, 0, 1}),
         ioOk,
         true,
         ioCommError,
         TAnswerStore::Fault,
         3,
         10,
         2,
         {}},
        {"answer of another read function",
         Read(3, 10, 1),
         {},
         Rtu(7, {4, 2, 0, 1}),
         ioOk,
         true,
         ioCommError,
         TAnswerStore::Fault,
         3,
         10,
         1,
         {}},
        {"discrete inputs for coils",
         Read(1, 0, 8),
         {},
         Rtu(7, {2, 1, 0xFF}),
         ioOk,
         true,
         ioCommError,
         TAnswerStore::Fault,
         1,
         0,
         8,
         {}},
        {"another station",
         Read(3, 10, 1),
         {},
         Rtu(8, {3, 2, 0, 1}),
         ioOk,
         true,
         ioCommError,
         TAnswerStore::Fault,
         3,
         10,
         1,
         {}},
        {"broken frame",
         Read(3, 10, 1),
         {},
         Rtu(7, {3, 2, 0, 1}),
         ioOk,
         false,
         ioCommError,
         TAnswerStore::Fault,
         3,
         10,
         1,
         {}},
        {"exception to a read",
         Read(3, 10, 1),
         {},
         Rtu(7, {0x83, 2}),
         ioOk,
         true,
         ioIllegalRegAddress,
         TAnswerStore::Fault,
         3,
         10,
         1,
         {}},
        {"exception of another function",
         Read(3, 10, 1),
         {},
         Rtu(7, {0x84, 2}),
         ioOk,
         true,
         ioCommError,
         TAnswerStore::Fault,
         3,
         10,
         1,
         {}},
        {"exception to a write",
         Write(16, 10, 1),
         {5},
         Rtu(7, {0x90, 6}),
         ioOk,
         true,
         ioBusy,
         TAnswerStore::Nothing,
         0,
         10,
         1,
         {}},
        {"coil written",
         Write(5, 3, 1),
         {1},
         Rtu(7, {5, 0, 3, 0xFF, 0}),
         ioOk,
         true,
         ioOk,
         TAnswerStore::Values,
         1,
         3,
         1,
         {1}},
        {"register written",
         Write(6, 3, 1),
         {-2},
         Rtu(7, {6, 0, 3, 0xFF, 0xFE}),
         ioOk,
         true,
         ioOk,
         TAnswerStore::Values,
         3,
         3,
         1,
         {0xFFFE}},
        {"registers written",
         Write(16, 3, 2),
         {1, 258},
         Rtu(7, {16, 0, 3, 0, 2}),
         ioOk,
         true,
         ioOk,
         TAnswerStore::Values,
         3,
         3,
         2,
         {1, 258}},
        {"coils written",
         Write(15, 3, 3),
         {1, 0, 1},
         Rtu(7, {15, 0, 3, 0, 3}),
         ioOk,
         true,
         ioOk,
         TAnswerStore::Values,
         1,
         3,
         3,
         {1, 0, 1}},
        {"write not confirmed",
         Write(16, 3, 2),
         {1, 2},
         Rtu(7, {16, 0, 3, 0, 2}),
         ioTimeOut,
         true,
         ioTimeOut,
         TAnswerStore::Fault,
         3,
         3,
         2,
         {}},
        {"exception status",
         Read(7, 0, 0),
         {},
         Rtu(7, {7, 0x5A}),
         ioOk,
         true,
         ioOk,
         TAnswerStore::ExceptionStatus,
         0,
         0,
         0,
         {}},
    };
    // Exception answers carry 0x80 plus the function code: 0x83 with code 2 to a read of function
    // 3 gives ioIllegalRegAddress, while 0x84 does not match that read and gives ioCommError. A
    // time-out with no bytes yields ioDriverError, and a time-out with partial bytes yields
    // ioTimeOut.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TBytes request;
        // The request is encoded from the record and its values, then its check bytes are filled,
        // so both request and answer carry valid check sequences.
        ASSERT_GT(EncodeRequestFrame(c.rec, c.toWrite, kRtu, request), 0);
        StoreCRC(request);
        TArrayOfDouble values{-1, -1, -1}; // replaced, storage kept
        const TDecodedAnswer d =
            DecodeAnswer(request, c.answer, kRtu, c.transport, c.intact, values);
        EXPECT_EQ(d.Result, c.result);
        EXPECT_EQ(d.Store, c.store);
        EXPECT_EQ(d.Station, 7);
        // The range is compared only where something is stored or marked faulty; for Nothing and
        // ExceptionStatus these fields go unchecked.
        if (c.store == TAnswerStore::Values || c.store == TAnswerStore::Fault) {
            EXPECT_EQ(d.Table, c.table);
            EXPECT_EQ(d.Address, c.address);
            EXPECT_EQ(d.Count, c.count);
        }
        // Values are compared in every row, so the fault and nothing rows prove that the prefilled
        // -1 entries end up empty.
        EXPECT_EQ(values, c.values);
        if (c.store == TAnswerStore::ExceptionStatus) {
            EXPECT_EQ(d.Status, 0x5A);
        }
    }
}

// A request too short to name a function identifies nothing to keep; one too short to
// name a range leaves no range to mark.
TEST(ModbusCodec, RequestsTooShortNameNothing) {
    TArrayOfDouble values{1};
    // A one-byte request holds only the station, with no function byte at offset 1; even so, the
    // output values are cleared from {1}.
    const TDecodedAnswer d =
        DecodeAnswer(TBytes{7}, Rtu(7, {3, 2, 0, 1}), kRtu, ioOk, true, values);
    EXPECT_EQ(d.Result, ioDriverError);
    EXPECT_EQ(d.Store, TAnswerStore::Nothing);
    EXPECT_TRUE(values.empty());

    TRequestRange range;
    // Five bytes end inside the count field. Six bytes suffice even with no check sequence, giving
    // the big-endian address 0x000A = 10 and a count of 2.
    EXPECT_FALSE(ReadRequestRange(TBytes{7, 3, 0, 10, 0}, kRtu, range));
    ASSERT_TRUE(ReadRequestRange(TBytes{7, 3, 0, 10, 0, 2}, kRtu, range));
    EXPECT_EQ(range.Station, 7);
    EXPECT_EQ(range.Function, 3);
    EXPECT_EQ(range.Address, 10u);
    EXPECT_EQ(range.Count, 2u);
}

} // namespace
