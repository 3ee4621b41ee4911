/*
 * Chooses one block per scan step and books the attempt afterwards. Pick offers every read block
 * of every station to a TReqPicker and turns the winner into a read request, remembering that
 * block and its result stamp. Done then marks the attempt on the remembered block, so each Done
 * belongs to the Pick before it.
 */
#include "modbusscanstep.h"

#include "modbusscanplan.h"

bool TModbusScanStep::Pick(bool ReadSomethingAlways, TTagRec& Rec) {
    const TDateTime now = CrossNow();
    TReqPicker picker(now, ReadSomethingAlways);
    for (TStationCache& plc : FStations.All()) {
        // Function codes 1 to 4, the four Modbus read tables.
        for (int32_t func = mfReadCoils; func <= mfReadInputRegisters; func++) {
            for (const TRegisterRange* block : TModbusStations::AreaOf(plc, func)->GetBlocks()) {
                TReqItem item;
                item.LastUpdate = block->GetLastAttempt();
                item.Station = plc.Station;
                item.Func = func;
                item.StartAddress = block->GetAddressStart();
                item.Size = block->GetSize();
                item.UpdateRate = static_cast<int32_t>(block->RetryInterval());
                item.Read = false;
                item.NeedUpdate = block->NeedReadAt(now);
                item.BackedOff = block->GetFailures() > 0;
                picker.Offer(item);
            }
        }
    }
    const TReqItem* pick = picker.Choice();
    FBlock = nullptr;
    if (pick == nullptr)
        return false;
    Rec = TTagRec();
    Rec.Station = pick->Station;
    Rec.Address = pick->StartAddress;
    Rec.ReadFunction = pick->Func;
    Rec.Size = pick->Size;
    TPLCMemoryManager* area = FStations.AreaOf(pick->Station, pick->Func);
    FBlock = area ? area->BlockAt(static_cast<uint32_t>(pick->StartAddress)) : nullptr;
    // Kept so that Done can tell whether the read stored a result on this block while it ran.
    FStamp = FBlock ? FBlock->GetResultStamp() : 0;
    return true;
}

void TModbusScanStep::Done(TProtocolIOResult Result) {
    // The read ended when its result was stored.
    if (FBlock && Result != ioNullDriver)
        FBlock->MarkAttempt(Result, FBlock->GetResultStamp() != FStamp ? FBlock->GetResultTime()
                                                                       : CrossNow());
    // Cleared so that a second Done without a new Pick marks nothing.
    FBlock = nullptr;
}
