/*
 * Implements a protocol driver whose device is an address-to-double map. The framework's threads
 * call the Do* overrides, which serve reads and apply writes against the map and record each
 * registration and transfer for the test. FLock guards all this state, which the test thread sets
 * and reads while those threads run. A transfer on a port that is missing or not active never
 * touches the map.
 */
#include "testdriver.h"

#include "commport.h"
#include "mainthread.h"
#include "plctag.h"
#include "testport.h"

#include <set>

TTestDriver::TTestDriver(TComponent* AOwner) : TProtocolDriver(AOwner) {}

TTestDriver::~TTestDriver() {
    // Shut down here while this class's overrides and members are still alive; once the base
    // destructor runs, the object is no longer a TTestDriver.
    ShutdownDriver();
}

void TTestDriver::SetWord(int32_t Address, double Value) {
    std::lock_guard<std::mutex> lock(FLock);
    FMemory[Address] = Value;
}

double TTestDriver::GetWord(int32_t Address) const {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FMemory.find(Address);
    return it == FMemory.end() ? 0.0 : it->second;
}

void TTestDriver::SetResult(TProtocolIOResult Result) {
    std::lock_guard<std::mutex> lock(FLock);
    FResult = Result;
}

TProtocolIOResult TTestDriver::Result() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FResult;
}

void TTestDriver::SetServeTimestamp(std::optional<TDateTime> Stamp) {
    std::lock_guard<std::mutex> lock(FLock);
    FServeStamp = Stamp;
}

void TTestDriver::SetUnit(uint8_t Bits, TProtocolTagType Kind) {
    std::lock_guard<std::mutex> lock(FLock);
    FUnit = std::make_pair(Bits, Kind);
}

void TTestDriver::ClearUnit() {
    std::lock_guard<std::mutex> lock(FLock);
    FUnit.reset();
}

std::vector<TTestDriver::TRegistration> TTestDriver::Registrations() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRegistrations;
}

void TTestDriver::ClearRegistrations() {
    std::lock_guard<std::mutex> lock(FLock);
    FRegistrations.clear();
}

std::vector<TTestDriver::TRequest> TTestDriver::Requests() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests;
}

void TTestDriver::DoAddTag(TComponent* TagObj, bool) {
    // The address comes from a freshly built request record and stays -1 for a tag with no
    // scanable interface.
    int32_t address = -1;
    if (auto* scanable = GetScanableTagInterface(TagObj)) {
        TTagRec tr;
        scanable->BuildTagRec(tr, 0, 0);
        address = tr.Address;
    }
    // FLock is taken only after the base call, so the base never runs with it held; std::mutex is
    // not recursive, and SizeOfTag locks it too.
    TProtocolDriver::DoAddTag(TagObj, true);
    std::lock_guard<std::mutex> lock(FLock);
    FRegistrations.push_back({true, TagObj, address});
}

void TTestDriver::DoDelTag(TComponent* TagObj) {
    // Only this driver's tags are recorded, and the record is made before the base deletion runs.
    if (IsMyTag(TagObj)) {
        int32_t address = -1;
        if (auto* scanable = GetScanableTagInterface(TagObj)) {
            TTagRec tr;
            scanable->BuildTagRec(tr, 0, 0);
            address = tr.Address;
        }
        std::lock_guard<std::mutex> lock(FLock);
        FRegistrations.push_back({false, TagObj, address});
    }
    TProtocolDriver::DoDelTag(TagObj);
}

void TTestDriver::DoScanRead(TObject*, int32_t& NeedSleep) {
    NeedSleep = 5;
}

bool TTestDriver::PortReady() {
    TCommPortDriver* port = GetCommunicationPort();
    return port != nullptr && port->ReallyActive();
}

void TTestDriver::DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) {
    const bool ready = PortReady();
    std::lock_guard<std::mutex> lock(FLock);
    // A negative Size gives no values. Example: Address 100, Offset 2, Size 3 reads addresses 102,
    // 103 and 104, each 0 when never written.
    Values.Values.assign(static_cast<size_t>(std::max(TagRec.Size, 0)), 0.0);
    for (size_t i = 0; i < Values.Values.size(); ++i) {
        auto it = FMemory.find(TagRec.Address + TagRec.Offset + static_cast<int32_t>(i));
        Values.Values[i] = it == FMemory.end() ? 0.0 : it->second;
    }
    Values.ValuesTimeStamp = FServeStamp ? *FServeStamp : CrossNow();
    // Without a ready port the values are still filled but marked ioNullDriver; exactly one of
    // ReadsOK and ReadFaults ends up 1.
    Values.LastQueryResult = ready ? FResult : ioNullDriver;
    Values.ReadsOK = Values.LastQueryResult == ioOk ? 1 : 0;
    Values.ReadFaults = 1 - Values.ReadsOK;
    Values.Offset = TagRec.Offset;
    Values.RealOffset = TagRec.RealOffset;
}

TProtocolIOResult TTestDriver::DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                                       bool Sync) {
    if (!PortReady())
        return ioNullDriver;
    std::lock_guard<std::mutex> lock(FLock);
    // Every transfer that reaches a ready port is recorded, even one answered with an error;
    // memory changes only on ioOk.
    FRequests.push_back({Sync ? tcWrite : tcScanWrite, TagRec, Values});
    if (FResult == ioOk)
        for (size_t i = 0; i < Values.size(); ++i)
            FMemory[TagRec.Address + TagRec.Offset + static_cast<int32_t>(i)] = Values[i];
    return FResult;
}

TProtocolIOResult TTestDriver::DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool) {
    if (!PortReady())
        return ioNullDriver;
    std::lock_guard<std::mutex> lock(FLock);
    FRequests.push_back({tcRead, TagRec, {}});
    if (FResult != ioOk)
        return FResult;
    // On a failure Values is left as the caller passed it.
    Values.assign(static_cast<size_t>(std::max(TagRec.Size, 0)), 0.0);
    for (size_t i = 0; i < Values.size(); ++i) {
        auto it = FMemory.find(TagRec.Address + TagRec.Offset + static_cast<int32_t>(i));
        Values[i] = it == FMemory.end() ? 0.0 : it->second;
    }
    return ioOk;
}

uint8_t TTestDriver::SizeOfTag(TComponent* ATag, bool IsWrite, TProtocolTagType& ProtocolTagType) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        // An override set by SetUnit wins over the tag's function codes; the lock is released
        // before the cast below.
        if (FUnit) {
            ProtocolTagType = FUnit->second;
            return FUnit->first;
        }
    }
    // Coils and discrete inputs are bits; everything else is taken as registers.
    static const std::set<uint32_t> bitFunctions{1, 2, 5, 15};
    auto* tag = dynamic_cast<TPLCTag*>(ATag);
    const uint32_t function =
        tag ? (IsWrite ? tag->GetMemWriteFunction() : tag->GetMemReadFunction()) : 0;
    const bool bits = bitFunctions.count(function) != 0;
    ProtocolTagType = bits ? ptBit : ptWord;
    return bits ? 1 : 16;
}

TTestDriverRig::TTestDriverRig() : Port(new TTestPort(nullptr)), Driver(new TTestDriver(nullptr)) {
    // The port is made active before it is attached, so transfers answer Result() rather than
    // ioNullDriver.
    Port->SetActive(true);
    Driver->SetCommPort(Port);
}

TTestDriverRig::~TTestDriverRig() {
    // The driver goes first because it refers to the port.
    delete Driver;
    delete Port;
}
