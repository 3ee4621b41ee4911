// The Modbus function codes and exception codes this driver speaks, by name. An
// exception answer carries the request's function code with kModbusExceptionBit set,
// followed by one exception code. Constants only; any thread.
#pragma once

#include <cstdint>

// Function codes of the requests the driver frames and the answers it decodes.
enum TModbusFunction : uint8_t {
    mfReadCoils = 1,
    mfReadDiscreteInputs = 2,
    mfReadHoldingRegisters = 3,
    mfReadInputRegisters = 4,
    mfWriteSingleCoil = 5,
    mfWriteSingleRegister = 6,
    mfReadExceptionStatus = 7,
    mfDiagnostics = 8,
    mfWriteMultipleCoils = 15,
    mfWriteMultipleRegisters = 16,
};

// Set in the function code of an answer that refuses the request.
constexpr uint8_t kModbusExceptionBit = 0x80;
// The function code without kModbusExceptionBit.
constexpr uint8_t kModbusFunctionMask = 0x7F;

// The reason an exception answer gives.
enum TModbusException : uint8_t {
    meIllegalFunction = 1,
    meIllegalDataAddress = 2,
    meIllegalDataValue = 3,
    meServerDeviceFailure = 4,
    meAcknowledge = 5,
    meServerDeviceBusy = 6,
    meNegativeAcknowledge = 7,
    meMemoryParityError = 8,
    meGatewayPathUnavailable = 10,
    meGatewayTargetFailedToRespond = 11,
};

// A coil's value in a write-single-coil request: on, or off.
constexpr uint16_t kModbusCoilOn = 0xFF00;
constexpr uint16_t kModbusCoilOff = 0x0000;

// Whether Function reads bits (coils or discrete inputs) rather than registers.
constexpr bool ReadsBits(int32_t Function) {
    return Function == mfReadCoils || Function == mfReadDiscreteInputs;
}

// Whether Function is one of the four table reads (1 to 4).
constexpr bool ReadsTable(int32_t Function) {
    return Function >= mfReadCoils && Function <= mfReadInputRegisters;
}
