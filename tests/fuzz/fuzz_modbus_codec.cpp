// libFuzzer target: the Modbus codec on its own (modbuscodec.h), in both frame
// layouts (RTU and Modbus TCP). The first byte chooses the layout and the path:
//  - a request encoded from fuzzed fields (every read and write function), answered
//    as a device would (the values of a read, the echo of a write, or an exception):
//    the answer has the length the encoder announced, and decoding it gives back the
//    requested range and exactly its values, or the device's reason;
//  - a request and an answer taken raw, each in storage of exactly its size (so the
//    address sanitizer sees any read past a span): whatever they are, a result that
//    carries values carries exactly the range's count, values come only with
//    success, and a sound read answer is exactly the requested count.
#include "exception.h"
#include "fuzzsupport.h"
#include "modbuscodec.h"
#include "modbuscrc.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace {

constexpr TModbusFrameLayout kRtu{.HeadLen = 3, .FuncAt = 1, .CheckLen = 2};
constexpr TModbusFrameLayout kTcp{.HeadLen = 9, .FuncAt = 7, .CheckLen = 0};

// A frame around Pdu as the device would send it for Request: the request's header
// and station byte, then the data unit and the check sequence (RTU) or the length
// field set (TCP).
TBytes Answer(const TModbusFrameLayout& Layout, const TBytes& Request, const TBytes& Pdu) {
    TBytes frame(Request.begin(), Request.begin() + Layout.FuncAt);
    frame.insert(frame.end(), Pdu.begin(), Pdu.end());
    frame.resize(frame.size() + static_cast<size_t>(Layout.CheckLen));
    if (Layout.CheckLen > 0) {
        StoreCRC(frame);
    } else {
        frame[4] = static_cast<uint8_t>((frame.size() - 6) >> 8);
        frame[5] = static_cast<uint8_t>((frame.size() - 6) & 0xFF);
    }
    return frame;
}

// What a register write sends for Value: its low 16 bits, truncated towards zero.
double RegisterOf(double Value) {
    double low = std::fmod(std::trunc(Value), 65536.0);
    return low < 0 ? low + 65536.0 : low;
}

// A finite value with a fraction now and then, negative ones included.
double ValueFrom(TFuzzInput& In) {
    const double whole = In.Int(3) - 0x400000;
    return whole / static_cast<double>(1 << (In.Byte() % 4));
}

void EncodedRoundTrip(const TModbusFrameLayout& Layout, uint8_t Mode, TFuzzInput& In) {
    static const int32_t functions[] = {1, 2, 3, 4, 5, 6, 15, 16};
    const int32_t func = functions[(Mode >> 1) & 7];
    const bool write = func > mfReadInputRegisters;
    const bool exception = ((Mode >> 4) & 3) == 3;
    TTagRec rec;
    rec.Station = In.Int(2);
    rec.Address = In.Int(3);
    (write ? rec.WriteFunction : rec.ReadFunction) = func;
    const uint32_t word = static_cast<uint32_t>(In.Int(2));
    switch (func) {
    case mfWriteMultipleCoils:
        rec.Size = 1 + int32_t(word % 1968); // at most 246 data bytes in a frame
        break;
    case mfWriteMultipleRegisters:
        rec.Size = 1 + int32_t(word % 123);
        break;
    default:
        rec.Size = 1 + int32_t(word % (ReadsBits(func) ? 2000 : 125));
        break;
    }
    TArrayOfDouble toWrite;
    if (write)
        for (int32_t i = 0;
             i < (func == mfWriteSingleCoil || func == mfWriteSingleRegister ? 1 : rec.Size); i++)
            toWrite.push_back(ValueFrom(In));

    TBytes request;
    const int32_t answerLen = EncodeRequestFrame(rec, toWrite, Layout, request);
    const size_t st = Layout.StationAt();
    FuzzCheck(request.size() >= st + 6);
    FuzzCheck(request[st] == (rec.Station & 0xFF) && request[st + 1] == func);

    // The device's answer: an exception, the echo of a write, or the values read.
    TBytes pdu;
    TBytes data;
    const uint8_t code = In.Byte();
    if (exception) {
        pdu = {static_cast<uint8_t>(func | kModbusExceptionBit), code};
    } else if (write) {
        pdu.assign(request.begin() + st + 1, request.begin() + st + 6);
    } else {
        const size_t bytes = ReadsBits(func) ? (size_t(rec.Size) + 7) / 8 : 2 * size_t(rec.Size);
        data = In.Take(bytes);
        data.resize(bytes, 0);
        pdu = {static_cast<uint8_t>(func), static_cast<uint8_t>(bytes)};
        pdu.insert(pdu.end(), data.begin(), data.end());
    }
    const TBytes answer = Answer(Layout, request, pdu);
    if (!exception)
        FuzzCheck(int64_t(answer.size()) == answerLen);
    FuzzCheck(SameStationAndFunction(request, answer, Layout));

    TArrayOfDouble values{42};
    const TDecodedAnswer d = DecodeAnswer(request, answer, Layout, ioOk, true, values);
    FuzzCheck(d.Station == (rec.Station & 0xFF));
    if (exception) {
        FuzzCheck(d.Result == ExceptionCodeToResult(code) && d.Result != ioOk);
        FuzzCheck(values.empty());
        FuzzCheck(write ? d.Store == TAnswerStore::Nothing
                        : d.Store == TAnswerStore::Fault && d.Table == func);
        return;
    }
    FuzzCheck(d.Result == ioOk && d.Store == TAnswerStore::Values);
    FuzzCheck(values.size() == d.Count);
    const uint32_t first =
        uint32_t(write && func >= mfWriteMultipleCoils ? int64_t(rec.Address) + rec.Offset
                                                       : rec.Address) &
        0xFFFF;
    FuzzCheck(d.Address == first);
    switch (func) {
    case mfWriteSingleCoil:
        FuzzCheck(d.Table == mfReadCoils && d.Count == 1);
        FuzzCheck(values[0] == (toWrite[0] != 0 ? 1.0 : 0.0));
        break;
    case mfWriteSingleRegister:
        FuzzCheck(d.Table == mfReadHoldingRegisters && d.Count == 1);
        FuzzCheck(values[0] == RegisterOf(toWrite[0]));
        break;
    case mfWriteMultipleCoils:
        FuzzCheck(d.Table == mfReadCoils && d.Count == uint32_t(rec.Size));
        for (size_t i = 0; i < values.size(); i++)
            FuzzCheck(values[i] == (toWrite[i] != 0 ? 1.0 : 0.0));
        break;
    case mfWriteMultipleRegisters:
        FuzzCheck(d.Table == mfReadHoldingRegisters && d.Count == uint32_t(rec.Size));
        for (size_t i = 0; i < values.size(); i++)
            FuzzCheck(values[i] == RegisterOf(toWrite[i]));
        break;
    default: // the reads: exactly the requested count, each unit as the answer has it
        FuzzCheck(d.Table == func && d.Count == uint32_t(rec.Size));
        for (size_t i = 0; i < values.size(); i++) {
            const double unit = ReadsBits(func) ? double((data[i / 8] >> (i % 8)) & 1)
                                                : double(data[2 * i] << 8 | data[2 * i + 1]);
            FuzzCheck(values[i] == unit);
        }
        break;
    }
}

// Bytes in storage of exactly their size.
std::unique_ptr<uint8_t[]> Exact(const TBytes& Bytes) {
    auto copy = std::make_unique<uint8_t[]>(Bytes.size());
    std::copy(Bytes.begin(), Bytes.end(), copy.get());
    return copy;
}

void RawAnswer(const TModbusFrameLayout& Layout, uint8_t Mode, TFuzzInput& In) {
    static const TProtocolIOResult transports[] = {ioOk,        ioOk,          ioOk, ioTimeOut,
                                                   ioCommError, ioDriverError, ioOk, ioOk};
    const TProtocolIOResult transport = transports[(Mode >> 1) & 7];
    const bool intact = (Mode & 0x10) == 0;
    const TBytes requestBytes = In.Take(In.Byte() % 32);
    const TBytes answerBytes = In.Rest();
    const auto requestStore = Exact(requestBytes);
    const auto answerStore = Exact(answerBytes);
    const std::span<const uint8_t> request(requestStore.get(), requestBytes.size());
    const std::span<const uint8_t> answer(answerStore.get(), answerBytes.size());

    TArrayOfDouble values{42};
    const TDecodedAnswer d = DecodeAnswer(request, answer, Layout, transport, intact, values);
    if (d.Result != ioOk)
        FuzzCheck(values.empty() && d.Store != TAnswerStore::Values);
    if (d.Store == TAnswerStore::Values)
        FuzzCheck(d.Result == ioOk && values.size() == d.Count && ReadsTable(d.Table));
    if (d.Store == TAnswerStore::Fault)
        FuzzCheck(d.Result != ioOk && ReadsTable(d.Table));
    // A sound read answer is exactly the range the request asks for.
    const size_t st = Layout.StationAt();
    if (d.Result == ioOk && ReadsTable(ByteAt(answer, st + 1))) {
        FuzzCheck(ByteAt(answer, st + 1) == ByteAt(request, st + 1));
        FuzzCheck(d.Count == WordAt(request, st + 4) && values.size() == d.Count);
        FuzzCheck(d.Address == WordAt(request, st + 2));
    }
    // Nothing decodes without a transport that went through and a sound frame.
    if (transport != ioOk || !intact)
        FuzzCheck(d.Result != ioOk);

    TRequestRange range;
    if (ReadRequestRange(request, Layout, range))
        FuzzCheck(range.Station == request[st] && range.Count == WordAt(request, st + 4));
    SameStationAndFunction(request, answer, Layout);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput in(Data, Size);
    const uint8_t mode = in.Byte();
    const TModbusFrameLayout& layout = (mode & 1) ? kTcp : kRtu;
    try {
        if (mode & 0x80)
            RawAnswer(layout, mode, in);
        else
            EncodedRoundTrip(layout, mode, in);
    } catch (const Exception&) {
        abort(); // every request built here can be framed
    }
    return 0;
}
