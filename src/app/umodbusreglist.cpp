/*
 * Keeps a list of device tags that share one set of handlers, station, functions and driver. Each
 * setter stores its value and pushes it to every TPLCTagNumber already listed, and ApplySettings
 * gives the same values to tags added later. A private TWatcher component registers for free
 * notification on every listed tag and on the driver. When either is destroyed elsewhere, its
 * Remove drops the pointer.
 */
#include "umodbusreglist.h"

#include "hsexception.h"
#include "hsstrings.h"
#include "pagebridge.h"
#include "protocoldriver.h"
#include "substrutils.h"

#include <algorithm>

// TMBRegList is not a TComponent itself, so this helper is the one that receives destruction
// notices.
class TMBRegList::TWatcher : public TComponent {
public:
    explicit TWatcher(TMBRegList* List) : TComponent(nullptr), FList(List) {}
    ~TWatcher() override { Destroying(); }

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override {
        TComponent::Notification(AComponent, Operation);
        if (Operation == opRemove)
            FList->Remove(AComponent);
    }

private:
    TMBRegList* FList;
};

TMBRegList::TMBRegList() : FWatcher(std::make_unique<TWatcher>(this)) {}

// Clear still needs FWatcher to unregister the tags, so the watcher is released after it.
TMBRegList::~TMBRegList() {
    Clear();
    FWatcher.reset();
}

// Erase-remove drops every entry equal to Component, so a tag added twice goes entirely.
void TMBRegList::Remove(TComponent* Component) {
    if (Component == FProtocolDriver)
        FProtocolDriver = nullptr;
    FItems.erase(std::remove(FItems.begin(), FItems.end(), Component), FItems.end());
}

template <class F> void TMBRegList::ForEachNumber(F&& Apply) {
    for (TPLCTag* tag : FItems)
        if (auto* number = dynamic_cast<TPLCTagNumber*>(tag))
            Apply(number);
}

// The order is handlers, then station and functions, and the driver last.
void TMBRegList::ApplySettings(TPLCTagNumber* Tag) {
    Tag->SetOnAsyncValueChange(FOnAsyncValueChange);
    Tag->SetOnValueChange(FOnValueChange);
    Tag->SetOnUpdate(FOnUpdate);
    Tag->SetPLCStation(static_cast<uint32_t>(FPLCStation));
    Tag->SetMemReadFunction(static_cast<uint32_t>(FMemReadFunction));
    Tag->SetMemWriteFunction(static_cast<uint32_t>(FMemWriteFunction));
    Tag->SetProtocolDriver(FProtocolDriver);
}

// No check for duplicates is made: adding the same tag twice gives two entries.
void TMBRegList::Add(TPLCTag* Tag) {
    FItems.push_back(Tag);
    FWatcher->FreeNotification(Tag);
    if (auto* number = dynamic_cast<TPLCTagNumber*>(Tag))
        ApplySettings(number);
}

// at() throws before anything changes when Index is out of range; a negative Index becomes a huge
// size_t and throws too. The tag is unregistered before it is deleted, so its destruction does not
// call back into Remove.
void TMBRegList::Delete(int32_t Index) {
    TPLCTag* tag = FItems.at(size_t(Index));
    FItems.erase(FItems.begin() + Index);
    FWatcher->RemoveFreeNotification(tag);
    delete tag;
}

// Without FreeOnDelete the tags live on with their owners. They are only unregistered, so their
// later destruction does not reach this list.
void TMBRegList::Clear() {
    if (!FreeOnDelete) {
        for (TPLCTag* tag : FItems)
            FWatcher->RemoveFreeNotification(tag);
        FItems.clear();
        return;
    }
    while (!FItems.empty())
        Delete(0);
}

void TMBRegList::StartReadMBRegs(const std::string& Cfg, TComponent* Owner, bool Append) {
    if (!Append)
        Clear();
    std::string firstBad;
    bool anyBad = false;
    // Only the first character of SRegListDelimiter splits Cfg. For "10|x|40|y", tags are made for
    // 10 and 40, and the exception then names "x".
    for (const std::string& piece : SubStrList(Cfg, SRegListDelimiter[0])) {
        int32_t address = 0;
        if (!TryStrToInt32(piece, address)) {
            if (!anyBad)
                firstBad = piece;
            anyBad = true;
            continue;
        }
        auto* tag = new TPLCTagNumber(Owner);
        try {
            tag->SetMemAddress(static_cast<uint32_t>(address));
            Add(tag);
        } catch (...) {
            Remove(tag);
            delete tag;
            throw;
        }
    }
    if (anyBad)
        throw Exception(std::string(SInvalidRegisterAddress) + "\"" + firstBad + "\"");
}

TPLCTagNumber* TMBRegList::LocateMBRegByAddr(int32_t Addr) const {
    for (TPLCTag* tag : FItems) {
        auto* number = dynamic_cast<TPLCTagNumber*>(tag);
        // Only TPLCTagNumber entries are compared. Addr is cast to uint32_t, so -1 matches address
        // 4294967295.
        if (number && number->GetMemAddress() == static_cast<uint32_t>(Addr))
            return number;
    }
    return nullptr;
}

// The value is stored as well as pushed, so tags added later receive it through ApplySettings.
void TMBRegList::SetOnAsyncValueChange(const TASyncValueChangeNotify& Value) {
    FOnAsyncValueChange = Value;
    ForEachNumber([&](TPLCTagNumber* t) { t->SetOnAsyncValueChange(Value); });
}

void TMBRegList::SetOnValueChange(const TNotifyEvent& Value) {
    FOnValueChange = Value;
    ForEachNumber([&](TPLCTagNumber* t) { t->SetOnValueChange(Value); });
}

void TMBRegList::SetOnUpdate(const TNotifyEvent& Value) {
    FOnUpdate = Value;
    ForEachNumber([&](TPLCTagNumber* t) { t->SetOnUpdate(Value); });
}

void TMBRegList::SetPLCStation(int32_t Value) {
    FPLCStation = Value;
    ForEachNumber([&](TPLCTagNumber* t) { t->SetPLCStation(static_cast<uint32_t>(Value)); });
}

void TMBRegList::SetMemReadFunction(int32_t Value) {
    FMemReadFunction = Value;
    ForEachNumber([&](TPLCTagNumber* t) { t->SetMemReadFunction(static_cast<uint32_t>(Value)); });
}

void TMBRegList::SetMemWriteFunction(int32_t Value) {
    FMemWriteFunction = Value;
    ForEachNumber([&](TPLCTagNumber* t) { t->SetMemWriteFunction(static_cast<uint32_t>(Value)); });
}

void TMBRegList::SetProtocolDriver(TProtocolDriver* Value) {
    // The watch moves only when the driver actually changes. The value is still pushed to every
    // tag, even when it is unchanged.
    if (FProtocolDriver != Value) {
        if (FProtocolDriver)
            FWatcher->RemoveFreeNotification(FProtocolDriver);
        if (Value)
            FWatcher->FreeNotification(Value);
    }
    FProtocolDriver = Value;
    ForEachNumber([&](TPLCTagNumber* t) { t->SetProtocolDriver(Value); });
}
