#include "pageregisters.h"

#include "apphost.h"
#include "entrytags.h"
#include "pagebridge.h"
#include "plctagnumber.h"
#include "protocoldriver.h"
#include "textutils.h"

#include <cstdlib>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The debug lines of a register tag's value events: its name, then its value.
constexpr const char* SDbgAsyncValueChangeFmt = "PLC Tag: Async Value Change: %s:%s";
constexpr const char* SDbgValueChangeFmt = "PLC Tag: Value Change: %s:%s";
constexpr const char* SDbgUpdateFmt = "PLC Tag: Update: %s:%s";
// The status bar's text of a page write refused before it went out: the register's
// name, the value and why.
constexpr const char* SWriteRefusedFmt = "Write of %s to register \"%s\" not sent: %s";

} // namespace

TPageRegisters::TPageRegisters(IAppWindow& Window, IAppEnvironment& Environment)
    : FWindow(Window), FEnvironment(Environment),
      FStates(
          [this](const std::string& Name, const std::string& State) {
              FWindow.ExecuteJavaScript(UpdateMBRegStateScript(Name, State));
              if (FOnState)
                  FOnState(Name, State);
          },
          [this](const std::string& Name, const std::string& Value, const std::string& State) {
              FWindow.ExecuteJavaScript(UpdateMBRegWriteScript(Name, Value, State));
          }) {
    FList.SetOnAsyncValueChange(MakeHandler<&TPageRegisters::AsyncValueChanged>(this));
    FList.SetOnValueChange(MakeHandler<&TPageRegisters::ValueChanged>(this));
    FList.SetOnUpdate(MakeHandler<&TPageRegisters::Updated>(this));
    FList.SetOnAsyncStringChange(MakeHandler<&TPageRegisters::AsyncStringChanged>(this));
}

TPageRegisters::~TPageRegisters() {
    Quiet();
    Release();
}

void TPageRegisters::SetObservers(TValueObserver OnValue, TStateObserver OnState) {
    FOnValue = std::move(OnValue);
    FOnState = std::move(OnState);
}

std::string TPageRegisters::Activate(const std::string& Text) {
    std::vector<std::string> before;
    if (FOnState)
        for (int32_t i = 0; i < FList.Count(); ++i)
            before.push_back(PageNameOf(FList.Items(i)));
    // Every register made is followed, also when a bad piece was refused or a lower
    // layer failed on the way.
    auto watchAll = [this] {
        for (int32_t i = 0; i < FList.Count(); ++i)
            FStates.Watch(FList.Items(i));
    };
    std::string refusal;
    try {
        refusal = FList.Activate(Text, &FTagOwner, false);
    } catch (...) {
        watchAll();
        throw;
    }
    watchAll();
    // The registers that left the list are no longer followed.
    if (!before.empty()) {
        std::unordered_set<std::string> now;
        for (int32_t i = 0; i < FList.Count(); ++i)
            now.insert(PageNameOf(FList.Items(i)));
        for (const std::string& name :
             std::unordered_set<std::string>(before.begin(), before.end()))
            if (now.count(name) == 0)
                FOnState(name, SStateNotActive);
    }
    return refusal;
}

void TPageRegisters::TellValue(TPLCTag* Tag) {
    FWindow.ExecuteJavaScript(UpdateMBRegScript(PageNameOf(Tag), EntryValueText(Tag)));
}

std::string TPageRegisters::Refuse(TPLCTag* Tag, const std::string& Value, const char* Reason) {
    const std::string name = PageNameOf(Tag);
    FWindow.ExecuteJavaScript(UpdateMBRegWriteScript(name, Value, WriteNotSentText(Reason)));
    return FormatText(SWriteRefusedFmt, QuotedPiece(Value).c_str(), name.c_str(), Reason);
}

std::string TPageRegisters::Write(TPLCTag* Tag, const std::string& Value) {
    const TRegisterEntry* entry = EntryOf(Tag);
    if (entry && !entry->Writable())
        return Refuse(Tag, Value, SStateReadOnly);
    if (auto* text = dynamic_cast<TEntryStringTag*>(Tag)) {
        if (text->DeviceBytes(Value) > entry->StringBytes)
            return Refuse(Tag, Value, SStateInvalidValue);
        return FStates.Write(Tag, Value, [text, Value] { text->WriteText(Value); });
    }
    auto* number = dynamic_cast<TPLCTagNumber*>(Tag);
    if (!number)
        return Refuse(Tag, Value, SStateInvalidValue);
    if (!entry || entry->Plain() || entry->BitTable()) {
        // A plain register takes a 16-bit number, unsigned or signed (-3 is 65533, as
        // it always was), in the page's notations; a coil 0 or 1. Nothing wider is cut
        // into 16 bits (70000 is not 4464).
        int32_t v = 0;
        const bool coil = entry && entry->BitTable();
        if (!TryStrToInt32(Value, v) || v < (coil ? 0 : -32768) || v > (coil ? 1 : 65535))
            return Refuse(Tag, Value, SStateInvalidValue);
        return FStates.Write(Tag, std::to_string(v), [number, v] { number->SetValue(v); });
    }
    uint64_t bits = 0;
    if (!ParseEntryValue(*entry, Value, bits))
        return Refuse(Tag, Value, SStateInvalidValue);
    return FStates.Write(Tag, Value, [number, bits] { number->ScanWriteElementBits(bits); });
}

void TPageRegisters::SetDriver(TProtocolDriver* Driver) {
    FList.SetProtocolDriver(Driver);
}

void TPageRegisters::SetStation(int32_t Station) {
    FList.SetPLCStation(Station);
}

void TPageRegisters::SetLinkUp(bool Up) {
    FStates.SetLinkUp(Up);
}

void TPageRegisters::RegistrationsChanged() {
    FStates.RegistrationsChanged();
}

void TPageRegisters::Quiet() {
    // The registers freed from here on tell the page nothing more.
    FStates.Silence();
    FOnValue = nullptr;
    FOnState = nullptr;
    FList.SetOnAsyncValueChange({});
    FList.SetOnValueChange({});
    FList.SetOnUpdate({});
}

void TPageRegisters::Release() {
    FList.Clear();
}

// ---- Value handlers of the register tags ---------------------------------------------

void TPageRegisters::TagLine(const char* Fmt, TPLCTag* Tag) {
    TimedDebugLine(FEnvironment,
                   FormatText(Fmt, PageNameOf(Tag).c_str(), EntryValueText(Tag).c_str()));
}

void TPageRegisters::AsyncValueChanged(TObject* Sender, const TArrayOfDouble& Value) {
    auto* tag = dynamic_cast<TPLCTagNumber*>(Sender);
    if (!tag)
        return;
    TagLine(SDbgAsyncValueChangeFmt, tag);
    if (Value.empty())
        return;
    // A plain register tells the value of the change itself, as it always did.
    const TRegisterEntry* entry = EntryOf(tag);
    const bool plain = !entry || entry->Plain();
    const std::string name = PageNameOf(tag);
    const std::string text = plain ? std::to_string(RoundTagValue(Value[0])) : EntryValueText(tag);
    FWindow.ExecuteJavaScript(UpdateMBRegScript(name, text));
    // The observers get the number the page was told (a 64-bit one as near as a double
    // holds it).
    if (FOnValue)
        FOnValue(name, plain ? RoundTagValue(Value[0]) : std::strtod(text.c_str(), nullptr));
}

void TPageRegisters::AsyncStringChanged(TObject* Sender, const std::string& Value) {
    auto* tag = dynamic_cast<TPLCTag*>(Sender);
    if (!tag)
        return;
    TagLine(SDbgAsyncValueChangeFmt, tag);
    FWindow.ExecuteJavaScript(UpdateMBRegScript(PageNameOf(tag), Value));
}

void TPageRegisters::ValueChanged(TObject* Sender) {
    if (auto* tag = dynamic_cast<TPLCTag*>(Sender))
        TagLine(SDbgValueChangeFmt, tag);
}

void TPageRegisters::Updated(TObject* Sender) {
    if (auto* tag = dynamic_cast<TPLCTag*>(Sender))
        TagLine(SDbgUpdateFmt, tag);
}
