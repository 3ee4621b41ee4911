// Modbus RTU on a serial line: station byte, protocol data unit, CRC-16 (low byte
// first). Writes to station 0 are broadcasts, sent without waiting for an answer.
#pragma once

#include "modbusdriver.h"

class TModBusRTUDriver : public TModBusDriver {
public:
    explicit TModBusRTUDriver(TComponent* AOwner);
    ~TModBusRTUDriver() override;

    bool AllowBroadcast() override { return true; }
    void EncodeRequest(const TTagRec& TagObj, const TArrayOfDouble& ToWrite, int32_t& ResultLen,
                       TBytes& Frame) override;
    // From the station, function code and third byte of an answer.
    int32_t RemainingBytes(const TBytes& Buffer) override;
};
