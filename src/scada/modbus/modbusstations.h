// The station caches of the Modbus driver: one TStationCache per station its tags use,
// with a memory area per table (coils, discrete inputs, holding and input registers)
// that groups the reserved addresses into blocks, and the last read-exception-status
// answer. Here tags reserve and give back their addresses (the regrouping of an area
// waits for the end of a registration batch), the hole sizes the blocks are grouped
// with are set, what a decoded answer says is stored, and cached values are served.
//
// Threads: the driver's locks guard it. Registrations and hole sizes change inside
// the driver's pause-and-lock section (main thread); results are stored by the one
// exchange at a time (write lock) under the read lock; the update thread serves
// values under the read lock. The list of stations changes only under the write
// lock, so an exchange may look a station up while it has given up the read lock.
#pragma once

#include "modbuscodec.h"
#include "plcmemorymanager.h"
#include "protocoltypes.h"

#include <cstdint>
#include <memory>
#include <vector>

// The cache of one station.
struct TStationCache {
    int32_t Station = 0;
    std::unique_ptr<TPLCMemoryManager> Coils;            // read function 1
    std::unique_ptr<TPLCMemoryManager> DiscreteInputs;   // read function 2
    std::unique_ptr<TPLCMemoryManager> HoldingRegisters; // read function 3
    std::unique_ptr<TPLCMemoryManager> InputRegisters;   // read function 4
    // The last answer to a read-exception-status request (function 7).
    double ExceptionStatus = 0;
    TDateTime ExceptionStatusTime = 0;
    TProtocolIOResult ExceptionStatusResult = ioNone;
};

// The tables whose blocks are grouped with a hole size of their own.
enum TStationHole : int32_t {
    shCoils,          // coils
    shDiscreteInputs, // discrete inputs
    shRegisters       // holding and input registers
};

class TModbusStations {
public:
    // What a registration reserved (Area 0: nothing), to be given back exactly so.
    struct TReservation {
        bool Valid = false; // the tag can be read: a known station and read function
        int32_t Station = 0;
        int32_t Address = 0;
        int32_t Size = 0;
        int32_t Area = 0; // the read function (1 ... 4) of the area
        int32_t ValueSize = 1;
    };

    // The station's cache, or null.
    TStationCache* Find(int32_t Station);
    // A new station cache with the current block and hole sizes.
    TStationCache& Add(int32_t Station);
    // Every station, in the order of first use.
    std::vector<TStationCache>& All() { return FStations; }
    // The memory area a read function (1 ... 4) uses, or null. Inline: the scan step
    // asks it for every area of every station.
    static TPLCMemoryManager* AreaOf(TStationCache& PLC, int32_t Func) {
        switch (Func) {
        case mfReadCoils:
            return PLC.Coils.get();
        case mfReadDiscreteInputs:
            return PLC.DiscreteInputs.get();
        case mfReadHoldingRegisters:
            return PLC.HoldingRegisters.get();
        case mfReadInputRegisters:
            return PLC.InputRegisters.get();
        default:
            return nullptr;
        }
    }
    // The same of a station, or null when the station has no cache.
    TPLCMemoryManager* AreaOf(int32_t Station, int32_t Func);

    // Reserves what a tag needs in its station's cache (made on first use). A station
    // outside 1 ... 255 reserves nothing; a tag reaching past the table reserves
    // nothing and is not valid (a debug line says which addresses): reading it would
    // mean reading other addresses. So is a tag whose one value takes more addresses
    // than one read gives: its value would mix two answers. InBatch: a registration
    // batch is open, so the area regroups once, at BatchClosed.
    TReservation Reserve(const TDeviceNeeds& Needs, bool InBatch);
    // Gives back what Reserve reserved.
    void Release(const TReservation& Reserved, bool InBatch);
    // The registration batch closed: the areas changed in it regroup.
    void BatchClosed();

    uint32_t HoleSize(TStationHole Hole) const { return FHoles[Hole]; }
    // Stores a hole size and applies it to the areas of every station it is for.
    void SetHoleSize(TStationHole Hole, uint32_t Size);

    // Stores what a decoded answer says (its Values when it carries them) in the
    // cache of its station; returns its result.
    TProtocolIOResult Store(const TDecodedAnswer& Answer, const TArrayOfDouble& Values);
    // Records Fault on the range of a table request.
    void MarkFault(const TRequestRange& Range, TProtocolIOResult Fault);
    // Every block of every station is distrusted, values and results alike.
    void DistrustAll();
    // Serves the cached values of Rec's range into Values.
    void Serve(const TTagRec& Rec, TScanReadRec& Values);

private:
    // In a registration batch, Area regroups once, when the batch closes.
    void DeferRegrouping(TPLCMemoryManager* Area, bool InBatch);

    std::vector<TStationCache> FStations;
    uint32_t FHoles[3] = {50, 50, 10};
    // Areas whose regrouping waits for the registration batch to close.
    std::vector<TPLCMemoryManager*> FBatchedAreas;
};
