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

std::string WriteNotSentText(const char* Reason) {
    return std::string(SWriteNotSent) + Reason;
}

std::string WriteUnknownText(const char* Reason) {
    return std::string(SWriteUnknown) + Reason;
}

std::string WriteStateText(TProtocolIOResult Result) {
    // Refused before the request went out.
    switch (Result) {
    case ioNullDriver:
        return WriteNotSentText(SStateNoLink);
    case ioReadOnlyProtocol:
        return WriteNotSentText(SStateReadOnly);
    case ioIllegalMemoryAddress:
        return WriteNotSentText(SWriteInvalidAddress);
    default:
        break;
    }
    // Only the device's answer says what it did: a confirmation or its refusal. No
    // answer, or one that cannot be used, leaves it open.
    const std::string state = ResultStateText(Result);
    if (Result == ioOk || state.rfind(SStateException, 0) == 0)
        return state;
    return WriteUnknownText(state.c_str());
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
    entry.Order = ++FWatched;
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
    // Registers come and go one by one (a page replaces thousands at once) and the
    // link changes seldom: the activation order is made here, not kept.
    std::vector<TEntry*> entries;
    entries.reserve(FEntries.size());
    for (auto& [sender, entry] : FEntries)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const TEntry* a, const TEntry* b) { return a->Order < b->Order; });
    for (TEntry* entry : entries) {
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

// The number of the tag's current registration with Driver (0: none).
uint64_t RegistrationWith(TProtocolDriver* Driver, TPLCTagNumber* Tag) {
    if (!Driver)
        return 0;
    TTagRec rec;
    Tag->BuildTagRec(rec, 0, 0);
    return Driver->RegistrationOf(rec.CallBack);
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
    DropEndedWrites(*entry);
    if (entry->Writes.empty())
        return; // not a write of the page
    const int32_t value = entry->Writes.front().Value;
    entry->Writes.erase(entry->Writes.begin());
    TellWrite(entry->Address, value, WriteStateText(result));
}

void TRegisterStates::DropEndedWrites(TEntry& Entry) {
    while (!Entry.Writes.empty()) {
        const TPendingWrite& write = Entry.Writes.front();
        if (write.Driver == Entry.Tag->GetProtocolDriver() &&
            write.Registration == RegistrationWith(write.Driver, Entry.Tag))
            return; // its answer may still come; so may those of the later ones
        const int32_t value = write.Value;
        Entry.Writes.erase(Entry.Writes.begin());
        TellWrite(Entry.Address, value, WriteUnknownText(SWriteDeviceChanged));
    }
}

void TRegisterStates::RegistrationsChanged() {
    for (auto& [sender, entry] : FEntries)
        DropEndedWrites(entry);
}

void TRegisterStates::Write(TPLCTagNumber* Tag, int32_t Value) {
    Watch(Tag);
    TEntry& entry = *Find(Tag);
    if (!PortConnected(Tag)) {
        TellWrite(entry.Address, Value, WriteNotSentText(SStateNoLink));
        return;
    }
    FStarting = Tag;
    FStartResult.reset();
    try {
        Tag->SetValue(Value);
    } catch (...) {
        FStarting = nullptr;
        TellWrite(entry.Address, Value, WriteNotSentText(SStateInvalidValue));
        throw;
    }
    FStarting = nullptr;
    if (!FStartResult) {
        TProtocolDriver* driver = Tag->GetProtocolDriver();
        entry.Writes.push_back({Value, driver, RegistrationWith(driver, Tag)});
        return;
    }
    TellWrite(entry.Address, Value, WriteStateText(*FStartResult));
}

void TRegisterStates::Removed(TObject* Sender) {
    const auto it = FEntries.find(Sender);
    if (it == FEntries.end())
        return;
    // Writes still waiting went to the device, but their answer will not come back.
    const TEntry entry = std::move(it->second);
    FEntries.erase(it);
    for (const TPendingWrite& write : entry.Writes)
        TellWrite(entry.Address, write.Value, WriteUnknownText(SWriteDeactivated));
}

void TRegisterStates::TellWrite(int32_t Address, int32_t Value, const std::string& State) {
    if (!FSilent && FOnWrite)
        FOnWrite(Address, Value, State);
}
