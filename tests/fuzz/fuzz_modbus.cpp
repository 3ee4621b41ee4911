// libFuzzer target: the framing of both Modbus drivers on arbitrary answers to
// arbitrary requests. Each input chooses the framing, the outcome of the two transfer
// halves and a request (built by EncodeRequest from fuzzed tag fields, or taken raw), and
// the rest is the answer. RemainingBytes sees the first bytes of the answer as the
// driver core would, DecodePkg the whole exchange, with station caches in place so
// that values and faults are stored as well.
#include "exception.h"
#include "fuzzmodbus.h"
#include "fuzzsupport.h"
#include "modbusserial.h"
#include "modbustcp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using TRtu = TFuzzModbusDriver<TModBusRTUDriver>;
using TTcp = TFuzzModbusDriver<TModBusTCPDriver>;

TIOResult IOResult(uint8_t Bits) {
    static const TIOResult results[] = {iorOK,      iorOK,       iorOK,   iorOK,
                                        iorTimeOut, iorNotReady, iorNone, iorPortError};
    return results[Bits & 7];
}

template <class TDriver>
void Exchange(TFuzzModbusDriver<TDriver>& Drv, TFuzzInput& In, uint8_t Mode) {
    TIOPacket pkt;
    pkt.WriteIOResult = IOResult(Mode >> 1);
    pkt.ReadIOResult = IOResult(Mode >> 4);
    if (Mode & 0x80) {
        // A request as the framing builds it from tag fields.
        TTagRec rec;
        rec.Station = In.Int(2);
        rec.Address = In.Int(3);
        rec.Size = In.Int(2) - 64;
        rec.Offset = In.Int(1) - 8;
        const uint8_t func = In.Byte();
        const bool write = func & 0x80;
        (write ? rec.WriteFunction : rec.ReadFunction) = func & 0x1F;
        TArrayOfDouble toWrite;
        if (write) {
            const uint8_t count = In.Byte();
            for (uint8_t i = 0; i < count; i++) {
                const int32_t raw = In.Int(3);
                double v = raw - 0x400000;
                if ((raw & 0xFF) == 0xFF)
                    v = std::nan("");
                toWrite.push_back(v);
            }
            if (toWrite.empty())
                toWrite.push_back(1);
        }
        int32_t len = 0;
        Drv.RestartTransactions();
        try {
            Drv.EncodeRequest(rec, toWrite, len, pkt.BufferToWrite);
        } catch (const Exception&) {
            return; // a write that cannot be framed is refused with an error
        }
        if (pkt.BufferToWrite.empty() && len != 0)
            abort();
    } else {
        pkt.BufferToWrite = In.Take(In.Byte());
    }
    pkt.BufferToRead = In.Rest();

    // The core asks with the first bytes of the answer, as many as were read first.
    const int32_t first = Drv.FirstLen();
    TBytes head(pkt.BufferToRead);
    head.resize(std::min<size_t>(head.size(), static_cast<size_t>(first)));
    const int32_t rest = Drv.RemainingBytes(head);
    if (rest > 257)
        abort(); // no Modbus answer has more left than that
    Drv.RemainingBytes(pkt.BufferToRead);

    TArrayOfDouble values{42};
    const TProtocolIOResult result = Drv.DecodePkg(pkt, values);
    if (result != ioOk && !values.empty())
        abort(); // values only come with success
    if (values.size() > 65535)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    // Blocks near both ends of the tables and one apart.
    static TRtu rtu{{0, 150, 1000}, {1000, 3, 100}, {65530, 6, 10}};
    static TTcp tcp{{0, 150, 1000}, {1000, 3, 100}, {65530, 6, 10}};
    TFuzzInput in(Data, Size);
    const uint8_t mode = in.Byte();
    if (mode & 1)
        Exchange(tcp, in, mode);
    else
        Exchange(rtu, in, mode);
    return 0;
}
