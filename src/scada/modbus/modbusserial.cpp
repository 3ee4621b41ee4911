/*
 * Modbus RTU framing on top of the shared driver: each encoded request gets a CRC appended, and an
 * answer's length is worked out from its first three bytes.
 */
#include "modbusserial.h"

#include "modbuscodes.h"
#include "modbuscrc.h"

TModBusRTUDriver::TModBusRTUDriver(TComponent* AOwner) : TModBusDriver(AOwner) {
    FLayout = {.HeadLen = 3, .FuncAt = 1, .CheckLen = 2};
}

TModBusRTUDriver::~TModBusRTUDriver() {
    // Shut down here because, once the base destructor runs, virtual calls no longer reach this
    // class's overrides.
    ShutdownDriver();
}

void TModBusRTUDriver::EncodeRequest(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                                     int32_t& ResultLen, TBytes& Frame) {
    EncodeFrame(TagObj, ToWrite, ResultLen, Frame);
    if (!Frame.empty())
        StoreCRC(Frame);
}

int32_t TModBusRTUDriver::RemainingBytes(const TBytes& Buffer) {
    if (Buffer.size() <= 2)
        return 255;
    const uint8_t func = Buffer[1];
    if (func & kModbusExceptionBit)
        return 2; // exception code already read; the CRC follows
    switch (func) {
    case mfReadCoils:
    case mfReadDiscreteInputs:
    case mfReadHoldingRegisters:
    case mfReadInputRegisters:
        // E.g. for ten registers the byte count is 20, so 22 bytes remain after the three already
        // read.
        return Buffer[2] + 2; // byte count, then the data and the CRC
    case mfWriteSingleCoil:
    case mfWriteSingleRegister:
    case mfWriteMultipleCoils:
    case mfWriteMultipleRegisters:
        // A write answer is 8 bytes: station, function, two 2-byte fields and the CRC; 3 are
        // already read.
        return 5; // rest of the echo and the CRC
    case mfReadExceptionStatus:
        return 2;
    default:
        return 255;
    }
}
