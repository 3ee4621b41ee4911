#include "pagestate.h"

#include "commport.h"
#include "entrytags.h"
#include "plctagnumber.h"
#include "protocoldriver.h"
#include "textutils.h"

#include <algorithm>
#include <exception>

namespace {

// A register's state, or a write's outcome.
constexpr const char* SStateOk = "ok";
// The port is not connected: a value is not current, a write was not sent.
constexpr const char* SStateNoLink = "no link";
// The device did not answer in time (a write: it may or may not have acted).
constexpr const char* SStateTimeout = "timeout";
// The device refused the request, with its exception code in decimal.
constexpr const char* SStateExceptionFmt = "exception %d";
// The answer could not be used: foreign, broken or short, or the transfer failed.
constexpr const char* SStateCommError = "comm error";
// A write the device may or may not have acted on, and a write that never went out;
// each with why.
constexpr const char* SWriteUnknownFmt = "unknown: %s";
constexpr const char* SWriteNotSentFmt = "not sent: %s";
// The register was deactivated before the device's answer came.
constexpr const char* SWriteDeactivated = "deactivated";
// The register lies outside the Modbus table.
constexpr const char* SWriteInvalidAddress = "invalid address";
// Another device or station was chosen before the device's answer came.
constexpr const char* SWriteDeviceChanged = "device changed";
// The link state: the phase's word, then the device text.
constexpr const char* SLinkStateFmt = "%s %s";
constexpr const char* SLinkConnected = "connected";
constexpr const char* SLinkConnecting = "connecting";
constexpr const char* SLinkReconnecting = "reconnecting";
constexpr const char* SLinkLost = "lost";
constexpr const char* SLinkClosed = "closed";

} // namespace

TStateCode ResultStateCode(TProtocolIOResult Result) {
    // Every result the page can meet; an exception answer carries the device's code.
    static const struct {
        TProtocolIOResult Result;
        uint8_t Code;
    } table[] = {
        {ioOk, scOk},
        {ioNullDriver, scNoLink},
        {ioTimeOut, scTimeout},
        {ioEmptyPacket, scTimeout}, // not even the start of an answer came
        {ioIllegalFunction, scException + 1},
        {ioIllegalRegAddress, scException + 2},
        {ioIllegalValue, scException + 3},
        {ioPLCError, scException + 4},
        {ioAcknowledge, scException + 5},
        {ioBusy, scException + 6},
        {ioNACK, scException + 7},
        {ioMemoryParityError, scException + 8},
        {ioGatewayUnavailable, scException + 10},
        {ioDeviceGatewayFailedToRespond, scException + 11},
        {ioReadOnlyProtocol, scReadOnly},
    };
    for (const auto& entry : table)
        if (entry.Result == Result)
            return static_cast<TStateCode>(entry.Code);
    return scCommError;
}

std::string StateCodeText(TStateCode Code) {
    static const char* const texts[] = {
        "", SStateNoLink, SStateOk, SStateTimeout, SStateCommError, SStateReadOnly};
    static_assert(std::size(texts) == scException);
    if (Code >= scException)
        return FormatText(SStateExceptionFmt, Code - scException);
    return texts[Code];
}

std::string ResultStateText(TProtocolIOResult Result) {
    return StateCodeText(ResultStateCode(Result));
}

std::string WriteNotSentText(const char* Reason) {
    return FormatText(SWriteNotSentFmt, Reason);
}

std::string WriteUnknownText(const char* Reason) {
    return FormatText(SWriteUnknownFmt, Reason);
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
    const TStateCode code = ResultStateCode(Result);
    std::string state = StateCodeText(code);
    if (code == scOk || code >= scException)
        return state;
    return WriteUnknownText(state.c_str());
}

std::string LinkStateText(TLinkPhase Phase, const std::string& DeviceText) {
    static const char* const words[] = {SLinkClosed, SLinkConnecting, SLinkConnected,
                                        SLinkReconnecting, SLinkLost};
    const auto index = static_cast<size_t>(Phase);
    return FormatText(SLinkStateFmt, index < std::size(words) ? words[index] : SLinkClosed,
                      DeviceText.c_str());
}

// ---- TRegisterStates ----------------------------------------------------------------

TRegisterStates::TRegisterStates(TStateCall OnState, TWriteCall OnWrite)
    : FOnState(std::move(OnState)), FOnWrite(std::move(OnWrite)) {
    using TKind = TTag::THandlerKind;
    FTagHandlers = std::make_shared<const TTag::THandlerList>(TTag::THandlerList{
        {TKind::ReadOk, MakeHandler<&TRegisterStates::ReadOk>(this)},
        {TKind::ReadFault, MakeHandler<&TRegisterStates::ReadFault>(this)},
        {TKind::WriteOk, MakeHandler<&TRegisterStates::WriteOk>(this)},
        {TKind::WriteFault, MakeHandler<&TRegisterStates::WriteFault>(this)},
        {TKind::Removal, MakeHandler<&TRegisterStates::Removed>(this)},
    });
}

TRegisterStates::~TRegisterStates() {
    for (const TEntry& entry : FEntries)
        if (entry.Tag)
            entry.Tag->RemoveAllHandlersFromObject(this);
}

TRegisterStates::TEntry* TRegisterStates::Find(TObject* Sender) {
    const uint32_t* pos = FIndex.Find(Sender);
    return pos ? &FEntries[*pos] : nullptr;
}

void TRegisterStates::Watch(TPLCTag* Tag) {
    if (!Tag || Find(Tag))
        return;
    FIndex.Set(static_cast<TObject*>(Tag), static_cast<uint32_t>(FEntries.size()));
    FEntries.push_back({Tag});
    Tag->AddHandlers(FTagHandlers);
    Tell(FEntries.back());
}

void TRegisterStates::Tell(TEntry& Entry) {
    const TStateCode state = FLinkUp ? Entry.Read : scNoLink;
    if (state == scNone || state == Entry.Told)
        return;
    Entry.Told = state;
    if (!FSilent && FOnState)
        FOnState(PageNameOf(Entry.Tag), StateCodeText(state));
}

void TRegisterStates::SetLinkUp(bool Up) {
    if (Up == FLinkUp)
        return;
    FLinkUp = Up;
    // By index: a page call may add registers (never remove them) meanwhile.
    for (size_t i = 0; i < FEntries.size(); ++i) {
        if (!FEntries[i].Tag)
            continue;
        if (!Up)
            FEntries[i].Read = scNone;
        Tell(FEntries[i]);
    }
}
namespace {
// The port the tag's requests go through is connected.
bool PortConnected(TPLCTag* Tag) {
    TProtocolDriver* driver = Tag->GetProtocolDriver();
    TCommPortDriver* port = driver ? driver->GetCommunicationPort() : nullptr;
    return port && port->ReallyActive();
}

// The number of the tag's current registration with Driver (0: none).
uint64_t RegistrationWith(TProtocolDriver* Driver, TPLCTag* Tag) {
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
    entry->Read = ResultStateCode(Ok ? ioOk : entry->Tag->GetLastASyncReadStatus());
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
    const auto writes = FWrites.find(Sender);
    if (writes == FWrites.end())
        return; // not a write of the page
    const TPendingWrite write = std::move(writes->second.front());
    writes->second.erase(writes->second.begin());
    if (writes->second.empty())
        FWrites.erase(writes);
    TellWrite(write.Name, write.Value, WriteStateText(result));
}

void TRegisterStates::DropEndedWrites(const TEntry& Entry) {
    // Copies: the page calls below may add entries, which moves them.
    TPLCTag* const tag = Entry.Tag;
    const auto writes = FWrites.find(static_cast<TObject*>(tag));
    if (writes == FWrites.end())
        return;
    std::vector<TPendingWrite>& pending = writes->second;
    size_t ended = 0;
    for (; ended < pending.size(); ++ended) {
        const TPendingWrite& write = pending[ended];
        if (write.Driver == tag->GetProtocolDriver() &&
            write.Registration == RegistrationWith(write.Driver, tag))
            break; // its answer may still come; so may those of the later ones
    }
    const std::vector<TPendingWrite> dropped(pending.begin(), pending.begin() + ptrdiff_t(ended));
    pending.erase(pending.begin(), pending.begin() + ptrdiff_t(ended));
    if (pending.empty())
        FWrites.erase(writes);
    for (const TPendingWrite& write : dropped)
        TellWrite(write.Name, write.Value, WriteUnknownText(SWriteDeviceChanged));
}

void TRegisterStates::RegistrationsChanged() {
    // By index, in activation order: a page call may add registers meanwhile.
    for (size_t i = 0; i < FEntries.size() && !FWrites.empty(); ++i)
        if (FEntries[i].Tag)
            DropEndedWrites(FEntries[i]);
}

std::string TRegisterStates::Write(TPLCTagNumber* Tag, int32_t Value) {
    return Write(Tag, std::to_string(Value), [Tag, Value] { Tag->SetValue(Value); });
}

std::string TRegisterStates::Write(TPLCTag* Tag, const std::string& Value,
                                   const std::function<void()>& Start) {
    Watch(Tag);
    const std::string name = PageNameOf(Tag);
    if (!PortConnected(Tag)) {
        TellWrite(name, Value, WriteNotSentText(SStateNoLink));
        return std::string();
    }
    FStarting = Tag;
    FStartResult.reset();
    try {
        Start();
    } catch (const std::exception& e) {
        // The tag refuses the value (beyond its limits): an outcome like any other.
        FStarting = nullptr;
        TellWrite(name, Value, WriteNotSentText(SStateInvalidValue));
        return e.what();
    }
    FStarting = nullptr;
    if (!FStartResult) {
        TProtocolDriver* driver = Tag->GetProtocolDriver();
        FWrites[static_cast<TObject*>(Tag)].push_back(
            {name, Value, driver, RegistrationWith(driver, Tag)});
        return std::string();
    }
    TellWrite(name, Value, WriteStateText(*FStartResult));
    return std::string();
}

void TRegisterStates::Removed(TObject* Sender) {
    const uint32_t* pos = FIndex.Find(Sender);
    if (!pos)
        return;
    FEntries[*pos] = TEntry{};
    FIndex.Erase(Sender);
    ++FHoles;
    if (FHoles * 2 > FEntries.size())
        CloseHoles();
    // Writes still waiting went to the device, but their answer will not come back.
    const auto writes = FWrites.find(Sender);
    if (writes == FWrites.end())
        return;
    const std::vector<TPendingWrite> pending = std::move(writes->second);
    FWrites.erase(writes);
    for (const TPendingWrite& write : pending)
        TellWrite(write.Name, write.Value, WriteUnknownText(SWriteDeactivated));
}

void TRegisterStates::CloseHoles() {
    FEntries.erase(std::remove_if(FEntries.begin(), FEntries.end(),
                                  [](const TEntry& e) { return e.Tag == nullptr; }),
                   FEntries.end());
    FHoles = 0;
    FIndex.Clear();
    for (size_t i = 0; i < FEntries.size(); ++i)
        FIndex.Set(static_cast<TObject*>(FEntries[i].Tag), static_cast<uint32_t>(i));
}

void TRegisterStates::TellWrite(const std::string& Name, const std::string& Value,
                                const std::string& State) {
    if (!FSilent && FOnWrite)
        FOnWrite(Name, Value, State);
}
