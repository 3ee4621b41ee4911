// A Modbus driver (RTU or TCP framing) opened up for tests: station caches can be set
// up directly, and the device transfers, the cache reads and the decoder are reachable
// without the driver's threads. The threads start only when a tag registers or a
// request is queued, so tests that use these helpers alone run single-threaded; once
// they run, look at the caches only inside Locked().
//
//   TModBusTestDriver<TModBusRTUDriver> drv;
//   drv.Area(1, 3).AddAddress(0, 20, 1, 1000);     // holding registers 0..19 of station 1
//   drv.DoRead(rec, values, true);                  // one exchange through the port
//   drv.Cached(1, 3, 10, 2)                         // what the cache now holds
#pragma once

#include "modbusdriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

// What the cache serves for a range.
struct TCachedRange {
    TArrayOfDouble Values;
    TProtocolIOResult LastError = ioNone;
    TDateTime TimeStamp = 0;
    uint32_t ReadFaults = 0; // sum over the blocks of the range
};

template <class TDriver> class TModBusTestDriver : public TDriver {
public:
    explicit TModBusTestDriver(TComponent* AOwner = nullptr) : TDriver(AOwner) {}
    ~TModBusTestDriver() override { this->ShutdownDriver(); }

    // How long the driver's threads wait for a link before looking again by themselves.
    std::atomic<int32_t> LinkWait{1000};
    int32_t NoLinkWaitMs() const override { return LinkWait.load(); }

    using TDriver::DoGetValue;
    using TDriver::DoRead;
    using TDriver::DoWrite;
    using TDriver::FDelayBetweenCmds;
    using TDriver::FLayout;
    using TDriver::Stations;

    // Runs F inside the driver's pause-and-lock section, as configuration does; use it
    // to look at the caches while the driver's threads run.
    template <class F> auto Locked(F&& Fn) {
        typename TDriver::TPauseSection section(*this);
        return Fn();
    }

    // The station's cache, created (as a tag registration would) when missing.
    TStationCache& Station(int32_t Station) {
        if (TStationCache* plc = this->Stations().Find(Station))
            return *plc;
        return this->Stations().Add(Station);
    }
    // The memory area of a read function (1 ... 4) of a station.
    TPLCMemoryManager& Area(int32_t Station, int32_t Func) {
        TPLCMemoryManager* area = TModbusStations::AreaOf(this->Station(Station), Func);
        EXPECT_NE(area, nullptr) << "function " << Func;
        return *area;
    }
    TCachedRange Cached(int32_t Station, int32_t Func, uint32_t Address, uint32_t Count) {
        TCachedRange r;
        r.Values.assign(Count, -1.0);
        TPLCMemoryManager& area = Area(Station, Func);
        area.GetValues(Address, Count, 1, r.Values, r.LastError, r.TimeStamp);
        for (const TRegisterRange* block : area.GetBlocks())
            if (block->GetAddressEnd() >= int64_t(Address) &&
                block->GetAddressStart() < int64_t(Address) + Count)
                r.ReadFaults += block->GetReadFaults();
        return r;
    }
};

// A read request record of a tag.
inline TTagRec ModbusReadRec(int32_t Station, int32_t Func, int32_t Address, int32_t Size) {
    TTagRec r;
    r.Station = Station;
    r.ReadFunction = Func;
    r.Address = Address;
    r.Size = Size;
    return r;
}

// A write request record of a tag.
inline TTagRec ModbusWriteRec(int32_t Station, int32_t Func, int32_t Address, int32_t Size,
                              int32_t Offset = 0) {
    TTagRec r;
    r.Station = Station;
    r.WriteFunction = Func;
    r.Address = Address;
    r.Size = Size;
    r.Offset = Offset;
    return r;
}

// The request frame Driver sends for Rec (its read, or its write of ToWrite); Len
// receives the expected answer length.
inline TBytes RequestFrame(TModBusDriver& Driver, const TTagRec& Rec, const TArrayOfDouble& ToWrite,
                           int32_t& Len) {
    TBytes frame;
    Driver.EncodeRequest(Rec, ToWrite, Len, frame);
    return frame;
}
