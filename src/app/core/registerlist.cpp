#include "registerlist.h"

#include "entrytags.h"
#include "modbuscodec.h"
#include "pagebridge.h"
#include "pageprotocol.h"
#include "protocoldriver.h"
#include "splittext.h"
#include "textutils.h"

#include <algorithm>
#include <utility>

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

// The runs of overlapping register values of one list, per station and table. Values
// that share a register are read in one request (each value comes from one answer and
// a register from one block), so a run of them longer than one read can never be read
// whole: the value that would make it so is refused.
class TRegisterList::TValueRuns {
public:
    // Joins Entry's registers (on Station) to the runs they overlap; the length of the
    // run it would make when that is longer than one read (nothing joined), else 0.
    uint32_t Join(const TRegisterEntry& Entry, int32_t Station) {
        const uint32_t width = Entry.Width();
        if (width < 2 || Entry.BitTable())
            return 0;
        std::vector<TRun>& runs = RunsOf(Station, Entry.Table);
        TRun run{Entry.Address, Entry.Address + width - 1};
        // Values mostly come in address order: one past every run is appended.
        if (runs.empty() || runs.back().Last < run.First) {
            runs.push_back(run);
            return 0;
        }
        auto it = std::lower_bound(runs.begin(), runs.end(), run.First,
                                   [](const TRun& r, uint32_t a) { return r.Last < a; });
        auto end = it;
        for (; end != runs.end() && end->First <= run.Last; ++end)
            run = TRun{std::min(run.First, end->First), std::max(run.Last, end->Last)};
        const uint32_t length = run.Last - run.First + 1;
        if (length > uint32_t(kModbusRegistersPerRead))
            return length;
        runs.insert(runs.erase(it, end), run);
        return 0;
    }

private:
    // Registers First ... Last, sorted and disjoint per station and table.
    struct TRun {
        uint32_t First;
        uint32_t Last;
    };
    struct TArea {
        int32_t Station;
        TEntryTable Table;
        std::vector<TRun> Runs;
    };
    std::vector<TRun>& RunsOf(int32_t Station, TEntryTable Table) {
        for (TArea& area : FAreas)
            if (area.Station == Station && area.Table == Table)
                return area.Runs;
        FAreas.push_back(TArea{Station, Table, {}});
        return FAreas.back().Runs;
    }

    std::vector<TArea> FAreas;
};

namespace {
// A value that would join a run of overlapping values longer than one read: the run's
// length, the most one read gives.
constexpr const char* SEntryRunTooLongFmt =
    "Invalid register entry: %s: it overlaps other values in a run of %u registers, one "
    "read gives at most %d";
} // namespace

std::string TRegisterList::AddPiece(const std::string& Piece, TComponent* Owner, TValueRuns& Runs) {
    TEntryParse parsed = ParseRegisterEntry(Piece);
    if (!parsed.Ok)
        return parsed.Error;
    const int32_t station =
        parsed.Entry.Station == kCurrentStation ? FPLCStation : parsed.Entry.Station;
    if (const uint32_t run = Runs.Join(parsed.Entry, station))
        return FormatText(SEntryRunTooLongFmt, QuotedPiece(Piece).c_str(), run,
                          kModbusRegistersPerRead);
    const bool takesListStation = parsed.Entry.Station == kCurrentStation;
    TPLCTag* tag = MakeEntryTag(std::move(parsed.Entry), Owner, FSingleWriteFunction);
    try {
        // An entry that names no station takes the list's.
        Add(tag, takesListStation);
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
    TValueRuns runs;
    for (const TPLCTag* tag : FItems)
        if (const TRegisterEntry* entry = EntryOf(tag))
            runs.Join(*entry, entry->Station == kCurrentStation ? FPLCStation : entry->Station);
    std::string firstError;
    for (const std::string& piece : SplitText(Text, SRegListDelimiter)) {
        std::string error = AddPiece(piece, Owner, runs);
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
