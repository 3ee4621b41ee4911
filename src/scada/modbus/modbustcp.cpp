#include "modbustcp.h"

TModBusTCPDriver::TModBusTCPDriver(TComponent* AOwner) : TModBusDriver(AOwner) {
    PFirstRequestLen = 9;
    PFuncByteOffset = 7;
    PCRCLen = 0;
    PInternalDelayBetweenCmds = 0;
}

TModBusTCPDriver::~TModBusTCPDriver() {
    ShutdownDriver();
}

BYTES TModBusTCPDriver::EncodePkg(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                                  int32_t& ResultLen) {
    // Transaction and protocol identifiers stay 0; the length counts the unit
    // identifier and the data unit.
    BYTES frame = EncodeFrame(TagObj, ToWrite, ResultLen);
    if (!frame.empty()) {
        const size_t length = frame.size() - 6;
        frame[4] = static_cast<uint8_t>((length >> 8) & 0xFF);
        frame[5] = static_cast<uint8_t>(length & 0xFF);
    }
    return frame;
}

int32_t TModBusTCPDriver::RemainingBytes(const BYTES& Buffer) {
    // Without the length field nothing more can be expected.
    if (Buffer.size() < 6)
        return 0;
    return static_cast<int32_t>(Buffer[5]) - 3;
}

TProtocolIOResult TModBusTCPDriver::DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) {
    return DecodeAnswer(Pkg, Values, false);
}
