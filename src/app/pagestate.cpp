#include "pagestate.h"

#include "commport.h"
#include "hsstrings.h"
#include "plctagnumber.h"
#include "protocoldriver.h"

#include <algorithm>

std::string ResultStateText(TProtocolIOResult Result) {
    // Every result the page can meet; an exception answer carries the device's code.
    static const struct {
        TProtocolIOResult Result;
        const char* Text;
        int ExceptionCode;
    } table[] = {
        {ioOk, SStateOk, 0},
        {ioNullDriver, SStateNoLink, 0},
        {ioTimeOut, SStateTimeout, 0},
        {ioEmptyPacket, SStateTimeout, 0}, // not even the start of an answer came
        {ioIllegalFunction, SStateException, 1},
        {ioIllegalRegAddress, SStateException, 2},
        {ioIllegalValue, SStateException, 3},
        {ioPLCError, SStateException, 4},
        {ioAcknowledge, SStateException, 5},
        {ioBusy, SStateException, 6},
        {ioNACK, SStateException, 7},
        {ioMemoryParityError, SStateException, 8},
        {ioGatewayUnavailable, SStateException, 10},
        {ioDeviceGatewayFailedToRespond, SStateException, 11},
        {ioReadOnlyProtocol, SStateReadOnly, 0},
    };
    for (const auto& entry : table)
        if (entry.Result == Result)
            return entry.ExceptionCode ? entry.Text + std::to_string(entry.ExceptionCode)
                                       : entry.Text;
    return SStateCommError;
}

std::string LinkStateText(TLinkPhase Phase, const std::string& DeviceText) {
    static const char* const words[] = {SLinkClosed, SLinkConnecting, SLinkConnected,
                                        SLinkReconnecting, SLinkLost};
    const auto index = static_cast<size_t>(Phase);
    return std::string(index < std::size(words) ? words[index] : SLinkClosed) + SLinkSep +
           DeviceText;
}

// ---- TRegisterStates ----------------------------------------------------------------

TRegisterStates::TRegisterStates(TStateCall OnState, TWriteCall OnWrite)
    : FOnState(std::move(OnState)), FOnWrite(std::move(OnWrite)) {}

TRegisterStates::~TRegisterStates() {
    for (auto& [sender, entry] : FEntries)
        entry.Tag->RemoveAllHandlersFromObject(this);
}

TRegisterStates::TEntry* TRegisterStates::Find(TObject* Sender) {
    const auto it = FEntries.find(Sender);
    return it == FEntries.end() ? nullptr : &it->second;
}

void TRegisterStates::Watch(TPLCTagNumber* Tag) {
    if (!Tag || Find(Tag))
        return;
    TEntry& entry = FEntries[Tag];
    entry.Tag = Tag;
    entry.Address = static_cast<int32_t>(Tag->GetMemAddress());
    FOrder.push_back(Tag);
    Tag->AddReadOkHandler(MakeHandler<&TRegisterStates::ReadOk>(this));
    Tag->AddReadFaultHandler(MakeHandler<&TRegisterStates::ReadFault>(this));
    Tag->AddWriteOkHandler(MakeHandler<&TRegisterStates::WriteOk>(this));
    Tag->AddWriteFaultHandler(MakeHandler<&TRegisterStates::WriteFault>(this));
    Tag->AddRemoveTagHandler(MakeHandler<&TRegisterStates::Removed>(this));
    Tell(entry);
}

void TRegisterStates::Tell(TEntry& Entry) {
    std::string state;
    if (!FLinkUp)
        state = SStateNoLink;
    else if (Entry.Read)
        state = ResultStateText(*Entry.Read);
    if (state.empty() || state == Entry.Told)
        return;
    Entry.Told = state;
    if (!FSilent && FOnState)
        FOnState(Entry.Address, state);
}

void TRegisterStates::SetLinkUp(bool Up) {
    if (Up == FLinkUp)
        return;
    FLinkUp = Up;
    for (TObject* sender : FOrder) {
        TEntry* entry = Find(sender);
        if (!entry)
            continue;
        if (!Up)
            entry->Read.reset();
        Tell(*entry);
    }
}

namespace {
// The port the tag's requests go through is connected.
bool PortConnected(TPLCTagNumber* Tag) {
    TProtocolDriver* driver = Tag->GetProtocolDriver();
    TCommPortDriver* port = driver ? driver->GetCommunicationPort() : nullptr;
    return port && port->ReallyActive();
}
} // namespace

void TRegisterStates::ReadResult(TObject* Sender, bool Ok) {
    TEntry* entry = Find(Sender);
    // A result that comes while the link is down, or of the transfer that found it
    // gone, says nothing the link state does not say already.
    if (!entry || !FLinkUp || !PortConnected(entry->Tag))
        return;
    entry->Read = Ok ? ioOk : entry->Tag->GetLastASyncReadStatus();
    Tell(*entry);
}

void TRegisterStates::WriteResult(TObject* Sender, bool Ok) {
    TEntry* entry = Find(Sender);
    if (!entry)
        return;
    const TProtocolIOResult result = Ok ? ioOk : entry->Tag->GetLastASyncWriteStatus();
    if (Sender == FStarting) {
        FStartResult = result;
        return;
    }
    if (entry->Writes.empty())
        return; // not a write of the page
    const int32_t value = entry->Writes.front();
    entry->Writes.erase(entry->Writes.begin());
    TellWrite(entry->Address, value, ResultStateText(result));
}

void TRegisterStates::Write(TPLCTagNumber* Tag, int32_t Value) {
    Watch(Tag);
    TEntry& entry = *Find(Tag);
    if (!PortConnected(Tag)) {
        TellWrite(entry.Address, Value, SStateNoLink);
        return;
    }
    FStarting = Tag;
    FStartResult.reset();
    try {
        Tag->SetValue(Value);
    } catch (...) {
        FStarting = nullptr;
        TellWrite(entry.Address, Value, SStateInvalidValue);
        throw;
    }
    FStarting = nullptr;
    if (!FStartResult) {
        entry.Writes.push_back(Value);
        return;
    }
    TellWrite(entry.Address, Value, ResultStateText(*FStartResult));
}

void TRegisterStates::Removed(TObject* Sender) {
    const auto it = FEntries.find(Sender);
    if (it == FEntries.end())
        return;
    // Writes still waiting went to the device, but their answer will not come back.
    const TEntry entry = std::move(it->second);
    FEntries.erase(it);
    FOrder.erase(std::remove(FOrder.begin(), FOrder.end(), Sender), FOrder.end());
    for (const int32_t value : entry.Writes)
        TellWrite(entry.Address, value, SStateUnknown);
}

void TRegisterStates::TellWrite(int32_t Address, int32_t Value, const std::string& State) {
    if (!FSilent && FOnWrite)
        FOnWrite(Address, Value, State);
}
