// The Modbus codec: the data unit of every request the driver sends (one small
// function per function code) and the check of an answer against its request,
// decoded into a plain result: the values, the device's exception, or the fault.
// Pure functions on byte spans and plain records: no driver state and no station
// cache is touched here; the driver stores what a decoded answer says. The bytes
// around the data unit (RTU's station and CRC, Modbus TCP's header) are the
// framings' (modbusserial.h, modbustcp.h); TModbusFrameLayout tells where they are.
//
// Threads: no state; any thread.
#pragma once

#include "commtypes.h"
#include "modbuscodes.h"
#include "protocoltypes.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Write requests that cannot be framed (tests compare the texts): fewer values than
// the request's size, a quantity whose byte count does not fit the one-byte field, a
// register value that is not a finite number. A size below one: SSizeAtLeastOne
// (plcmemorymanager.h).
inline constexpr const char* SModbusNotEnoughValues =
    "There are fewer values to write than the size of the request!";
inline constexpr const char* SModbusTooManyValues = "Too many values to write in one request!";
inline constexpr const char* SModbusValueNotANumber = "The value to write is not a number!";

// Where a framing puts the data unit in a frame.
struct TModbusFrameLayout {
    // Answer bytes read first: enough to tell how many follow (RTU 3, TCP 9).
    int32_t HeadLen = 0;
    // Index of the function code; the station (unit) byte stands before it (RTU 1,
    // TCP 7). The bytes before the station byte are the framing's header.
    int32_t FuncAt = 0;
    // Check sequence bytes at the end of a frame (RTU 2, TCP 0).
    int32_t CheckLen = 0;

    size_t StationAt() const { return static_cast<size_t>(FuncAt - 1); }
};

// Addresses of every Modbus table.
constexpr int64_t kModbusTableSize = 65536;
// Units one read may ask for.
constexpr int32_t kModbusBitsPerRead = 2000;
constexpr int32_t kModbusRegistersPerRead = 125;

// Count addresses from First lie in a Modbus table: a request for them can be framed
// without cutting an address down to 16 bits (70000 would become 4464).
constexpr bool FitsTable(int64_t First, int64_t Count) {
    return First >= 0 && Count >= 0 && First + Count <= kModbusTableSize;
}
// The addresses a request touches lie in a Modbus table. A write of several units
// starts at Address + Offset; a single coil or register is written at Address.
inline bool RequestFitsTable(const TTagRec& Rec, bool Write) {
    if (!Write)
        return FitsTable(Rec.Address, Rec.Size);
    if (Rec.WriteFunction == mfWriteSingleCoil || Rec.WriteFunction == mfWriteSingleRegister)
        return FitsTable(Rec.Address, 1);
    return FitsTable(int64_t(Rec.Address) + Rec.Offset, Rec.Size);
}

// A byte of Buf, 0 past its end; a 16-bit word (high byte first) likewise.
inline uint8_t ByteAt(std::span<const uint8_t> Buf, size_t Index) {
    return Index < Buf.size() ? Buf[Index] : 0;
}
inline uint32_t WordAt(std::span<const uint8_t> Buf, size_t Index) {
    return static_cast<uint32_t>(ByteAt(Buf, Index)) * 256 + ByteAt(Buf, Index + 1);
}

// ---- Requests ----------------------------------------------------------------------
// Each appends one data unit (function code first) to Out and returns the length of
// its answer's data unit. Addresses and counts keep their low 16 bits. A write that
// cannot be framed fails with an Exception before anything is appended: a value that
// is not a number for a register, a write of several units of no unit or of more
// than 255 data bytes, fewer registers given than written.

int32_t EncodeReadCoils(uint32_t Address, int64_t Count, TBytes& Out);
int32_t EncodeReadDiscreteInputs(uint32_t Address, int64_t Count, TBytes& Out);
int32_t EncodeReadHoldingRegisters(uint32_t Address, int64_t Count, TBytes& Out);
int32_t EncodeReadInputRegisters(uint32_t Address, int64_t Count, TBytes& Out);
// No data; the answer holds the status byte.
int32_t EncodeReadExceptionStatus(TBytes& Out);
// Sub-function 0 (return the query data) with data 0: a line check.
int32_t EncodeDiagnostics(TBytes& Out);
// On for every value that is not zero, a value that is not a number included.
int32_t EncodeWriteSingleCoil(uint32_t Address, double Value, TBytes& Out);
// The low 16 bits of the value truncated towards zero.
int32_t EncodeWriteSingleRegister(uint32_t Address, double Value, TBytes& Out);
// Size coils: those given (at most Size), packed least significant bit first; the
// byte count covers Size, its coils beyond the values given are written off.
int32_t EncodeWriteMultipleCoils(uint32_t Address, int64_t Size, std::span<const double> Values,
                                 TBytes& Out);
// Size registers, each of them given.
int32_t EncodeWriteMultipleRegisters(uint32_t Address, int64_t Size, std::span<const double> Values,
                                     TBytes& Out);

// The data unit of Rec's request: its read (ToWrite empty) or its write of ToWrite.
// Returns 0 and appends nothing for a function the driver does not send that way.
int32_t EncodeRequestUnit(const TTagRec& Rec, std::span<const double> ToWrite, TBytes& Out);
// The request frame into Frame (its storage reused): Layout's header bytes (zero), the
// station byte, the data unit and the check bytes (zero), for the framing to fill
// in; Frame is left empty when there is no data unit. Returns the expected length
// of the answer frame (0 when there is no request).
int32_t EncodeRequestFrame(const TTagRec& Rec, std::span<const double> ToWrite,
                           const TModbusFrameLayout& Layout, TBytes& Frame);

// ---- Answers -------------------------------------------------------------------------

// What a decoded answer asks the station caches to keep.
enum class TAnswerStore : uint8_t {
    Nothing,        // no range it belongs to
    Values,         // the decoded values at Count addresses from Address of Table
    Fault,          // Result on Count addresses from Address of Table
    ExceptionStatus // the station's exception status: Status when Result is ioOk
};

// An answer decoded against its request.
struct TDecodedAnswer {
    TProtocolIOResult Result = ioDriverError;
    TAnswerStore Store = TAnswerStore::Nothing;
    uint8_t Station = 0; // the request's station (unit)
    uint8_t Table = 0;   // the read function (1 ... 4) of the table it belongs to
    uint32_t Address = 0;
    uint32_t Count = 0;
    uint8_t Status = 0; // the exception status byte (function 7)
};

// Checks Answer against Request, both whole frames as Layout describes them, and
// decodes it. Transport: how the transfer went (ioOk: both halves went through);
// Intact: the framing found the answer sound as a frame (looked at only when
// Transport is ioOk). Values receives the units of a sound read answer (exactly the
// requested count) or of what a write wrote, and is empty otherwise; its storage
// is reused. An answer from another station, a broken frame and a read answer that
// does not carry exactly the requested count are faults of the requested range; an
// exception answer gives the device's reason. Nothing outside the two spans is read.
TDecodedAnswer DecodeAnswer(std::span<const uint8_t> Request, std::span<const uint8_t> Answer,
                            const TModbusFrameLayout& Layout, TProtocolIOResult Transport,
                            bool Intact, TArrayOfDouble& Values);

// The device exception code of an exception answer as a result.
TProtocolIOResult ExceptionCodeToResult(uint8_t Code);

// The station (unit) byte and the function code of Answer are Request's (an exception
// answer carries the request's code with kModbusExceptionBit set, for every function).
bool SameStationAndFunction(std::span<const uint8_t> Request, std::span<const uint8_t> Answer,
                            const TModbusFrameLayout& Layout);

// The range a table request names: station, function code, first address and count.
struct TRequestRange {
    uint8_t Station = 0;
    uint8_t Function = 0;
    uint32_t Address = 0;
    uint32_t Count = 0;
};
// False when Request is too short to name one.
bool ReadRequestRange(std::span<const uint8_t> Request, const TModbusFrameLayout& Layout,
                      TRequestRange& Range);
