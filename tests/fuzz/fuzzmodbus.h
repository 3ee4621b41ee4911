// TFuzzModbusDriver: a Modbus driver (RTU or TCP framing) for the Modbus fuzz targets,
// with the station caches of stations 1 and 247 set up once (the given ranges in
// every memory area) and the framing steps reachable. Its threads never start: the
// target calls the framing and the exchange on its own (single) thread.
#pragma once

#include "modbusdriver.h"
#include "modbustcp.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

template <class TDriver> class TFuzzModbusDriver : public TDriver {
public:
    // Each range: first address, count, scan time (ms).
    explicit TFuzzModbusDriver(std::initializer_list<std::array<uint32_t, 3>> Ranges)
        : TDriver(nullptr) {
        for (int32_t station : {1, 247}) {
            TStationCache& plc = this->Stations().Add(station);
            for (TPLCMemoryManager* area : {plc.Coils.get(), plc.DiscreteInputs.get(),
                                            plc.HoldingRegisters.get(), plc.InputRegisters.get()})
                for (const auto& range : Ranges)
                    area->AddAddress(range[0], range[1], 1, range[2]);
        }
    }
    ~TFuzzModbusDriver() override { this->ShutdownDriver(); }

    using TDriver::DoRead;
    using TDriver::DoWrite;
    int32_t FirstLen() const { return this->FLayout.HeadLen; }
    // Modbus TCP: the next request carries transaction identifier 1, whatever came
    // before, so an input gives the same frames on every run.
    void RestartTransactions() {
        if constexpr (std::is_base_of_v<TModBusTCPDriver, TDriver>)
            this->RestartTransactionIDs(0);
    }
};
