// libFuzzer target: whole Modbus exchanges, framing included, of both drivers over an
// in-memory port. Each input chooses the framing, a read or write request, bytes
// already waiting on the line before the request goes out, and the bytes the
// "device" answers; the driver sends the request, reads the answer in its two parts
// (or drains one that is not its own) and decodes it into its cache. Whatever comes
// back: the exchange ends, success brings exactly the requested values, failure
// brings none, one request goes out and the port is free afterwards; a Modbus TCP
// answer is taken only with the request's transaction identifier, which is 1 for
// every input, so that an answer can match it, or not, as the input says.
#include "exception.h"
#include "fuzzmodbus.h"
#include "fuzzsupport.h"
#include "mainthread.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "testport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace {

// The in-memory port; what one input left readable is cleared before the next.
class TFuzzPort : public TTestPort {
public:
    TFuzzPort() {
        SetReadRetries(1);
        SetRecordWrites(false); // a growing record would look like a leak to the fuzzer
        SetActive(true);
    }
    using TTestPort::ClearAllBuffers;
};

// A driver on its own port, with registers, coils and inputs 0 ... 129 cached.
template <class TDriver> struct TOnPort : TFuzzModbusDriver<TDriver> {
    TOnPort() : TFuzzModbusDriver<TDriver>({{0, 130, 1000}}) { this->SetCommPort(&Port); }
    ~TOnPort() override { this->SetCommPort(nullptr); }
    TFuzzPort Port;
};

// The start of a Modbus TCP frame of transaction 1: transaction and protocol identifier.
const TBytes FirstTransaction = {0x00, 0x01, 0x00, 0x00};

bool Contains(const TBytes& Haystack, const TBytes& Needle) {
    return std::search(Haystack.begin(), Haystack.end(), Needle.begin(), Needle.end()) !=
           Haystack.end();
}

template <class TDriver> void Exchange(TOnPort<TDriver>& Drv, TFuzzInput& In) {
    TFuzzPort& port = Drv.Port;
    port.ClearAllBuffers();
    const int64_t sent = port.GetTXBytes();

    const uint8_t kind = In.Byte();
    TTagRec rec;
    rec.Station = (kind & 0x80) ? 247 : 1;
    rec.Address = In.Byte();
    rec.Size = 1 + In.Byte() % 125;
    static const int32_t functions[] = {1, 2, 3, 4, 5, 6, 15, 16};
    const int32_t func = functions[kind & 7];
    const bool write = func > 4;
    (write ? rec.WriteFunction : rec.ReadFunction) = func;
    if (func == 15)
        rec.Size = 1 + rec.Size % 64;
    if (func == 16)
        rec.Size = 1 + rec.Size % 100;

    // Stale bytes (a late answer to an earlier request, noise), then the answer.
    port.Feed(In.Take(In.Byte() % 8 == 0 ? In.Byte() % 16 : 0));
    const TBytes answer = In.Rest();
    port.QueueAnswer(answer);

    TArrayOfDouble values{42};
    const TArrayOfDouble toWrite(size_t(rec.Size), 1.0);
    int32_t answerLength = 0;
    TBytes request;
    Drv.EncodeRequest(rec, write ? toWrite : TArrayOfDouble(), answerLength, request);
    const size_t requestLength = request.size();
    Drv.RestartTransactions();
    TProtocolIOResult result;
    try {
        if (write)
            result = Drv.DoWrite(rec, toWrite, true);
        else
            result = Drv.DoRead(rec, values, true);
    } catch (const Exception&) {
        abort(); // every request here can be framed
    }
    if (!write) {
        if (result == ioOk)
            FuzzCheck(values.size() == size_t(rec.Size));
        else
            FuzzCheck(values.empty());
    }
    // An answer without the request's transaction identifier is never taken.
    if (result == ioOk && std::is_same_v<TDriver, TModBusTCPDriver>)
        FuzzCheck(Contains(answer, FirstTransaction));
    FuzzCheck(!port.GetLocked());
    FuzzCheck(port.GetTXBytes() - sent == int64_t(requestLength)); // one request, never more
    // The port's error events wait for the main thread, which is this one.
    MainThreadQueue().ProcessMessages();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static TOnPort<TModBusRTUDriver> rtu;
    static TOnPort<TModBusTCPDriver> tcp;
    TFuzzInput in(Data, Size);
    if (in.Byte() & 1)
        Exchange(tcp, in);
    else
        Exchange(rtu, in);
    return 0;
}
