#include "registerlist.h"

#include "entrytags.h"
#include "pagebridge.h"
#include "pageprotocol.h"
#include "protocoldriver.h"
#include "splittext.h"
#include "textutils.h"

#include <algorithm>

namespace {

// A list with more entries than a list takes: the number of entries, then the limit.
constexpr const char* STooManyRegistersFmt = "Too many registers in one list: %d, at most %d";

} // namespace

class TRegisterList::TWatcher : public TComponent {
public:
    explicit TWatcher(TRegisterList* List) : TComponent(nullptr), FList(List) {}
    ~TWatcher() override { Destroying(); }

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override {
        TComponent::Notification(AComponent, Operation);
        if (Operation == opRemove)
            FList->Remove(AComponent);
    }

private:
    TRegisterList* FList;
};

TRegisterList::TRegisterList() : FWatcher(std::make_unique<TWatcher>(this)) {}

TRegisterList::~TRegisterList() {
    Clear();
    FWatcher.reset();
}

void TRegisterList::Remove(TComponent* Component) {
    if (Component == FProtocolDriver)
        FProtocolDriver = nullptr;
    FItems.erase(std::remove(FItems.begin(), FItems.end(), Component), FItems.end());
}

template <class F> void TRegisterList::ForEach(F&& Apply) {
    for (TPLCTag* tag : FItems)
        Apply(tag);
}

void TRegisterList::ApplyHandlers(TPLCTag* Tag) {
    if (auto* number = dynamic_cast<TPLCTagNumber*>(Tag)) {
        number->SetOnAsyncValueChange(FOnAsyncValueChange);
        number->SetOnValueChange(FOnValueChange);
        number->SetOnUpdate(FOnUpdate);
    } else if (auto* text = dynamic_cast<TPLCString*>(Tag)) {
        text->SetOnAsyncStringChange(FOnAsyncStringChange);
        text->SetOnValueChangeLast(FOnValueChange);
    }
}

namespace {
// The entry names no station: the list's applies.
bool TakesListStation(const TPLCTag* Tag) {
    const TRegisterEntry* entry = EntryOf(Tag);
    return !entry || entry->Station == kCurrentStation;
}
} // namespace

void TRegisterList::Add(TPLCTag* Tag, bool TakesListStation) {
    FItems.push_back(Tag);
    FWatcher->FreeNotification(Tag);
    ApplyHandlers(Tag);
    if (TakesListStation)
        Tag->SetPLCStation(static_cast<uint32_t>(FPLCStation));
    Tag->SetProtocolDriver(FProtocolDriver);
}

void TRegisterList::Clear() {
    std::vector<TPLCTag*> items;
    items.swap(FItems);
    for (TPLCTag* tag : items)
        FWatcher->RemoveFreeNotification(tag);
    // First to last, as deleting entry 0 until none is left would.
    TProtocolDriver::TTagBatch batch(FProtocolDriver);
    for (TPLCTag* tag : items)
        delete tag;
}

std::string TRegisterList::AddPiece(const std::string& Piece, TComponent* Owner) {
    const TEntryParse parsed = ParseRegisterEntry(Piece);
    if (!parsed.Ok)
        return parsed.Error;
    TPLCTag* tag = MakeEntryTag(parsed.Entry, Owner, FSingleWriteFunction);
    try {
        // An entry that names no station takes the list's.
        Add(tag, parsed.Entry.Station == kCurrentStation);
    } catch (...) {
        Remove(tag);
        delete tag;
        throw;
    }
    return std::string();
}

std::string TRegisterList::Activate(const std::string& Text, TComponent* Owner, bool Append) {
    const int32_t entries = PieceCount(Text, SRegListDelimiter);
    if (entries > kMaxRegisterListEntries)
        return FormatText(STooManyRegistersFmt, entries, kMaxRegisterListEntries);
    TProtocolDriver::TTagBatch batch(FProtocolDriver);
    if (!Append)
        Clear();
    std::string firstError;
    for (const std::string& piece : SplitText(Text, SRegListDelimiter)) {
        std::string error = AddPiece(piece, Owner);
        if (firstError.empty())
            firstError = std::move(error);
    }
    return firstError;
}

TPLCTagNumber* TRegisterList::Find(int32_t Addr) const {
    for (TPLCTag* tag : FItems) {
        const TRegisterEntry* entry = EntryOf(tag);
        if ((!entry || entry->Plain()) && tag->GetMemAddress() == static_cast<uint32_t>(Addr))
            return dynamic_cast<TPLCTagNumber*>(tag);
    }
    return nullptr;
}

TPLCTag* TRegisterList::FindText(const std::string& Text) const {
    if (int32_t address = 0; TryStrToInt32(Text, address))
        return Find(address);
    for (TPLCTag* tag : FItems)
        if (const TRegisterEntry* entry = EntryOf(tag); entry && entry->Text == Text)
            return tag;
    return nullptr;
}

void TRegisterList::SetOnAsyncValueChange(const TASyncValueChangeNotify& Value) {
    FOnAsyncValueChange = Value;
    ForEach([&](TPLCTag* t) { ApplyHandlers(t); });
}

void TRegisterList::SetOnValueChange(const TNotifyEvent& Value) {
    FOnValueChange = Value;
    ForEach([&](TPLCTag* t) { ApplyHandlers(t); });
}

void TRegisterList::SetOnUpdate(const TNotifyEvent& Value) {
    FOnUpdate = Value;
    ForEach([&](TPLCTag* t) { ApplyHandlers(t); });
}

void TRegisterList::SetOnAsyncStringChange(const TASyncStringValueChange& Value) {
    FOnAsyncStringChange = Value;
    ForEach([&](TPLCTag* t) { ApplyHandlers(t); });
}

void TRegisterList::SetPLCStation(int32_t Value) {
    FPLCStation = Value;
    // Each tag registers again with its new address: one batch for all.
    TProtocolDriver::TTagBatch batch(FProtocolDriver);
    ForEach([&](TPLCTag* t) {
        if (TakesListStation(t))
            t->SetPLCStation(static_cast<uint32_t>(Value));
    });
}

void TRegisterList::SetProtocolDriver(TProtocolDriver* Value) {
    // Every tag leaves the old driver and joins the new one: one batch with each.
    TProtocolDriver::TTagBatch leaving(FProtocolDriver);
    TProtocolDriver::TTagBatch joining(Value != FProtocolDriver ? Value : nullptr);
    if (FProtocolDriver != Value) {
        if (FProtocolDriver)
            FWatcher->RemoveFreeNotification(FProtocolDriver);
        if (Value)
            FWatcher->FreeNotification(Value);
    }
    FProtocolDriver = Value;
    ForEach([&](TPLCTag* t) { t->SetProtocolDriver(Value); });
}
