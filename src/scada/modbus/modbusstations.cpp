/*
 * Holds each station's four read tables and keeps tag reservations, hole sizes, stored answers and
 * served values in step with them. Reserve and Release add and remove a tag's addresses, creating
 * a station's areas at its first reservation. Inside a batch, each touched area gets one
 * BeginUpdate, matched by an EndUpdate in BatchClosed. Store and MarkFault write read results into
 * an area, and Serve reads them back for a tag.
 */
#include "modbusstations.h"

#include "debugout.h"
#include "textutils.h"

#include <algorithm>
#include <string>

namespace {

// Debug line of a tag kept invalid because its addresses do not fit a Modbus table:
// its first and its last address.
constexpr const char* SModbusTagOutOfRangeFmt =
    "Modbus: tag not scanned, its addresses lie outside 0 to 65535: %u to %lld";
// Debug line of a tag kept invalid because one of its values is longer than one read:
// its first address, the addresses of one value, the most one read gives.
constexpr const char* SModbusValueTooLongFmt =
    "Modbus: tag not scanned, a value at %u takes %d addresses, one read gives at most %d";

// The areas whose blocks a hole size applies to.
constexpr std::unique_ptr<TPLCMemoryManager> TStationCache::*kHoleAreas[3][2] = {
    {&TStationCache::Coils, nullptr},
    {&TStationCache::DiscreteInputs, nullptr},
    {&TStationCache::HoldingRegisters, &TStationCache::InputRegisters},
};

} // namespace

TStationCache* TModbusStations::Find(int32_t Station) {
    for (auto& plc : FStations)
        if (plc.Station == Station)
            return &plc;
    return nullptr;
}

// New areas take the hole sizes set at this moment, so SetHoleSize has to reach existing stations
// itself. Bit tables use kModbusBitsPerRead items per block, and register tables use
// kModbusRegistersPerRead.
TStationCache& TModbusStations::Add(int32_t Station) {
    TStationCache plc;
    plc.Station = Station;
    auto make = [](int32_t blockSize, uint32_t hole) {
        auto area = std::make_unique<TPLCMemoryManager>();
        area->SetBlockSize(blockSize);
        area->SetHoleSize(static_cast<int32_t>(hole));
        return area;
    };
    plc.DiscreteInputs = make(kModbusBitsPerRead, FHoles[shDiscreteInputs]);
    plc.Coils = make(kModbusBitsPerRead, FHoles[shCoils]);
    plc.HoldingRegisters = make(kModbusRegistersPerRead, FHoles[shRegisters]);
    plc.InputRegisters = make(kModbusRegistersPerRead, FHoles[shRegisters]);
    FStations.push_back(std::move(plc));
    return FStations.back();
}

TPLCMemoryManager* TModbusStations::AreaOf(int32_t Station, int32_t Func) {
    TStationCache* plc = Find(Station);
    return plc ? AreaOf(*plc, Func) : nullptr;
}

TModbusStations::TReservation TModbusStations::Reserve(const TDeviceNeeds& Needs, bool InBatch) {
    TReservation r;
    // A station number outside 1..255 returns the reservation untouched, without creating the
    // station.
    if (Needs.Station < 1 || Needs.Station > 255)
        return r;
    TStationCache* plc = Find(Needs.Station);
    if (plc == nullptr)
        plc = &Add(Needs.Station);
    const bool valid = ReadsTable(Needs.ReadFunction);
    // Applies to a read function with a size of 1 or more. E.g. address 65530 with size 10 ends at
    // 65539, so the debug line is written and nothing is reserved.
    if (valid && Needs.Size >= 1 && !FitsTable(Needs.Address, Needs.Size)) {
        const uint32_t first = uint32_t(Needs.Address);
        DebugOutput(FormatText(SModbusTagOutOfRangeFmt, static_cast<unsigned>(first),
                               static_cast<long long>(int64_t(first) + Needs.Size - 1)));
        return r;
    }
    // The value size is kept only when it splits the size evenly. Size 4 with value size 2 gives
    // two values of 2 addresses each, while size 5 with value size 2 falls back to 1.
    const int32_t valueSize =
        Needs.ValueSize > 1 && Needs.Size % Needs.ValueSize == 0 ? Needs.ValueSize : 1;
    TPLCMemoryManager* area = AreaOf(*plc, Needs.ReadFunction);
    // A value longer than one block's item limit is refused, since one read can't return it whole.
    // A limit of 0 skips this check.
    if (area != nullptr && area->GetMaxBlockItems() != 0 && valueSize > area->GetMaxBlockItems()) {
        DebugOutput(FormatText(SModbusValueTooLongFmt, static_cast<unsigned>(Needs.Address),
                               valueSize, area->GetMaxBlockItems()));
        return r;
    }
    // Valid follows the read function alone. The range fields are filled only when an area exists,
    // and those fields are what Release works from.
    r.Valid = valid;
    if (area != nullptr) {
        DeferRegrouping(area, InBatch);
        // The table check above holds the address and size in 0 .. 65536, valueSize is
        // 1 or more; a tag's scan time is 1 .. 2^31 - 1 ms (TPLCTag::SetRefreshTime).
        area->AddAddress(static_cast<uint32_t>(Needs.Address),
                         static_cast<uint32_t>(Needs.Size / valueSize),
                         static_cast<uint32_t>(valueSize), static_cast<uint32_t>(Needs.ScanTime));
        r.Station = Needs.Station;
        r.Address = Needs.Address;
        r.Size = Needs.Size;
        r.Area = Needs.ReadFunction;
        r.ValueSize = valueSize;
    }
    return r;
}

void TModbusStations::Release(const TReservation& Reserved, bool InBatch) {
    // Area 0 marks a reservation that added no addresses.
    if (Reserved.Area == 0)
        return;
    if (TPLCMemoryManager* area = AreaOf(Reserved.Station, Reserved.Area)) {
        // Divides by the same value size Reserve used, so the same units that were added are
        // removed.
        DeferRegrouping(area, InBatch);
        // As reserved above, from a check that held them in range.
        area->RemoveAddress(static_cast<uint32_t>(Reserved.Address),
                            static_cast<uint32_t>(Reserved.Size / Reserved.ValueSize),
                            static_cast<uint32_t>(Reserved.ValueSize));
    }
}

// Outside a batch the area regroups on each change. Inside one, the search makes sure each area is
// opened only once, however many tags touch it, so BatchClosed closes it exactly once.
void TModbusStations::DeferRegrouping(TPLCMemoryManager* Area, bool InBatch) {
    if (!InBatch ||
        std::find(FBatchedAreas.begin(), FBatchedAreas.end(), Area) != FBatchedAreas.end())
        return;
    Area->BeginUpdate();
    FBatchedAreas.push_back(Area);
}

void TModbusStations::BatchClosed() {
    for (TPLCMemoryManager* area : FBatchedAreas)
        area->EndUpdate();
    FBatchedAreas.clear();
}

// FHoles keeps the size for stations added later, and existing stations get it now. The
// shRegisters row covers both holding and input registers; rows are indexed by TStationHole, so
// their order must follow that enum's.
void TModbusStations::SetHoleSize(TStationHole Hole, uint32_t Size) {
    FHoles[Hole] = Size;
    for (auto& plc : FStations)
        for (auto area : kHoleAreas[Hole])
            if (area != nullptr)
                (plc.*area)->SetHoleSize(static_cast<int32_t>(Size));
}

TProtocolIOResult TModbusStations::Store(const TDecodedAnswer& Answer,
                                         const TArrayOfDouble& Values) {
    // Every path returns Answer.Result unchanged, whether or not anything was stored.
    if (Answer.Store == TAnswerStore::Nothing)
        return Answer.Result;
    TStationCache* plc = Find(Answer.Station);
    if (plc == nullptr)
        return Answer.Result;
    switch (Answer.Store) {
    case TAnswerStore::Values:
        AreaOf(*plc, Answer.Table)
            ->SetValues(Answer.Address, Answer.Count, 1, Values, Answer.Result);
        break;
    case TAnswerStore::Fault:
        AreaOf(*plc, Answer.Table)->SetFault(Answer.Address, Answer.Count, 1, Answer.Result);
        break;
    case TAnswerStore::ExceptionStatus:
        // A failed exception-status read keeps the last good status and its time, and records only
        // its result.
        if (Answer.Result == ioOk) {
            plc->ExceptionStatus = Answer.Status;
            plc->ExceptionStatusTime = CrossNow();
        }
        plc->ExceptionStatusResult = Answer.Result;
        break;
    case TAnswerStore::Nothing:
        break;
    }
    return Answer.Result;
}

void TModbusStations::MarkFault(const TRequestRange& Range, TProtocolIOResult Fault) {
    if (TPLCMemoryManager* area = AreaOf(Range.Station, Range.Function))
        area->SetFault(Range.Address, Range.Count, 1, Fault);
}

void TModbusStations::DistrustAll() {
    for (auto& plc : FStations)
        for (int32_t func = mfReadCoils; func <= mfReadInputRegisters; func++)
            AreaOf(plc, func)->Distrust();
}

void TModbusStations::Serve(const TTagRec& Rec, TScanReadRec& Values) {
    // The buffer grows to Rec.Size but never shrinks, and every slot is zeroed, so a reused buffer
    // carries no earlier values.
    if (static_cast<int64_t>(Values.Values.size()) < Rec.Size)
        Values.Values.resize(static_cast<size_t>(Rec.Size));
    std::fill(Values.Values.begin(), Values.Values.end(), 0.0);

    TStationCache* plc = Find(Rec.Station);
    // An unknown station is reported as a driver error, with no values.
    if (plc == nullptr) {
        Values.ValuesTimeStamp = CrossNow();
        Values.ReadsOK = 0;
        Values.ReadFaults = 1;
        Values.LastQueryResult = ioDriverError;
        Values.Values.clear();
        return;
    }
    if (TPLCMemoryManager* area = AreaOf(*plc, Rec.ReadFunction)) {
        const auto address = static_cast<uint32_t>(Rec.Address);
        const auto size = static_cast<uint32_t>(Rec.Size);
        TRangeState state;
        area->GetRangeState(address, size, state);
        Values.Stamped = true;
        Values.ResultStamp = state.ResultStamp;
        if (state.HasValues) {
            area->GetValues(address, size, 1, Values.Values, Values.LastQueryResult,
                            Values.ValuesTimeStamp);
            Values.LastQueryResult = state.LastResult;
        } else {
            // Never read (or not all of it): no values, only the failure if there was
            // one. Zeros here would look like the device's.
            const bool failed = state.LastResult != ioOk && state.LastResult != ioNone;
            Values.Values.clear();
            Values.LastQueryResult = failed ? state.LastResult : ioNone;
            Values.ResultStamp = failed ? state.ResultStamp : 0;
            Values.ValuesTimeStamp = state.ResultTime;
        }
    }
    // Every result except ioOk, ioNone included, counts as a fault.
    const bool ok = Values.LastQueryResult == ioOk;
    Values.ReadsOK = ok ? 1 : 0;
    Values.ReadFaults = ok ? 0 : 1;
}
