#include "pageregisters.h"

#include "apphost.h"
#include "pagebridge.h"
#include "plctagnumber.h"
#include "protocoldriver.h"
#include "textutils.h"

#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The debug lines of a register tag's value events: its address, then its value.
constexpr const char* SDbgAsyncValueChangeFmt = "PLC Tag: Async Value Change: %u:%d";
constexpr const char* SDbgValueChangeFmt = "PLC Tag: Value Change: %u:%d";
constexpr const char* SDbgUpdateFmt = "PLC Tag: Update: %u:%d";

} // namespace

TPageRegisters::TPageRegisters(IAppWindow& Window, IAppEnvironment& Environment)
    : FWindow(Window), FEnvironment(Environment),
      FStates(
          [this](int32_t Address, const std::string& State) {
              FWindow.ExecuteJavaScript(UpdateMBRegStateScript(Address, State));
              if (FOnState)
                  FOnState(Address, State);
          },
          [this](int32_t Address, int32_t Value, const std::string& State) {
              FWindow.ExecuteJavaScript(
                  UpdateMBRegWriteScript(std::to_string(Address), std::to_string(Value), State));
          }) {
    FList.SetOnAsyncValueChange(MakeHandler<&TPageRegisters::AsyncValueChanged>(this));
    FList.SetOnValueChange(MakeHandler<&TPageRegisters::ValueChanged>(this));
    FList.SetOnUpdate(MakeHandler<&TPageRegisters::Updated>(this));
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
    std::vector<int32_t> before;
    if (FOnState)
        for (int32_t i = 0; i < FList.Count(); ++i)
            before.push_back(static_cast<int32_t>(FList.Items(i)->GetMemAddress()));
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
        std::unordered_set<int32_t> now;
        for (int32_t i = 0; i < FList.Count(); ++i)
            now.insert(static_cast<int32_t>(FList.Items(i)->GetMemAddress()));
        for (const int32_t address : std::unordered_set<int32_t>(before.begin(), before.end()))
            if (now.count(address) == 0)
                FOnState(address, SStateNotActive);
    }
    return refusal;
}

void TPageRegisters::TellValue(TPLCTagNumber* Tag) {
    FWindow.ExecuteJavaScript(UpdateMBRegScript(static_cast<int32_t>(Tag->GetMemAddress()),
                                                RoundTagValue(Tag->GetValue())));
}

std::string TPageRegisters::Write(TPLCTagNumber* Tag, int32_t Value) {
    return FStates.Write(Tag, Value);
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

void TPageRegisters::TagLine(const char* Fmt, TPLCTagNumber* Tag) {
    if (!FTracing)
        return;
    TimedDebugLine(FEnvironment,
                   FormatText(Fmt, Tag->GetMemAddress(), RoundTagValue(Tag->GetValue())));
}

void TPageRegisters::AsyncValueChanged(TObject* Sender, const TArrayOfDouble& Value) {
    auto* tag = dynamic_cast<TPLCTagNumber*>(Sender);
    if (!tag)
        return;
    TagLine(SDbgAsyncValueChangeFmt, tag);
    if (Value.empty())
        return;
    const auto address = static_cast<int32_t>(tag->GetMemAddress());
    FWindow.ExecuteJavaScript(UpdateMBRegScript(address, RoundTagValue(Value[0])));
    if (FOnValue)
        FOnValue(address, RoundTagValue(Value[0]));
}

void TPageRegisters::ValueChanged(TObject* Sender) {
    if (auto* tag = dynamic_cast<TPLCTagNumber*>(Sender))
        TagLine(SDbgValueChangeFmt, tag);
}

void TPageRegisters::Updated(TObject* Sender) {
    if (auto* tag = dynamic_cast<TPLCTagNumber*>(Sender))
        TagLine(SDbgUpdateFmt, tag);
}
