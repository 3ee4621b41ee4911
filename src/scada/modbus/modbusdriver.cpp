/*
 * A Modbus protocol driver built on TProtocolDriver. Each registered tag reserves a range in
 * FStations from the device needs it reports, and deleting the tag gives exactly that range back.
 * The scan step picks one block with FScanStep, reads it through DoRead and hands the result back
 * to FScanStep. Reads and writes frame a request into FRequest and run it through FExchange on the
 * comm port; DecodePkg checks the answer against its request and FStations stores what it says.
 * Whenever the port's link number changes, ForgetOtherLinks marks every cached station value as
 * untrusted before the next exchange or serve.
 */
#include "modbusdriver.h"

#include "crossthread.h"
#include "exception.h"
#include "modbuscodes.h"
#include "modbuscrc.h"

#include <utility>

// FExchange and FScanStep are given FStations, which they share with the driver; FProtocolReady
// stays false until the first scan step ends.
TModBusDriver::TModBusDriver(TComponent* AOwner)
    : TProtocolDriver(AOwner), FExchange(*this, FStations, FLayout, GetDriverID()),
      FScanStep(FStations) {
    FProtocolReady = false;
    FReadSomethingAlways = true;
}

TModBusDriver::~TModBusDriver() {
    ShutdownDriver();
}

// ---- Registration ----------------------------------------------------------------------

void TModBusDriver::DoAddTag(TComponent* TagObj, bool /*TagValid*/) {
    // A tag registered twice is refused before anything is reserved again.
    if (IsMyTag(TagObj))
        throw Exception(STagAlreadyLinked);
    // A tag without a scanable tag interface reserves nothing and is registered with the
    // reservation's default fields.
    TModbusStations::TReservation reserved;
    IScanableTagInterface* tag = GetScanableTagInterface(TagObj);
    if (tag)
        reserved = FStations.Reserve(tag->GetDeviceNeeds(), TagBatchOpen());
    RegisterTag(
        TagObj, tag, reserved.Valid,
        {reserved.Station, reserved.Address, reserved.Size, reserved.Area, reserved.ValueSize});
}

void TModBusDriver::DoDelTag(TComponent* TagObj) {
    // The addresses go back exactly as they were reserved: a tag being destroyed may no
    // longer be recognisable as the kind of tag it was.
    if (const TDriverData* reserved = DriverDataOf(TagObj)) {
        TModbusStations::TReservation r;
        r.Station = reserved->Station;
        r.Address = reserved->Address;
        r.Size = reserved->Size;
        r.Area = reserved->Area;
        r.ValueSize = reserved->ValueSize;
        // Both Reserve and Release are told whether a tag batch is open; TagBatchClosed later
        // calls BatchClosed once the batch ends.
        FStations.Release(r, TagBatchOpen());
    }
    TProtocolDriver::DoDelTag(TagObj);
}

void TModBusDriver::TagBatchClosed() {
    FStations.BatchClosed();
}

// Coil functions give 1 bit and ptBit, register functions 16 bits and ptWord; an unknown function,
// or a tag without the interface, gives 16 bits and leaves ProtocolTagType untouched.
uint8_t TModBusDriver::SizeOfTag(TComponent* ATag, bool IsWrite,
                                 TProtocolTagType& ProtocolTagType) {
    int32_t func = 0;
    if (IScanableTagInterface* tag = GetScanableTagInterface(ATag)) {
        const TDeviceNeeds needs = tag->GetDeviceNeeds();
        func = IsWrite ? needs.WriteFunction : needs.ReadFunction;
    }
    switch (func) {
    case mfReadCoils:
    case mfReadDiscreteInputs:
    case mfWriteSingleCoil:
    case mfWriteMultipleCoils:
        ProtocolTagType = ptBit;
        return 1;
    case mfReadHoldingRegisters:
    case mfReadInputRegisters:
    case mfWriteSingleRegister:
    case mfWriteMultipleRegisters:
        ProtocolTagType = ptWord;
        return 16;
    default:
        return 16;
    }
}

void TModBusDriver::SetHoleSize(TStationHole Hole, uint32_t V) {
    // An unchanged size returns before the driver is paused; a real change is made inside a
    // TPauseSection.
    if (V == FStations.HoleSize(Hole))
        return;
    TPauseSection section(*this);
    FStations.SetHoleSize(Hole, V);
}

// ---- Scan step, reads and writes --------------------------------------------------------

void TModBusDriver::DoScanRead(TObject* /*Sender*/, int32_t& NeedSleep) {
    // While the driver is being destroyed, the step only yields through CrossThreadSwitch; stepEnd
    // is not built yet, so FProtocolReady keeps its value.
    if (DriverDestroying()) {
        CrossThreadSwitch();
        return;
    }
    // Whatever happens in the step: the driver is ready afterwards.
    struct TStepEnd {
        TModBusDriver& Driver;
        ~TStepEnd() {
            Driver.FMustReleaseResources = false;
            Driver.FProtocolReady = true;
        }
    } stepEnd{*this};
    if (FCommPort == nullptr || !FCommPort->ReallyActive()) {
        // Nothing can be read until the port says its link changed, which ends the
        // pause at once, as a queued write does (answered at once that the port is not
        // active).
        NeedSleep = NoLinkWaitMs();
        return;
    }
    // After a reconnection every block is planned as never read.
    ForgetOtherLinks();
    TTagRec tr;
    // When Pick finds no block due, the step asks for the shortest pause, 1.
    if (!FScanStep.Pick(FReadSomethingAlways, tr)) {
        NeedSleep = 1;
        return;
    }
    // Set only for the scan's own read, so that DoRead passes the high-latency begin and end
    // handlers to the exchange; stepEnd clears it again.
    FMustReleaseResources = true;
    FScanStep.Done(DoRead(tr, FStepValues, false));
}

TProtocolIOResult TModBusDriver::DoRead(const TTagRec& TagRec, TArrayOfDouble& Values,
                                        bool /*Sync*/) {
    Values.clear();
    TNotifyEvent onBegin, onEnd;
    // Reads made from elsewhere run with empty handlers.
    if (FMustReleaseResources) {
        onBegin = MakeHandler<&TProtocolDriver::HighLatencyOperationWillBegin>(
            static_cast<TProtocolDriver*>(this));
        onEnd = MakeHandler<&TProtocolDriver::HighLatencyOperationWasEnded>(
            static_cast<TProtocolDriver*>(this));
    }
    // The range is checked before any framing: Address 65530 with Size 10 ends at 65540, past the
    // 65536 addresses of a table, and is refused.
    if (!RequestFitsTable(TagRec, false))
        return ioIllegalMemoryAddress;
    int32_t resultLen = 0;
    EncodeRequest(TagRec, TArrayOfDouble(), resultLen, FRequest);
    if (FCommPort == nullptr || !FCommPort->ReallyActive())
        return ioNullDriver;
    // ForgetOtherLinks runs both before and after the exchange, so a reconnection during Run also
    // makes the values just stored untrusted.
    ForgetOtherLinks();
    const TProtocolIOResult result =
        FExchange.Run(*FCommPort, FDelayBetweenCmds, FRequest, Values, onBegin, onEnd, false);
    ForgetOtherLinks();
    NewResultsStored();
    return result;
}

TProtocolIOResult TModBusDriver::DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                                         bool /*Sync*/) {
    if (!RequestFitsTable(TagRec, true))
        return ioIllegalMemoryAddress;
    int32_t resultLen = 0;
    EncodeRequest(TagRec, Values, resultLen, FRequest);
    if (FCommPort == nullptr || !FCommPort->ReallyActive()) {
        // A write that never reaches the line is counted against the low byte of the station
        // number.
        GetLinkStats().RecordWriteNotSent(static_cast<uint8_t>(TagRec.Station & 0xFF));
        return ioNullDriver;
    }
    // Station 0, when broadcasting is allowed, goes through FExchange.Broadcast instead of Run.
    if (AllowBroadcast() && TagRec.Station == 0)
        return FExchange.Broadcast(*FCommPort, FRequest);
    // Receives whatever values the exchange decodes; a write's caller does not use them.
    TArrayOfDouble discarded;
    ForgetOtherLinks();
    const TProtocolIOResult result = FExchange.Run(*FCommPort, FDelayBetweenCmds, FRequest,
                                                   discarded, TNotifyEvent(), TNotifyEvent(), true);
    ForgetOtherLinks();
    if (result == ioNullDriver)
        GetLinkStats().RecordWriteNotSent(static_cast<uint8_t>(TagRec.Station & 0xFF));
    NewResultsStored();
    return result;
}

void TModBusDriver::DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) {
    ForgetOtherLinks();
    FStations.Serve(TagRec, Values);
}

void TModBusDriver::ForgetOtherLinks() {
    // No port counts as link 0.
    const uint64_t link = FCommPort ? FCommPort->GetLinkNumber() : 0;
    if (link == FCacheLink)
        return;
    // A cache that holds nothing read over a link yet has nothing to forget.
    if (FCacheLink != 0)
        FStations.DistrustAll();
    FCacheLink = link;
}

uint32_t TModBusDriver::AnswerTimeLimitMs() {
    // The limit is the port's limit for the first HeadLen answer bytes; with no port it is 0.
    return FCommPort ? FCommPort->AnswerTimeLimitMs(static_cast<uint32_t>(FLayout.HeadLen)) : 0;
}

// ---- Framing ----------------------------------------------------------------------------

void TModBusDriver::EncodeRequest(const TTagRec& /*TagObj*/, const TArrayOfDouble& /*ToWrite*/,
                                  int32_t& ResultLen, TBytes& Frame) {
    ResultLen = 0;
    Frame.clear();
}

TProtocolIOResult TModBusDriver::DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) {
    const TProtocolIOResult transport = TransportResult(Pkg);
    // The frame's CRCs are only checked when the transfer itself went through, the only case in
    // which DecodeAnswer looks at intact.
    const bool intact = transport == ioOk && FrameIntact(Pkg);
    const TDecodedAnswer answer =
        DecodeAnswer(Pkg.BufferToWrite, Pkg.BufferToRead, FLayout, transport, intact, Values);
    return FStations.Store(answer, Values);
}

int32_t TModBusDriver::RemainingBytes(const TBytes& /*Buffer*/) {
    return 0;
}

TAnswerStart TModBusDriver::CheckAnswerStart(const TBytes& Request, const TBytes& Start) {
    // The serial line has no frame boundary to go by: anything else than the start of
    // the answer means someone else's bytes.
    return SameStationAndFunction(Request, Start, FLayout) ? asAnswer : asOutOfStep;
}

bool TModBusDriver::FrameIntact(const TIOPacket& Pkg) {
    // Both the request as sent and the bytes received must end in a valid CRC.
    return CheckCRC(Pkg.BufferToWrite) && CheckCRC(Pkg.BufferToRead);
}

bool TModBusDriver::StartsWithSoundFrame(const TBytes& Bytes) {
    // Too few bytes for the head: no frame length can be known yet.
    if (Bytes.size() < static_cast<size_t>(FLayout.HeadLen))
        return false;
    // Sound only when the whole frame, head plus the bytes RemainingBytes predicts, has arrived
    // and the CRC of that prefix checks; any bytes after it are ignored.
    const int32_t rest = RemainingBytes(Bytes);
    const size_t length = static_cast<size_t>(FLayout.HeadLen) + static_cast<size_t>(rest);
    return rest > 0 && Bytes.size() >= length &&
           CheckCRC(TBytes(Bytes.begin(), Bytes.begin() + static_cast<ptrdiff_t>(length)));
}
