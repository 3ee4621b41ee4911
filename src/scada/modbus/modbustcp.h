// Modbus TCP on a network connection (also used in UDP mode): a seven-byte header
// (transaction and protocol identifiers, length, unit identifier) before the protocol
// data unit, and no check sequence.
#pragma once

#include "modbusdriver.h"

class TModBusTCPDriver : public TModBusDriver {
public:
    explicit TModBusTCPDriver(TComponent* AOwner);
    ~TModBusTCPDriver() override;

    BYTES EncodePkg(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                    int32_t& ResultLen) override;
    TProtocolIOResult DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) override;
    // From the first nine bytes of an answer: its length field less the three bytes
    // after it already read.
    int32_t RemainingBytes(const BYTES& Buffer) override;
};
