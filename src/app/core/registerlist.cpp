#include "registerlist.h"

#include "pagebridge.h"
#include "pageprotocol.h"
#include "protocoldriver.h"
#include "splittext.h"
#include "textutils.h"

#include <algorithm>
#include <cstring>

namespace {

// A piece of a register list that is not a number, or a number outside the Modbus
// addresses; the piece is in double quotes.
constexpr const char* SInvalidRegisterAddressFmt = "Invalid register address: \"%s\"";
constexpr const char* SRegisterAddressOutOfRangeFmt =
    "Register address outside the Modbus range 0 to 65535: \"%s\"";
// A list with more entries than a list takes: the number of entries, then the limit.
constexpr const char* STooManyRegistersFmt = "Too many registers in one list: %d, at most %d";
// Ends a piece named in an error that was cut short.
constexpr const char* SEllipsis = "...";

// The error text of the format Fmt (one %s, the piece) for Piece, cut short when it
// is long (a page may send a megabyte without a single delimiter). A NUL character of
// the piece ends the text there, as the status bar and the debug output always had it.
std::string PieceError(const char* Fmt, const std::string& Piece) {
    constexpr size_t Shown = 32;
    const std::string shown = Piece.size() > Shown ? Piece.substr(0, Shown) + SEllipsis : Piece;
    std::string text = FormatText(Fmt, shown.c_str());
    if (const size_t nul = shown.find('\0'); nul != std::string::npos)
        text.resize(static_cast<size_t>(std::strstr(Fmt, "%s") - Fmt) + nul);
    return text;
}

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
    for (TPLCTagNumber* tag : FItems)
        Apply(tag);
}

void TRegisterList::Add(TPLCTagNumber* Tag) {
    FItems.push_back(Tag);
    FWatcher->FreeNotification(Tag);
    Tag->SetOnAsyncValueChange(FOnAsyncValueChange);
    Tag->SetOnValueChange(FOnValueChange);
    Tag->SetOnUpdate(FOnUpdate);
    Tag->SetPLCStation(static_cast<uint32_t>(FPLCStation));
    Tag->SetMemReadFunction(mfReadHoldingRegisters);
    Tag->SetMemWriteFunction(mfWriteMultipleRegisters);
    Tag->SetProtocolDriver(FProtocolDriver);
}

void TRegisterList::Clear() {
    std::vector<TPLCTagNumber*> items;
    items.swap(FItems);
    for (TPLCTagNumber* tag : items)
        FWatcher->RemoveFreeNotification(tag);
    // First to last, as deleting entry 0 until none is left would.
    TProtocolDriver::TTagBatch batch(FProtocolDriver);
    for (TPLCTagNumber* tag : items)
        delete tag;
}

std::string TRegisterList::AddPiece(const std::string& Piece, TComponent* Owner) {
    int32_t address = 0;
    if (!TryStrToInt32(Piece, address))
        return PieceError(SInvalidRegisterAddressFmt, Piece);
    // Never truncated into another register (70000 is not 4464).
    if (address < 0 || address > 65535)
        return PieceError(SRegisterAddressOutOfRangeFmt, Piece);
    auto* tag = new TPLCTagNumber(Owner);
    try {
        tag->SetMemAddress(static_cast<uint32_t>(address));
        Add(tag);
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
    for (TPLCTagNumber* tag : FItems)
        if (tag->GetMemAddress() == static_cast<uint32_t>(Addr))
            return tag;
    return nullptr;
}

void TRegisterList::SetOnAsyncValueChange(const TASyncValueChangeNotify& Value) {
    FOnAsyncValueChange = Value;
    ForEach([&](TPLCTagNumber* t) { t->SetOnAsyncValueChange(Value); });
}

void TRegisterList::SetOnValueChange(const TNotifyEvent& Value) {
    FOnValueChange = Value;
    ForEach([&](TPLCTagNumber* t) { t->SetOnValueChange(Value); });
}

void TRegisterList::SetOnUpdate(const TNotifyEvent& Value) {
    FOnUpdate = Value;
    ForEach([&](TPLCTagNumber* t) { t->SetOnUpdate(Value); });
}

void TRegisterList::SetPLCStation(int32_t Value) {
    FPLCStation = Value;
    // Each tag registers again with its new address: one batch for all.
    TProtocolDriver::TTagBatch batch(FProtocolDriver);
    ForEach([&](TPLCTagNumber* t) { t->SetPLCStation(static_cast<uint32_t>(Value)); });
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
    ForEach([&](TPLCTagNumber* t) { t->SetProtocolDriver(Value); });
}
