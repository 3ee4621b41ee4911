// Modbus RTU and TCP framing: request frames for every function code, the length of
// the rest of an answer, and the decoding of answers into values and station caches.
#include "exception.h"
#include "modbuscrc.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "modbustestdriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

namespace {

using TRTU = TModBusTestDriver<TModBusRTUDriver>;
using TTCP = TModBusTestDriver<TModBusTCPDriver>;

// Quiet NaN used to show that a coil write reads it as on, while a register write refuses it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A is taken by value, so the caller's first buffer is left as it was and the joined copy is
// returned; the frame builders use it to put a header in front of a data unit.
TBytes Concat(TBytes A, const TBytes& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// A frame around a data unit as the device would send it.
TBytes RTUFrame(uint8_t Station, const TBytes& Pdu) {
    // An RTU frame starts with the station byte, followed directly by the data unit.
    TBytes f = Concat(TBytes{Station}, Pdu);
    // The frame grows by two bytes before StoreCRC runs on it, and the expected RTU frames in
    // these tests carry their two-byte check sequence there.
    f.resize(f.size() + 2);
    StoreCRC(f);
    return f;
}
// Builds the TCP header: the transaction identifier in big-endian order, a zero protocol
// identifier, a length counting the unit byte plus the data unit, and then the unit byte. For
// example, the data unit {3, 0, 10, 0, 2} has 5 bytes, so the length is 6, which matches 00 06 in
// the worked example. The default transaction 0 is for answers whose identifier Decode overwrites.
TBytes TCPFrame(uint8_t Unit, const TBytes& Pdu, uint16_t Transaction = 0) {
    const size_t len = Pdu.size() + 1;
    return Concat(TBytes{uint8_t(Transaction >> 8), uint8_t(Transaction & 0xFF), 0, 0,
                         uint8_t(len >> 8), uint8_t(len & 0xFF), Unit},
                  Pdu);
}

// Renders bytes as "F7 03 " so a failed EXPECT_EQ prints both frames readably; buf holds two hex
// digits, a space and the terminator.
std::string Hex(const TBytes& B) {
    std::string s;
    char buf[4];
    for (uint8_t b : B) {
        snprintf(buf, sizeof buf, "%02X ", b);
        s += buf;
    }
    return s;
}

// ---- Request frames -----------------------------------------------------------------

struct EncodeCase {
    const char* name;
    // Built as (station, function, address, size). ModbusWriteRec also takes a fifth argument that
    // the cases below add to the address of functions 15 and 16 and ignore for function 5.
    TTagRec rec;
    TArrayOfDouble toWrite;
    TBytes pdu;     // expected data unit (function code and data); empty = no request
    int32_t rtuLen; // expected answer length on RTU
    int32_t tcpLen; // expected answer length on TCP
};

// The RTU answer length is the station byte, the function byte, the byte-count byte, the data and
// two check bytes, so ten coils give 3 + 2 + 2 = 7. On TCP the station byte and the check bytes
// give way to the 7-byte header, so every TCP length is the RTU length plus 4. Coils pack least
// significant bit first: 1,0,1,1,0,0,0,0 gives 0x0D. Register values are truncated, and only their
// low 16 bits are kept. A function code a record cannot use gives an empty frame and length 0.
const EncodeCase kEncodeCases[] = {
    {"ReadTenCoils", ModbusReadRec(1, 1, 0x13, 10), {}, {1, 0x00, 0x13, 0x00, 0x0A}, 7, 11},
    {"ReadEightCoils", ModbusReadRec(1, 1, 0, 8), {}, {1, 0, 0, 0, 8}, 6, 10},
    {"ReadInputs", ModbusReadRec(2, 2, 0xC4, 22), {}, {2, 0x00, 0xC4, 0x00, 0x16}, 8, 12},
    {"ReadHolding", ModbusReadRec(247, 3, 10, 2), {}, {3, 0, 10, 0, 2}, 9, 13},
    {"ReadInputRegisters", ModbusReadRec(1, 4, 0x1234, 125), {}, {4, 0x12, 0x34, 0, 125}, 255, 259},
    {"ReadExceptionStatus", ModbusReadRec(1, 7, 99, 5), {}, {7}, 5, 9},
    {"Diagnostics", ModbusReadRec(1, 8, 99, 5), {}, {8, 0, 0, 0, 0}, 8, 12},
    {"ReadWithWriteFunction", ModbusReadRec(1, 6, 0, 1), {}, {}, 0, 0},
    {"ReadFunctionZero", ModbusReadRec(1, 0, 0, 1), {}, {}, 0, 0},
    {"ReadFunctionNine", ModbusReadRec(1, 9, 0, 1), {}, {}, 0, 0},
    {"CoilOn", ModbusWriteRec(1, 5, 0xAC, 1), {1}, {5, 0x00, 0xAC, 0xFF, 0x00}, 8, 12},
    {"CoilOff", ModbusWriteRec(1, 5, 0xAC, 1), {0}, {5, 0x00, 0xAC, 0x00, 0x00}, 8, 12},
    {"CoilNotANumberIsOn", ModbusWriteRec(1, 5, 1, 1), {kNaN}, {5, 0, 1, 0xFF, 0}, 8, 12},
    {"CoilIgnoresOffset", ModbusWriteRec(1, 5, 1, 1, 4), {1}, {5, 0, 1, 0xFF, 0}, 8, 12},
    {"RegisterMinusOne", ModbusWriteRec(1, 6, 5, 1), {-1}, {6, 0, 5, 0xFF, 0xFF}, 8, 12},
    {"RegisterMinusTwo", ModbusWriteRec(1, 6, 5, 1), {-2}, {6, 0, 5, 0xFF, 0xFE}, 8, 12},
    {"RegisterTruncated", ModbusWriteRec(1, 6, 5, 1), {1.9}, {6, 0, 5, 0x00, 0x01}, 8, 12},
    {"RegisterLow16Bits", ModbusWriteRec(1, 6, 5, 1), {65535.9}, {6, 0, 5, 0xFF, 0xFF}, 8, 12},
    {"RegisterWraps", ModbusWriteRec(1, 6, 5, 1), {65536 + 0x1234}, {6, 0, 5, 0x12, 0x34}, 8, 12},
    {"TenCoils",
     ModbusWriteRec(1, 15, 0x13, 10),
     {1, 0, 1, 1, 0, 0, 0, 0, 1, 1},
     {15, 0x00, 0x13, 0x00, 0x0A, 2, 0x0D, 0x03},
     8,
     12},
    {"CoilsAddOffset", ModbusWriteRec(1, 15, 0x13, 8, 2), {1}, {15, 0, 0x15, 0, 1, 1, 0x01}, 8, 12},
    {"CoilsFewerValuesThanSize",
     ModbusWriteRec(1, 15, 0, 10),
     {1, 0, 1},
     {15, 0, 0, 0, 3, 2, 0x05, 0x00},
     8,
     12},
    {"EightCoilsFillOneByte",
     ModbusWriteRec(1, 15, 0, 8),
     {1, 1, 1, 1, 1, 1, 1, 1},
     {15, 0, 0, 0, 8, 1, 0xFF},
     8,
     12},
    {"Registers",
     ModbusWriteRec(1, 16, 1, 2),
     {0x000A, 0x0102},
     {16, 0, 1, 0, 2, 4, 0x00, 0x0A, 0x01, 0x02},
     8,
     12},
    {"RegistersAddOffsetIgnoreExtraValues",
     ModbusWriteRec(1, 16, 1, 1, 3),
     {-1, 7},
     {16, 0, 4, 0, 1, 2, 0xFF, 0xFF},
     8,
     12},
    {"WriteWithReadFunction", ModbusWriteRec(1, 3, 0, 1), {1}, {}, 0, 0},
};

// One driver of each framing serves all cases, so the TCP transaction identifier runs on from case
// to case.
TEST(ModbusFraming, RequestFramesOfBothFramings) {
    TRTU rtu;
    TTCP tcp;
    uint16_t transaction = 0; // every TCP request carries the next identifier
    for (const auto& c : kEncodeCases) {
        SCOPED_TRACE(c.name);
        // len starts at -1, so a case that expects 0 also proves that RequestFrame set the length
        // itself.
        int32_t len = -1;
        const TBytes r = RequestFrame(rtu, c.rec, c.toWrite, len);
        EXPECT_EQ(len, c.rtuLen);
        if (c.pdu.empty()) {
            EXPECT_TRUE(r.empty()) << Hex(r);
        } else {
            EXPECT_EQ(Hex(r), Hex(RTUFrame(uint8_t(c.rec.Station), c.pdu)));
            EXPECT_TRUE(CheckCRC(r));
        }
        len = -1;
        const TBytes t = RequestFrame(tcp, c.rec, c.toWrite, len);
        EXPECT_EQ(len, c.tcpLen);
        // The identifier is advanced only for framed requests, so a refused function code must not
        // use up an identifier.
        if (c.pdu.empty())
            EXPECT_TRUE(t.empty()) << Hex(t);
        else
            EXPECT_EQ(Hex(t), Hex(TCPFrame(uint8_t(c.rec.Station), c.pdu, ++transaction)));
    }
}

TEST(ModbusFraming, TransactionIdentifierChangesWithEveryRequestAndWraps) {
    TTCP tcp;
    int32_t len = 0;
    const TTagRec rec = ModbusReadRec(1, 3, 0, 1);
    // These requests use up identifiers 1 through 65535.
    for (uint32_t n = 1; n <= 65535; n++)
        RequestFrame(tcp, rec, {}, len);
    // After 65535 requests the identifier wraps past 0, which no request carries (an
    // answer with 0 is a device's that does not echo it), and goes on from 1.
    EXPECT_EQ(Hex(RequestFrame(tcp, rec, {}, len)), Hex(TCPFrame(1, {3, 0, 0, 0, 1}, 1)));
    EXPECT_EQ(Hex(RequestFrame(tcp, rec, {}, len)), Hex(TCPFrame(1, {3, 0, 0, 0, 1}, 2)));
}

TEST(ModbusFraming, WorkedExamplesByteForByte) {
    TRTU rtu;
    TTCP tcp;
    int32_t len = 0;
    // Station 247 is 0xF7, and the answer length is 3 + 4 data bytes + 2 check bytes = 9.
    EXPECT_EQ(Hex(RequestFrame(rtu, ModbusReadRec(247, 3, 10, 2), {}, len)),
              Hex({0xF7, 0x03, 0x00, 0x0A, 0x00, 0x02, 0xF0, 0x9F}));
    EXPECT_EQ(len, 9);
    // TCP: the transaction identifier (first two bytes) counts the requests.
    EXPECT_EQ(Hex(RequestFrame(tcp, ModbusReadRec(247, 3, 10, 2), {}, len)),
              Hex({0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0xF7, 0x03, 0x00, 0x0A, 0x00, 0x02}));
    EXPECT_EQ(len, 13);
    // Function 7 has a one-byte data unit, so the length field is 2 (unit plus function) and the
    // answer is 7 + function + status = 9 bytes.
    EXPECT_EQ(Hex(RequestFrame(tcp, ModbusReadRec(1, 7, 0, 0), {}, len)),
              Hex({0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01, 0x07}));
    EXPECT_EQ(len, 9);
    // The third TCP request, with -1 written as FF FF; a write echo is 12 bytes on TCP.
    EXPECT_EQ(Hex(RequestFrame(tcp, ModbusWriteRec(1, 6, 5, 1), {-1}, len)),
              Hex({0, 3, 0, 0, 0, 6, 0x01, 0x06, 0x00, 0x05, 0xFF, 0xFF}));
    EXPECT_EQ(len, 12);
    // Coils: 8 fill a 14-byte frame (length 8, one data byte), 10 a 15-byte one.
    const TBytes eight =
        RequestFrame(tcp, ModbusWriteRec(1, 15, 0, 8), {1, 0, 0, 0, 0, 0, 0, 1}, len);
    // The values {1,0,0,0,0,0,0,1} set bits 0 and 7, which gives 0x81. The length of 8 covers the
    // unit, function, address (2), quantity (2), byte count and one data byte.
    EXPECT_EQ(Hex(eight), Hex({0, 4, 0, 0, 0, 8, 1, 15, 0, 0, 0, 8, 1, 0x81}));
    const TBytes ten = RequestFrame(tcp, ModbusWriteRec(1, 15, 0, 10), {1, 1}, len);
    // With only two values, the quantity field is 2, while the byte count of 2 and the two data
    // bytes follow the size of 10.
    EXPECT_EQ(Hex(ten), Hex({0, 5, 0, 0, 0, 9, 1, 15, 0, 0, 0, 2, 2, 0x03, 0x00}));
    // The station byte and the 16-bit fields keep their low bits.
    EXPECT_EQ(Hex(RequestFrame(rtu, ModbusReadRec(0x1F7, 3, 0x1000A, 0x10002), {}, len)),
              Hex(RTUFrame(0xF7, {3, 0, 10, 0, 2})));
}

TEST(ModbusFraming, WritesThatCannotBeFramedAreRefused) {
    struct RefusedCase {
        const char* name;
        TTagRec rec;
        TArrayOfDouble toWrite;
        const char* message;
    };
    // The 300 values are more than any size below needs, so only the size decides the byte count.
    const TArrayOfDouble many(300, 1.0);
    const RefusedCase cases[] = {
        {"RegistersFewerValuesThanSize",
         ModbusWriteRec(1, 16, 0, 3),
         {1, 2},
         SModbusNotEnoughValues},
        {"RegistersByteCountOver255", ModbusWriteRec(1, 16, 0, 128), many, SModbusTooManyValues},
        {"CoilsByteCountOver255", ModbusWriteRec(1, 15, 0, 2041), many, SModbusTooManyValues},
        {"CoilsSizeZero", ModbusWriteRec(1, 15, 0, 0), {1}, SSizeAtLeastOne},
        {"RegistersSizeNegative", ModbusWriteRec(1, 16, 0, -1), {1}, SSizeAtLeastOne},
        {"RegisterNotANumber", ModbusWriteRec(1, 6, 0, 1), {kNaN}, SModbusValueNotANumber},
        {"RegisterInfinite", ModbusWriteRec(1, 16, 0, 2), {1, INFINITY}, SModbusValueNotANumber},
    };
    TRTU rtu;
    TTCP tcp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both framings are driven through the shared base pointer, and each must raise the same
        // message.
        for (TModBusDriver* d :
             {static_cast<TModBusDriver*>(&rtu), static_cast<TModBusDriver*>(&tcp)}) {
            int32_t len = 0;
            try {
                RequestFrame(*d, c.rec, c.toWrite, len);
                // Reached only when RequestFrame returns instead of throwing.
                ADD_FAILURE() << "no error";
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    // The largest quantities that fit are accepted.
    int32_t len = 0;
    // 127 registers give a byte count of 254; the 9 other bytes are the station, function, address
    // (2), quantity (2), byte count and the two check bytes.
    EXPECT_EQ(RequestFrame(rtu, ModbusWriteRec(1, 16, 0, 127), many, len).size(), 9u + 254);
    // 2040 coils fill exactly 255 data bytes.
    EXPECT_EQ(RequestFrame(rtu, ModbusWriteRec(1, 15, 0, 2040), many, len).size(), 9u + 255);
}

// ---- Remaining answer bytes -----------------------------------------------------------

TEST(ModbusFraming, RemainingBytesRTU) {
    // first is what has arrived so far and rest is how many more bytes the driver should read.
    // Until the byte count is known, or for a function with no fixed answer size, the answer is
    // 255.
    const struct {
        TBytes first;
        int32_t rest;
    } cases[] = {
        {{}, 255},         {{1}, 255},         {{1, 3}, 255},      {{1, 3, 4}, 6},
        {{1, 1, 0}, 2},    {{1, 2, 255}, 257}, {{1, 4, 250}, 252}, {{1, 0x83, 2}, 2},
        {{1, 0x90, 4}, 2}, {{1, 5, 0}, 5},     {{1, 6, 0}, 5},     {{1, 15, 0}, 5},
        {{1, 16, 0}, 5},   {{1, 7, 0x5A}, 2},  {{1, 8, 0}, 255},   {{1, 0, 0}, 255},
        {{1, 17, 0}, 255},
    };
    TRTU rtu;
    for (const auto& c : cases)
        EXPECT_EQ(rtu.RemainingBytes(c.first), c.rest) << Hex(c.first);
}

TEST(ModbusFraming, RemainingBytesTCP) {
    // The rest is the low length byte minus the 3 bytes (unit, function, third byte) already in
    // the first 9. For example, 7 - 3 = 4, and 0xFF - 3 = 252.
    const struct {
        TBytes first;
        int32_t rest;
    } cases[] = {
        {{0, 0, 0, 0, 0, 7, 0xF7, 3, 4}, 4},      // register read: its byte count
        {{0, 0, 0, 0, 0, 3, 0xF7, 0x83, 2}, 0},   // exception answer
        {{0, 0, 0, 0, 0, 3, 1, 7, 0x5A}, 0},      // exception status
        {{0, 0, 0, 0, 0, 6, 1, 16, 0}, 3},        // write echo
        {{0x12, 0x34, 0, 0, 1, 6, 1, 6, 0}, 3},   // only the low length byte counts
        {{0, 0, 0, 0, 0, 2, 1, 3, 0}, -1},        // length below 3: nothing more
        {{0, 0, 0, 0, 0, 0xFF, 1, 3, 0xFC}, 252}, // the largest answer
        {{0, 0, 0, 0, 0}, 0},                     // no length field at all
    };
    TTCP tcp;
    for (const auto& c : cases)
        EXPECT_EQ(tcp.RemainingBytes(c.first), c.rest) << Hex(c.first);
}

// ---- Decoding -------------------------------------------------------------------------

template <class D> class ModbusDecode : public ::testing::Test {
protected:
    // Chooses the framing of the answers that Answer builds, so each typed test runs unchanged for
    // RTU and TCP.
    static constexpr bool kRTU = std::is_same_v<D, TModBusRTUDriver>;

    // Gives station 1 a cached range from address 0 to address 19 in each of the four read areas.
    // Other stations stay unregistered.
    void SetUp() override {
        for (int32_t func = 1; func <= 4; func++)
            drv.Area(1, func).AddAddress(0, 20, 1, 1000);
    }

    TBytes Answer(uint8_t Station, const TBytes& Pdu) {
        // Answers are built with transaction 0; on TCP, Decode then puts the request's identifier
        // in its place.
        return kRTU ? RTUFrame(Station, Pdu) : TCPFrame(Station, Pdu);
    }

    // Decodes Received as the answer to the request of Rec (on TCP: of its
    // transaction).
    TProtocolIOResult Decode(const TTagRec& Rec, const TArrayOfDouble& ToWrite,
                             const TBytes& Received, TArrayOfDouble& Values,
                             TIOResult WriteResult = iorOK, TIOResult ReadResult = iorOK) {
        TIOPacket pkt;
        int32_t len = 0;
        // The request is framed on the fixture's driver, so each Decode uses a new TCP transaction
        // and the answer is matched against that request.
        pkt.BufferToWrite = RequestFrame(drv, Rec, ToWrite, len);
        pkt.BufferToRead = Received;
        // The identifier is copied only when both buffers have room, which lets the empty answer
        // in EmptyBuffersAreDriverErrors through.
        if (!kRTU && pkt.BufferToRead.size() >= 2 && pkt.BufferToWrite.size() >= 2)
            std::copy_n(pkt.BufferToWrite.begin(), 2, pkt.BufferToRead.begin());
        pkt.WriteIOResult = WriteResult;
        pkt.ReadIOResult = ReadResult;
        // Every failing case then checks values.empty(), so DecodePkg must clear the output as
        // well as fill it.
        Values = {-7}; // must be replaced
        return drv.DecodePkg(pkt, Values);
    }

    // No memory area of station 1 has seen a read, a write or a fault.
    void ExpectUntouched() {
        for (int32_t func = 1; func <= 4; func++) {
            const TCachedRange c = drv.Cached(1, func, 0, 20);
            EXPECT_EQ(c.LastError, ioNone) << "function " << func;
            EXPECT_EQ(c.ReadFaults, 0u) << "function " << func;
        }
    }

    // One driver per test, so cache contents, fault counts and TCP identifiers carry across the
    // cases of that test.
    TModBusTestDriver<D> drv;
};

using FramingTypes = ::testing::Types<TModBusRTUDriver, TModBusTCPDriver>;
TYPED_TEST_SUITE(ModbusDecode, FramingTypes);

TYPED_TEST(ModbusDecode, AnswersStoreWhatTheyMean) {
    struct Case {
        const char* name;
        TTagRec rec;
        TArrayOfDouble toWrite;
        TBytes answerPdu;
        TArrayOfDouble values; // decoded, and what the cache then holds
        // Write echoes update the area read by the matching read function: coil writes (5, 15) go
        // to area 1 and register writes (6, 16) go to area 3.
        int32_t area;          // read function of the memory area updated
        uint32_t address;      // where in it
    };
    // The second coil byte 0x05 gives 1,0,1,0 for coils 8 to 11. The written -2 is cached as
    // 65534, the unsigned 16-bit image of 0xFFFE. In WriteRegistersEcho, the offset 1 moves
    // address 2 to 3, and the echo carries 3.
    const Case cases[] = {
        {"ReadCoils",
         ModbusReadRec(1, 1, 3, 10),
         {},
         {1, 2, 0x0D, 0x03},
         {1, 0, 1, 1, 0, 0, 0, 0, 1, 1},
         1,
         3},
        {"ReadInputs", ModbusReadRec(1, 2, 0, 3), {}, {2, 1, 0x05}, {1, 0, 1}, 2, 0},
        {"ReadHolding",
         ModbusReadRec(1, 3, 10, 2),
         {},
         {3, 4, 0x12, 0x34, 0xFF, 0xFF},
         {0x1234, 65535},
         3,
         10},
        {"ReadInputRegister", ModbusReadRec(1, 4, 5, 1), {}, {4, 2, 0, 7}, {7}, 4, 5},
        {"TwelveCoilsInTwoBytes",
         ModbusReadRec(1, 1, 0, 12),
         {},
         {1, 2, 0xFF, 0x05},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0},
         1,
         0},
        {"WriteCoilEcho", ModbusWriteRec(1, 5, 4, 1), {1}, {5, 0, 4, 0xFF, 0}, {1}, 1, 4},
        {"WriteRegisterEcho",
         ModbusWriteRec(1, 6, 7, 1),
         {-2},
         {6, 0, 7, 0xFF, 0xFE},
         {65534},
         3,
         7},
        {"WriteCoilsEcho",
         ModbusWriteRec(1, 15, 0, 3),
         {1, 0, 1},
         {15, 0, 0, 0, 3},
         {1, 0, 1},
         1,
         0},
        {"WriteRegistersEcho",
         ModbusWriteRec(1, 16, 2, 2, 1),
         {0x0102, 9},
         {16, 0, 3, 0, 2},
         {258, 9},
         3,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TArrayOfDouble values;
        // All answers come from station 1, whose areas were registered in SetUp.
        EXPECT_EQ(this->Decode(c.rec, c.toWrite, this->Answer(1, c.answerPdu), values), ioOk);
        EXPECT_EQ(values, c.values);
        const TCachedRange cached =
            this->drv.Cached(1, c.area, c.address, static_cast<uint32_t>(c.values.size()));
        EXPECT_EQ(cached.Values, c.values);
        EXPECT_EQ(cached.LastError, ioOk);
    }
}

TYPED_TEST(ModbusDecode, AnswersThatDoNotCarryTheRequestedRangeAreFaults) {
    // Values read before stay; the range is marked as not read, nothing is padded.
    TArrayOfDouble values;
    // These two reads fill the cache with the registers {1,2,3,4} and twelve coils that are all
    // on, so each refused answer below can be shown to change no value.
    ASSERT_EQ(this->Decode(ModbusReadRec(1, 3, 0, 4), {},
                           this->Answer(1, {3, 8, 0, 1, 0, 2, 0, 3, 0, 4}), values),
              ioOk);
    ASSERT_EQ(
        this->Decode(ModbusReadRec(1, 1, 0, 12), {}, this->Answer(1, {1, 2, 0xFF, 0x0F}), values),
        ioOk);
    const struct {
        const char* name;
        TTagRec rec;
        TBytes answerPdu;
    } cases[] = {
        {"FewerRegisters", ModbusReadRec(1, 3, 0, 4), {3, 4, 0, 9, 0, 9}},
        {"MoreRegisters", ModbusReadRec(1, 3, 0, 1), {3, 4, 0, 9, 0, 9}},
        {"ByteCountBeyondTheData", ModbusReadRec(1, 3, 0, 4), {3, 8, 0, 9, 0, 9}},
        {"FewerCoils", ModbusReadRec(1, 1, 0, 12), {1, 1, 0x00}},
        {"NoDataAtAll", ModbusReadRec(1, 3, 0, 4), {3, 0}},
        {"AnotherReadFunction", ModbusReadRec(1, 3, 0, 4), {4, 8, 0, 9, 0, 9, 0, 9, 0, 9}},
        {"ExceptionToAnotherFunction", ModbusReadRec(1, 3, 0, 4), {0x84, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t func = c.rec.ReadFunction;
        // The area is chosen by the record's read function, so the register and coil cases each
        // compare against their own area.
        const TCachedRange before = this->drv.Cached(1, func, 0, uint32_t(c.rec.Size));
        EXPECT_EQ(this->Decode(c.rec, {}, this->Answer(1, c.answerPdu), values), ioCommError);
        EXPECT_TRUE(values.empty());
        const TCachedRange after = this->drv.Cached(1, func, 0, uint32_t(c.rec.Size));
        EXPECT_EQ(after.Values, before.Values);
        EXPECT_EQ(after.LastError, ioCommError);
        // Each refused answer adds exactly one fault to the range.
        EXPECT_EQ(after.ReadFaults, before.ReadFaults + 1);
    }
}

TYPED_TEST(ModbusDecode, FailuresMarkTheRequestedRange) {
    struct Case {
        const char* name;
        TTagRec rec;
        uint8_t station; // of the answer
        TBytes answerPdu;
        TIOResult writeResult, readResult;
        TProtocolIOResult result;
    };
    // The answer's station must match the request's. A timeout in either half gives ioTimeOut, a
    // port not ready or a half not run gives ioDriverError, and a lost connection gives
    // ioCommError. An exception answer maps its code to a result.
    const Case cases[] = {
        {"ForeignStation",
         ModbusReadRec(1, 3, 10, 2),
         5,
         {3, 4, 0, 1, 0, 2},
         iorOK,
         iorOK,
         ioCommError},
        {"WriteHalfTimedOut",
         ModbusReadRec(1, 3, 10, 2),
         1,
         {3, 4, 0, 1, 0, 2},
         iorTimeOut,
         iorOK,
         ioTimeOut},
        {"ReadHalfTimedOut",
         ModbusReadRec(1, 4, 10, 2),
         1,
         {4, 4, 0, 1, 0, 0},
         iorOK,
         iorTimeOut,
         ioTimeOut},
        {"PortNotReady",
         ModbusReadRec(1, 1, 10, 2),
         1,
         {1, 1, 3},
         iorOK,
         iorNotReady,
         ioDriverError},
        {"HalfNotRun", ModbusReadRec(1, 2, 10, 2), 1, {2, 1, 3}, iorNone, iorOK, ioDriverError},
        {"ConnectionLost",
         ModbusReadRec(1, 3, 10, 2),
         1,
         {3, 4, 0, 1, 0, 2},
         iorOK,
         iorPortError,
         ioCommError},
        {"CoilException",
         ModbusReadRec(1, 1, 10, 2),
         1,
         {0x81, 1},
         iorOK,
         iorOK,
         ioIllegalFunction},
        {"InputException", ModbusReadRec(1, 2, 10, 2), 1, {0x82, 3}, iorOK, iorOK, ioIllegalValue},
        {"HoldingException",
         ModbusReadRec(1, 3, 10, 2),
         1,
         {0x83, 2},
         iorOK,
         iorOK,
         ioIllegalRegAddress},
        {"InputRegisterException",
         ModbusReadRec(1, 4, 10, 2),
         1,
         {0x84, 4},
         iorOK,
         iorOK,
         ioPLCError},
        {"DiagnosticsEchoIsNotDecoded",
         ModbusReadRec(1, 8, 0, 0),
         1,
         {8, 0, 0, 0, 0},
         iorOK,
         iorOK,
         ioCommError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TArrayOfDouble values;
        EXPECT_EQ(this->Decode(c.rec, {}, this->Answer(c.station, c.answerPdu), values,
                               c.writeResult, c.readResult),
                  c.result);
        EXPECT_TRUE(values.empty());
        // Function 8 has no area, so only read functions 1 to 4 have a range to check.
        if (c.rec.ReadFunction >= 1 && c.rec.ReadFunction <= 4) {
            const TCachedRange cached = this->drv.Cached(1, c.rec.ReadFunction, 10, 2);
            EXPECT_EQ(cached.LastError, c.result);
            // At least one rather than exactly one, because several cases mark the same range on
            // the shared driver.
            EXPECT_GE(cached.ReadFaults, 1u);
        }
    }
}

TYPED_TEST(ModbusDecode, ExceptionCodesToResults) {
    const struct {
        uint8_t code;
        TProtocolIOResult result;
    } cases[] = {
        {1, ioIllegalFunction},
        {2, ioIllegalRegAddress},
        {3, ioIllegalValue},
        {4, ioPLCError},
        {5, ioAcknowledge},
        {6, ioBusy},
        {7, ioNACK},
        {8, ioMemoryParityError},
        {10, ioGatewayUnavailable},
        {11, ioDeviceGatewayFailedToRespond},
        {0, ioCommError},
        {9, ioCommError},
        {12, ioCommError},
        {255, ioCommError},
    };
    for (const auto& c : cases) {
        TArrayOfDouble values;
        EXPECT_EQ(
            this->Decode(ModbusReadRec(1, 3, 10, 2), {}, this->Answer(1, {0x83, c.code}), values),
            c.result)
            << "exception code " << int(c.code);
        // The mapped result also becomes the LastError of the requested range in area 3.
        EXPECT_EQ(this->drv.Cached(1, 3, 10, 2).LastError, c.result);
    }
}

TYPED_TEST(ModbusDecode, FailedWritesMarkTheirImageAndExceptionsToWritesTouchNothing) {
    TArrayOfDouble values;
    // The write went out but the read half timed out, so register 7 in area 3 is marked with a
    // timeout. Its cached value stays at 0, which is what a range holds before any read.
    EXPECT_EQ(this->Decode(ModbusWriteRec(1, 6, 7, 1), {5}, this->Answer(1, {6, 0, 7, 0, 5}),
                           values, iorOK, iorTimeOut),
              ioTimeOut);
    EXPECT_EQ(this->drv.Cached(1, 3, 7, 1).LastError, ioTimeOut);
    EXPECT_EQ(this->drv.Cached(1, 3, 7, 1).Values, TArrayOfDouble{0});
    const uint32_t faults = this->drv.Cached(1, 3, 7, 1).ReadFaults;

    // Exceptions to writes of function 16 and function 5 still map to their results.
    EXPECT_EQ(this->Decode(ModbusWriteRec(1, 16, 3, 1), {5}, this->Answer(1, {0x90, 2}), values),
              ioIllegalRegAddress);
    EXPECT_EQ(this->Decode(ModbusWriteRec(1, 5, 3, 1), {1}, this->Answer(1, {0x85, 3}), values),
              ioIllegalValue);
    // Neither exception marks a range: register 7 keeps its timeout and fault count, and no coil
    // of area 1 records an error.
    EXPECT_EQ(this->drv.Cached(1, 3, 7, 1).LastError, ioTimeOut);
    EXPECT_EQ(this->drv.Cached(1, 3, 7, 1).ReadFaults, faults);
    EXPECT_EQ(this->drv.Cached(1, 1, 0, 20).LastError, ioNone);
}

TYPED_TEST(ModbusDecode, ExceptionStatusGoesToTheStationRecord) {
    TArrayOfDouble values;
    // Function 7 has no address or size, and its status byte goes to the station record rather
    // than to an area.
    EXPECT_EQ(this->Decode(ModbusReadRec(1, 7, 0, 0), {}, this->Answer(1, {7, 0x5A}), values),
              ioOk);
    TStationCache& plc = this->drv.Station(1);
    EXPECT_EQ(plc.ExceptionStatus, 0x5A);
    EXPECT_EQ(plc.ExceptionStatusResult, ioOk);
    EXPECT_GT(plc.ExceptionStatusTime, 0);
    const TDateTime stamp = plc.ExceptionStatusTime;

    // A failed status read keeps the previous status and its time stamp, and records only the new
    // result.
    EXPECT_EQ(this->Decode(ModbusReadRec(1, 7, 0, 0), {}, this->Answer(1, {7, 0x11}), values, iorOK,
                           iorTimeOut),
              ioTimeOut);
    EXPECT_EQ(plc.ExceptionStatus, 0x5A);
    EXPECT_EQ(plc.ExceptionStatusTime, stamp);
    EXPECT_EQ(plc.ExceptionStatusResult, ioTimeOut);
    this->ExpectUntouched();
}

TYPED_TEST(ModbusDecode, StationWithoutCacheDecodesButStoresNothing) {
    TArrayOfDouble values;
    // Station 9 has no registered area, so the value is still decoded but nothing is cached.
    EXPECT_EQ(this->Decode(ModbusReadRec(9, 3, 10, 1), {}, this->Answer(9, {3, 2, 0, 42}), values),
              ioOk);
    EXPECT_EQ(values, TArrayOfDouble{42});
    // Decoding does not create a station record for an unknown station.
    EXPECT_EQ(this->drv.Stations().Find(9), nullptr);
    EXPECT_EQ(this->Decode(ModbusReadRec(9, 3, 10, 1), {}, this->Answer(9, {0x83, 2}), values),
              ioIllegalRegAddress);
    this->ExpectUntouched();
}

TYPED_TEST(ModbusDecode, EmptyBuffersAreDriverErrors) {
    TIOPacket pkt;
    pkt.WriteIOResult = iorOK;
    pkt.ReadIOResult = iorOK;
    TArrayOfDouble values{1};
    // With no request and no answer, DecodePkg has no range to mark, so it clears the values and
    // touches no area.
    EXPECT_EQ(this->drv.DecodePkg(pkt, values), ioDriverError);
    EXPECT_TRUE(values.empty());
    this->ExpectUntouched();

    // An answer that never came marks the requested range.
    EXPECT_EQ(this->Decode(ModbusReadRec(1, 3, 10, 2), {}, TBytes(), values), ioDriverError);
    EXPECT_EQ(this->drv.Cached(1, 3, 10, 2).LastError, ioDriverError);
}

TEST(ModbusDecodeRTU, CheckSequenceWithOneByteWrongMarksTheRangeNotRead) {
    TRTU drv;
    drv.Area(1, 3).AddAddress(0, 20, 1, 1000);
    int32_t len = 0;
    TIOPacket pkt;
    pkt.BufferToWrite = RequestFrame(drv, ModbusReadRec(1, 3, 10, 2), {}, len);
    pkt.WriteIOResult = pkt.ReadIOResult = iorOK;
    uint32_t faults = 0;
    for (size_t wrong : {size_t(7), size_t(8)}) {
        // The frame is 1 + 6 + 2 = 9 bytes, so indexes 7 and 8 are the two check bytes; the XOR
        // flips one bit in each in turn.
        pkt.BufferToRead = RTUFrame(1, {3, 4, 0, 1, 0, 2});
        pkt.BufferToRead[wrong] ^= 0x40;
        TArrayOfDouble values;
        EXPECT_EQ(drv.DecodePkg(pkt, values), ioCommError);
        EXPECT_TRUE(values.empty());
        // No value is taken from a broken frame; the range is marked as not read.
        const TCachedRange cached = drv.Cached(1, 3, 10, 2);
        // The answer's 0x0001 and 0x0002 never reach the cache, which still holds the zeros it
        // started with.
        EXPECT_EQ(cached.Values, (TArrayOfDouble{0, 0}));
        EXPECT_EQ(cached.LastError, ioCommError);
        EXPECT_EQ(cached.ReadFaults, ++faults);
    }
    // A request whose own check sequence is broken is refused as well.
    pkt.BufferToRead = RTUFrame(1, {3, 4, 0, 1, 0, 2});
    // Flips a bit in the request's last byte, which is its check sequence; an intact answer is
    // then refused too.
    pkt.BufferToWrite.back() ^= 1;
    TArrayOfDouble values;
    EXPECT_EQ(drv.DecodePkg(pkt, values), ioCommError);
}

TEST(ModbusDecodeTCP, OnlyAnIntactHeaderOfTheRequestsTransactionIsAnAnswer) {
    TTCP drv;
    drv.Area(1, 3).AddAddress(0, 20, 1, 1000);
    int32_t len = 0;
    TIOPacket pkt;
    // pkt keeps this request for every case, so each answer is judged against transaction 1.
    pkt.BufferToWrite = RequestFrame(drv, ModbusReadRec(1, 3, 10, 1), {}, len); // transaction 1
    pkt.WriteIOResult = pkt.ReadIOResult = iorOK;
    const struct {
        const char* name;
        TBytes answer;
        TProtocolIOResult result;
    } cases[] = {
        {"OtherTransaction", {0x00, 0x02, 0, 0, 0, 5, 1, 3, 2, 0x01, 0x02}, ioCommError},
        {"OtherProtocol", {0x00, 0x01, 0x12, 0x34, 0, 5, 1, 3, 2, 0x01, 0x02}, ioCommError},
        {"LengthLongerThanTheFrame", {0x00, 0x01, 0, 0, 0, 7, 1, 3, 2, 0x01, 0x02}, ioCommError},
        {"LengthHighByte", {0x00, 0x01, 0, 0, 1, 5, 1, 3, 2, 0x01, 0x02}, ioCommError},
        {"Intact", {0x00, 0x01, 0, 0, 0, 5, 1, 3, 2, 0x01, 0x02}, ioOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pkt.BufferToRead = c.answer;
        TArrayOfDouble values;
        EXPECT_EQ(drv.DecodePkg(pkt, values), c.result);
        // The intact answer carries 0x0102, which is 258.
        EXPECT_EQ(values, c.result == ioOk ? TArrayOfDouble{258} : TArrayOfDouble{});
        EXPECT_EQ(drv.Cached(1, 3, 10, 1).LastError, c.result);
    }
}

TEST(ModbusFraming, VariantConstants) {
    TRTU rtu;
    TTCP tcp;
    // The RTU header is the station, the function and the byte count, followed by two check bytes.
    EXPECT_EQ(rtu.FLayout.HeadLen, 3);
    EXPECT_EQ(rtu.FLayout.FuncAt, 1);
    EXPECT_EQ(rtu.FLayout.CheckLen, 2);
    EXPECT_EQ(rtu.FDelayBetweenCmds, 5u);
    EXPECT_TRUE(rtu.AllowBroadcast());
    // The TCP header is the 6-byte prefix, the unit, the function and the byte count, so the
    // function sits at index 7 and no check bytes follow.
    EXPECT_EQ(tcp.FLayout.HeadLen, 9);
    EXPECT_EQ(tcp.FLayout.FuncAt, 7);
    EXPECT_EQ(tcp.FLayout.CheckLen, 0);
    EXPECT_EQ(tcp.FDelayBetweenCmds, 0u);
    EXPECT_FALSE(tcp.AllowBroadcast());
}

} // namespace
