#include "plcmemorymanager.h"

#include "exception.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

namespace {
// Result stamps are unique in the process, so a stamp seen before is never reused.
std::atomic<uint64_t> ResultStamps{0};
} // namespace

// ---- TRegisterRange ---------------------------------------------------------------

TRegisterRange::TRegisterRange(uint32_t AdrStart, uint32_t AdrEnd)
    : FStartAddress(static_cast<int32_t>(AdrStart)), FEndAddress(static_cast<int32_t>(AdrEnd)) {
    const int64_t size = int64_t(FEndAddress) - FStartAddress + 1;
    FValues.assign(static_cast<size_t>(std::max<int64_t>(size, 0)), 0.0);
}

bool TRegisterRange::Fresh() const {
    return FShared && FGeneration != FShared->Generation;
}

void TRegisterRange::Renew() {
    if (!Fresh())
        return;
    FReadOK = 0;
    FReadFault = 0;
    FLastError = ioNone;
    FGeneration = FShared->Generation;
}

void TRegisterRange::MarkDirty() {
    if (FShared && !FDirty) {
        FDirty = true;
        FShared->Dirty.push_back(this);
    }
}

void TRegisterRange::StoreResult(TProtocolIOResult Result, TDateTime At) {
    FResultStamp = ResultStamps.fetch_add(1) + 1;
    FLastResult = Result;
    FResultTime = At;
}

void TRegisterRange::Untrusted() {
    FHasValues = false;
    FResultStamp = 0;
    FLastResult = ioNone;
    FLastAttempt = 0; // read it again at once
    FFailures = 0;
}

void TRegisterRange::MarkAttempt(TProtocolIOResult Result, TDateTime At) {
    FLastAttempt = At;
    if (Result == ioOk)
        FFailures = 0;
    else if (FFailures < std::numeric_limits<uint32_t>::max())
        FFailures += 1;
}

uint32_t TRegisterRange::RetryInterval() const {
    if (FFailures == 0)
        return FMinScanTime;
    const uint64_t base = std::max(FMinScanTime, kMinRetryMs);
    const uint64_t backedOff = base << std::min<uint32_t>(FFailures - 1, 16);
    return static_cast<uint32_t>(
        std::min<uint64_t>(backedOff, std::max(FMinScanTime, kMaxRetryMs)));
}

bool TRegisterRange::NeedReadAt(TDateTime Now) const {
    return FLastAttempt == 0 || std::llabs(MilliSecondsBetweenStamps(FLastAttempt, Now)) >=
                                    static_cast<int64_t>(RetryInterval());
}

void TRegisterRange::Updated() {
    SetLastUpdate(CrossNow());
}

void TRegisterRange::SetLastUpdate(TDateTime V) {
    FLastUpdate = V;
    if (FShared)
        FShared->MaxLastUpdate = std::max(FShared->MaxLastUpdate, V);
}

void TRegisterRange::SetValue(int32_t Index, double V) {
    FValues.at(ValueIndex(Index)) = V;
    MarkDirty();
}

void TRegisterRange::SetScanTime(uint32_t V) {
    FMinScanTime = V;
    MarkDirty();
}

// The distance either way: after the wall clock went back (a daylight-saving change),
// a block stamped "later" than now must still come due rather than wait for the
// clock to catch up.
int64_t TRegisterRange::GetMsecLastUpdate() const {
    return std::llabs(MilliSecondsBetweenStamps(FLastUpdate, CrossNow()));
}

bool TRegisterRange::NeedRefresh() const {
    return GetMsecLastUpdate() >= static_cast<int64_t>(FMinScanTime);
}

void TRegisterRange::SetReadOK(uint32_t V) {
    Renew();
    FReadOK = std::max(FReadOK, V);
}

void TRegisterRange::SetReadFault(uint32_t V) {
    Renew();
    FReadFault = std::max(FReadFault, V);
}

void TRegisterRange::SetLastError(TProtocolIOResult V) {
    Renew();
    FLastError = V;
}

// ---- TPLCMemoryManager: addresses -------------------------------------------------

TPLCMemoryManager::TPLCMemoryManager() = default;

TPLCMemoryManager::~TPLCMemoryManager() {
    for (TRegisterRange* block : Blocks)
        delete block;
}

bool TPLCMemoryManager::FindAddress(int32_t Address, size_t& Idx) const {
    Idx = FirstRecordFrom(Address);
    return Idx < FAddress.size() && FAddress[Idx].Address == Address;
}

size_t TPLCMemoryManager::FirstRecordFrom(int64_t Address) const {
    auto it = std::lower_bound(FAddress.begin(), FAddress.end(), Address,
                               [](const TMemoryRec& r, int64_t a) { return r.Address < a; });
    return static_cast<size_t>(it - FAddress.begin());
}

bool TPLCMemoryManager::AddAddress(int32_t Add, int32_t Scan, bool JoinNext) {
    auto pos = FAddress.begin() + static_cast<std::ptrdiff_t>(FirstRecordFrom(Add));
    if (pos != FAddress.end() && pos->Address == Add) {
        pos->Count += 1;
        if (Scan < pos->MinScan) {
            pos->MinScan = Scan;
            FScanLowered.push_back(Add);
        }
        pos->Joined += JoinNext ? 1 : 0;
        return JoinNext && pos->Joined == 1;
    }
    FAddress.insert(pos, TMemoryRec{Add, 1, Scan, JoinNext ? 1 : 0});
    return JoinNext;
}

bool TPLCMemoryManager::RemoveAddress(int32_t Add, bool JoinNext) {
    size_t idx;
    if (!FindAddress(Add, idx))
        return false;
    TMemoryRec& rec = FAddress[idx];
    const bool wasJoined = rec.Joined > 0;
    if (JoinNext && rec.Joined > 0)
        rec.Joined -= 1;
    if (--rec.Count <= 0) {
        FAddress.erase(FAddress.begin() + static_cast<std::ptrdiff_t>(idx));
        return false;
    }
    return wasJoined != (rec.Joined > 0);
}

namespace {
// Address Address + Index of a registration of items of ItemSize addresses belongs to
// one item with the next address.
bool JoinsNext(int64_t Index, uint32_t ItemSize) {
    return ItemSize > 1 && Index % ItemSize != ItemSize - 1;
}
} // namespace

void TPLCMemoryManager::CheckSize(uint32_t Size, uint32_t RegSize) const {
    if (Size == 0 || RegSize == 0)
        throw Exception(SSizeAtLeastOne);
}

void TPLCMemoryManager::AddAddress(uint32_t Address, uint32_t Size, uint32_t RegSize,
                                   uint32_t Scan) {
    CheckSize(Size, RegSize);
    const int64_t last = int64_t(Address) + int64_t(Size) * RegSize - 1;
    if (FUpdating > 0) {
        FPending.push_back(
            {Address, last, static_cast<int32_t>(Scan), static_cast<int32_t>(RegSize), true});
        return;
    }
    const size_t before = FAddress.size();
    bool rejoined = false;
    for (int64_t a = Address; a <= last; ++a)
        rejoined |= AddAddress(static_cast<int32_t>(a), static_cast<int32_t>(Scan),
                               JoinsNext(a - Address, RegSize));
    if (FAddress.size() != before || rejoined)
        Regroup(Address, last, false);
}

void TPLCMemoryManager::RemoveAddress(uint32_t Address, uint32_t Size, uint32_t RegSize) {
    CheckSize(Size, RegSize);
    const int64_t last = int64_t(Address) + int64_t(Size) * RegSize - 1;
    if (FUpdating > 0) {
        FPending.push_back({Address, last, 0, static_cast<int32_t>(RegSize), false});
        return;
    }
    const size_t before = FAddress.size();
    bool rejoined = false;
    for (int64_t a = Address; a <= last; ++a)
        rejoined |= RemoveAddress(static_cast<int32_t>(a), JoinsNext(a - Address, RegSize));
    if (FAddress.size() != before || rejoined)
        Regroup(Address, last, false);
}

void TPLCMemoryManager::BeginUpdate() {
    ++FUpdating;
}

void TPLCMemoryManager::EndUpdate() {
    if (FUpdating == 0 || --FUpdating > 0)
        return;
    ApplyPending();
}

// The batch's changes, address by address in the order they were made, give the
// same records as making them one at a time; the old records and the changes are
// merged in one pass instead of one insertion or removal in the sorted records each.
void TPLCMemoryManager::ApplyPending() {
    struct TStep {
        int32_t Address;
        uint32_t Order;
        int32_t Scan;
        bool Add;
        bool JoinNext;
    };
    std::vector<TStep> steps;
    int64_t first = std::numeric_limits<int64_t>::max();
    int64_t last = std::numeric_limits<int64_t>::min();
    for (const TPendingChange& c : FPending) {
        for (int64_t a = c.First; a <= c.Last; ++a)
            steps.push_back({static_cast<int32_t>(a), static_cast<uint32_t>(steps.size()), c.Scan,
                             c.Add, JoinsNext(a - c.First, static_cast<uint32_t>(c.ItemSize))});
        first = std::min(first, c.First);
        last = std::max(last, c.Last);
    }
    FPending.clear();
    const auto stepBefore = [](const TStep& a, const TStep& b) {
        return a.Address != b.Address ? a.Address < b.Address : a.Order < b.Order;
    };
    // A list activated in address order gives its steps sorted already.
    if (!std::is_sorted(steps.begin(), steps.end(), stepBefore))
        std::sort(steps.begin(), steps.end(), stepBefore);

    std::vector<TMemoryRec> merged;
    merged.reserve(FAddress.size() + steps.size());
    bool grew = false, shrank = false, rescanned = false, rejoined = false;
    size_t r = 0, k = 0;
    while (r < FAddress.size() || k < steps.size()) {
        const bool oldFirst =
            k == steps.size() || (r < FAddress.size() && FAddress[r].Address <= steps[k].Address);
        const int32_t address = oldFirst ? FAddress[r].Address : steps[k].Address;
        const bool had = r < FAddress.size() && FAddress[r].Address == address;
        const TMemoryRec before = had ? FAddress[r++] : TMemoryRec{address, 0, 0};
        TMemoryRec rec = before;
        for (; k < steps.size() && steps[k].Address == address; ++k) {
            const int32_t join = steps[k].JoinNext ? 1 : 0;
            if (!steps[k].Add) {
                rec.Count = std::max(rec.Count - 1, 0);
                rec.Joined = std::max(rec.Joined - join, 0);
            } else if (rec.Count > 0) {
                rec.Count += 1;
                rec.MinScan = std::min(rec.MinScan, steps[k].Scan);
                rec.Joined += join;
            } else {
                rec = TMemoryRec{address, 1, steps[k].Scan, join};
            }
        }
        if (rec.Count <= 0) {
            shrank |= had;
            continue;
        }
        grew |= !had;
        // A lowered scan interval alone waits for the next regrouping, as it does
        // outside a batch; one that went up (the address left and came back) does not.
        if (had && rec.MinScan < before.MinScan)
            FScanLowered.push_back(address);
        rescanned |= had && rec.MinScan > before.MinScan;
        rejoined |= had && (rec.Joined > 0) != (before.Joined > 0);
        merged.push_back(rec);
    }
    FAddress.swap(merged);
    if (!grew && !shrank && !rescanned && !rejoined)
        return;
    // A kept block keeps its holes' values (and its trust) only when its addresses can
    // only have grown or only shrunk; after both, the same span and count may be
    // another set. Blocks beyond the changed addresses kept theirs.
    if (grew && shrank)
        for (TRegisterRange* block : Blocks)
            if (block->FStartAddress <= last && block->FEndAddress >= first)
                block->FItems = -1;
    Regroup(first, last, false);
}

void TPLCMemoryManager::SetHoleSize(int32_t Size) {
    if (Size == FMaxHole)
        return;
    FMaxHole = Size;
    RebuildBlocks();
}

void TPLCMemoryManager::SetBlockSize(int32_t Size) {
    if (Size == FMaxBlockSize)
        return;
    FMaxBlockSize = Size;
    RebuildBlocks();
}

int32_t TPLCMemoryManager::GetSize() const {
    int32_t total = 0;
    for (const TRegisterRange* block : Blocks)
        total += block->GetSize();
    return total;
}

TRegisterRange* TPLCMemoryManager::CreateRegisterRange(uint32_t AdrStart, uint32_t AdrEnd) {
    auto* block = new TRegisterRange(AdrStart, AdrEnd);
    block->FShared = &FShared;
    block->FGeneration = FShared.Generation;
    return block;
}

// ---- TPLCMemoryManager: regrouping -------------------------------------------------
//
// The result of a regrouping is, for every block, what a complete regrouping gives:
// the addresses are walked in ascending order; a block is closed before an address
// that lies more than MaxHole unregistered addresses after the block's end, or that
// would make the block span more than MaxBlockItems addresses; in the second case the
// block ends at its last address that no item joins to the next (the block ends
// before that item, which opens the next block), so no item is split unless it is
// longer than MaxBlockItems by itself. Each resulting block starts with
// counters 0 and no result, holes 0, the values of its registered addresses taken
// from the old block that held them, LastUpdate the regrouping time or the oldest
// LastUpdate of the old blocks it took values from, and as scan time the smallest
// MinScan of its addresses.
//
// Registering or unregistering one range changes that result only near the range,
// so only that stretch is walked again:
// - it starts at the last old block that starts before the range: every address
//   before that block is unchanged, so the walk opens a block there again; with a
//   block size, one block earlier: a block cut at the block size ends where the items
//   of the next block's first addresses allow, so it depends on them too;
// - it ends before the first address beyond Last + MaxHole + 1 that lies more than
//   MaxHole + 1 after its predecessor: the walk opens a block there in the old and
//   the new grouping alike, and the addresses from there on are unchanged.
// Blocks outside the stretch keep their span and values; the per-block state that a
// regrouping resets is reset for them without visiting them: counters and result
// read as fresh once the generation has moved on; holes or scan times set from
// outside are put right through the dirty list; a lowered MinScan is applied to its
// block; and a LastUpdate later than the regrouping time (the clock went back) is
// lowered for all blocks.

void TPLCMemoryManager::RebuildBlocks() {
    Regroup(0, 0, true);
}

void TPLCMemoryManager::ClearHoles(TRegisterRange* Block, size_t FirstRec) const {
    size_t rec = FirstRec;
    for (int32_t a = Block->FStartAddress; a <= Block->FEndAddress; ++a) {
        if (rec < FAddress.size() && FAddress[rec].Address == a)
            ++rec;
        else
            Block->FValues[Block->Offset(a)] = 0.0;
    }
}

void TPLCMemoryManager::PrepareBlocks(TDateTime Now) {
    // Blocks whose values or scan time were set from outside: holes back to 0 and the
    // scan time from the (new) addresses. A block replaced below gets both anyway.
    for (TRegisterRange* block : FShared.Dirty) {
        const size_t first = FirstRecordFrom(block->FStartAddress);
        ClearHoles(block, first);
        int32_t scan = std::numeric_limits<int32_t>::max();
        for (size_t r = first; r < FAddress.size() && FAddress[r].Address <= block->FEndAddress;
             ++r)
            scan = std::min(scan, FAddress[r].MinScan);
        block->FMinScanTime = static_cast<uint32_t>(scan);
        block->FDirty = false;
    }
    FShared.Dirty.clear();

    if (Now < FShared.MaxLastUpdate) {
        FShared.MaxLastUpdate = 0;
        for (TRegisterRange* block : Blocks) {
            block->FLastUpdate = std::min(block->FLastUpdate, Now);
            FShared.MaxLastUpdate = std::max(FShared.MaxLastUpdate, block->FLastUpdate);
        }
    }
}

void TPLCMemoryManager::PlanBlocks(size_t FromRec, size_t ToRec) {
    FPlan.clear();
    if (FromRec >= ToRec)
        return;
    const int64_t reach = int64_t(FMaxHole) + 1;
    const int32_t limit = FMaxBlockSize;
    TBlockPlan cur{FAddress[FromRec].Address, FAddress[FromRec].Address, FAddress[FromRec].MinScan,
                   FromRec, FromRec};
    for (size_t i = FromRec + 1; i < ToRec; ++i) {
        const TMemoryRec& rec = FAddress[i];
        // The block size bounds the span read with one request (holes included):
        // a device refuses a read longer than its protocol allows.
        if (int64_t(rec.Address) > int64_t(cur.End) + reach) {
            FPlan.push_back(cur);
            cur = TBlockPlan{rec.Address, rec.Address, rec.MinScan, i, i};
        } else if (limit != 0 && int64_t(rec.Address) - cur.Start + 1 > limit) {
            CutBlock(cur, i);
        } else {
            cur.End = rec.Address;
            cur.LastRec = i;
            if (rec.MinScan < cur.Scan)
                cur.Scan = rec.MinScan;
        }
    }
    FPlan.push_back(cur);
}

void TPLCMemoryManager::CutBlock(TBlockPlan& Cur, size_t Next) {
    // The first record of the next block: Next, or the first record of the item that
    // Next belongs to when that item started inside Cur.
    size_t first = Next;
    while (first > Cur.FirstRec && JoinedToNext(first - 1))
        --first;
    if (first == Cur.FirstRec)
        first = Next; // one item longer than the block size: it cannot be kept whole
    auto scanOf = [&](size_t From, size_t To) {
        int32_t scan = FAddress[From].MinScan;
        for (size_t r = From + 1; r <= To; ++r)
            scan = std::min(scan, FAddress[r].MinScan);
        return scan;
    };
    FPlan.push_back(TBlockPlan{Cur.Start, FAddress[first - 1].Address,
                               scanOf(Cur.FirstRec, first - 1), Cur.FirstRec, first - 1});
    Cur = TBlockPlan{FAddress[first].Address, FAddress[Next].Address, scanOf(first, Next), first,
                     Next};
}

void TPLCMemoryManager::Regroup(int64_t First, int64_t Last, bool Everything) {
    const TDateTime now = CrossNow();
    FShared.Generation += 1;
    PrepareBlocks(now);

    // The stretch to walk again: records [fromRec, toRec), old blocks [fromBlock, toBlock).
    const int64_t reach = int64_t(FMaxHole) + 1;
    size_t fromRec = 0, toRec = FAddress.size();
    size_t fromBlock = 0, toBlock = Blocks.size();
    if (!Everything) {
        auto startsBefore = std::lower_bound(
            Blocks.begin(), Blocks.end(), First,
            [](const TRegisterRange* b, int64_t a) { return int64_t(b->FStartAddress) < a; });
        fromBlock = static_cast<size_t>(startsBefore - Blocks.begin());
        const size_t back = FMaxBlockSize != 0 ? 2 : 1;
        if (fromBlock > 0) {
            fromBlock -= std::min(fromBlock, back);
            fromRec = FirstRecordFrom(Blocks[fromBlock]->FStartAddress);
        }
        toRec = FirstRecordFrom(Last + reach + 1);
        while (toRec > 0 && toRec < FAddress.size() &&
               int64_t(FAddress[toRec].Address) - FAddress[toRec - 1].Address <= reach)
            ++toRec;
        if (toRec < FAddress.size()) {
            const int64_t next = FAddress[toRec].Address;
            auto it = std::lower_bound(
                Blocks.begin() + static_cast<std::ptrdiff_t>(fromBlock), Blocks.end(), next,
                [](const TRegisterRange* b, int64_t a) { return int64_t(b->FStartAddress) < a; });
            toBlock = static_cast<size_t>(it - Blocks.begin());
        }
    }

    // Phase 1: group the stretch's addresses.
    PlanBlocks(fromRec, toRec);

    // Phase 2: make its blocks, keeping an old block whose span is unchanged.
    FKept.assign(toBlock - fromBlock, 0);
    FNewBlocks.clear();
    size_t old = fromBlock;
    for (const TBlockPlan& plan : FPlan) {
        while (old < toBlock && Blocks[old]->FEndAddress < plan.Start)
            ++old;
        const int32_t items = static_cast<int32_t>(plan.LastRec - plan.FirstRec + 1);
        TRegisterRange* block;
        if (old < toBlock && Blocks[old]->FStartAddress == plan.Start &&
            Blocks[old]->FEndAddress == plan.End) {
            block = Blocks[old];
            FKept[old - fromBlock] = 1;
            // A regrouping follows additions only or removals only, so the same number
            // of addresses in the same span is the same set; otherwise clear the holes.
            // An address added in a former hole holds no value of the device yet.
            if (block->FItems != items)
                ClearHoles(block, plan.FirstRec);
            if (items > block->FItems)
                block->Untrusted();
            block->FLastUpdate = std::min(now, block->FLastUpdate);
        } else {
            block = CreateRegisterRange(static_cast<uint32_t>(plan.Start),
                                        static_cast<uint32_t>(plan.End));
            block->SetLastUpdate(now);
            CarryOver(block, plan, old, toBlock);
        }
        block->FMinScanTime = static_cast<uint32_t>(plan.Scan);
        block->FItems = items;
        FNewBlocks.push_back(block);
    }

    // Phase 3: free the old blocks of the stretch that were not kept, install the new.
    for (size_t i = fromBlock; i < toBlock; ++i)
        if (!FKept[i - fromBlock])
            delete Blocks[i];
    const auto at = Blocks.begin() + static_cast<std::ptrdiff_t>(fromBlock);
    const size_t replaced = toBlock - fromBlock;
    if (replaced == FNewBlocks.size()) {
        std::copy(FNewBlocks.begin(), FNewBlocks.end(), at);
    } else {
        Blocks.erase(at, at + static_cast<std::ptrdiff_t>(replaced));
        Blocks.insert(Blocks.begin() + static_cast<std::ptrdiff_t>(fromBlock), FNewBlocks.begin(),
                      FNewBlocks.end());
    }

    // Lowered scan intervals of addresses in blocks outside the stretch.
    for (int32_t address : FScanLowered) {
        size_t idx;
        const size_t b = FirstBlockFrom(address);
        if (b < Blocks.size() && Blocks[b]->FStartAddress <= address && FindAddress(address, idx))
            Blocks[b]->FMinScanTime =
                std::min(Blocks[b]->FMinScanTime, static_cast<uint32_t>(FAddress[idx].MinScan));
    }
    FScanLowered.clear();
}

void TPLCMemoryManager::CarryOver(TRegisterRange* Dest, const TBlockPlan& Plan, size_t OldFirst,
                                  size_t OldLast) const {
    size_t j = OldFirst;
    const TRegisterRange* lastSource = nullptr;
    // The new block holds the device's values only when every one of its addresses
    // came from a block that held them; it is then as trusted as its oldest source.
    size_t trusted = 0;
    TDateTime attempt = std::numeric_limits<TDateTime>::max();
    for (size_t r = Plan.FirstRec; r <= Plan.LastRec; ++r) {
        const int32_t a = FAddress[r].Address;
        while (j < OldLast && Blocks[j]->FEndAddress < a)
            ++j;
        if (j >= OldLast)
            break;
        const TRegisterRange* old = Blocks[j];
        if (old->FStartAddress > a)
            continue;
        Dest->FValues[Dest->Offset(a)] = old->FValues[old->Offset(a)];
        if (old->FHasValues)
            ++trusted;
        if (old != lastSource) {
            Dest->FLastUpdate = std::min(Dest->FLastUpdate, old->FLastUpdate);
            lastSource = old;
            if (old->FHasValues) {
                Dest->FResultStamp = std::max(Dest->FResultStamp, old->FResultStamp);
                Dest->FResultTime = std::max(Dest->FResultTime, old->FResultTime);
                if (Dest->FLastResult == ioNone || Dest->FLastResult == ioOk)
                    Dest->FLastResult = old->FLastResult;
                attempt = std::min(attempt, old->FLastAttempt);
            }
        }
    }
    if (trusted == Plan.LastRec - Plan.FirstRec + 1) {
        Dest->FHasValues = true;
        Dest->FLastAttempt = attempt;
    } else {
        Dest->Untrusted();
    }
}

// ---- TPLCMemoryManager: values -----------------------------------------------------

size_t TPLCMemoryManager::FirstBlockFrom(int64_t Address) const {
    auto it = std::lower_bound(
        Blocks.begin(), Blocks.end(), Address,
        [](const TRegisterRange* b, int64_t a) { return int64_t(b->FEndAddress) < a; });
    return static_cast<size_t>(it - Blocks.begin());
}

static int32_t MovedResult(int64_t Moved, int64_t Wanted) {
    if (Moved < Wanted)
        return -1;
    return Moved == Wanted ? 0 : 1;
}

int32_t TPLCMemoryManager::SetValues(uint32_t AdrStart, uint32_t /*Len*/, uint32_t /*RegSize*/,
                                     const TArrayOfDouble& Values, TProtocolIOResult LastResult) {
    const int64_t wanted = static_cast<int64_t>(Values.size());
    const int64_t first = AdrStart;
    const int64_t last = first + wanted - 1;
    int64_t moved = 0;
    if (wanted == 0)
        return 0;
    for (size_t i = FirstBlockFrom(first); i < Blocks.size(); ++i) {
        TRegisterRange* block = Blocks[i];
        if (block->FStartAddress > last)
            break;
        const int64_t n = std::min<int64_t>(last, block->FEndAddress) -
                          std::max<int64_t>(first, block->FStartAddress) + 1;
        block->Updated();
        block->SetLastError(LastResult);
        block->SetReadOK(block->GetReadSuccess() + 1);
        block->StoreResult(LastResult, block->FLastUpdate);
        // Only a store that covers the whole block makes all of it the device's.
        if (n == block->GetSize())
            block->FHasValues = true;
        const bool startsInRange = block->FStartAddress >= first;
        auto src = Values.begin() + (startsInRange ? block->FStartAddress - first : 0);
        auto dst = block->FValues.begin() + (startsInRange ? 0 : first - block->FStartAddress);
        std::copy(src, src + n, dst);
        if (block->FItems < block->GetSize())
            block->MarkDirty(); // holes now hold device values
        moved += n;
        if (moved >= wanted)
            break;
    }
    return MovedResult(moved, wanted);
}

int32_t TPLCMemoryManager::GetValues(uint32_t AdrStart, uint32_t Len, uint32_t /*RegSize*/,
                                     TArrayOfDouble& Values, TProtocolIOResult& LastResult,
                                     TDateTime& ValueTimeStamp) {
    const int64_t wanted = static_cast<int64_t>(Values.size());
    const int64_t first = AdrStart;
    const int64_t last = first + std::min<int64_t>(wanted, Len) - 1;
    int64_t moved = 0;
    if (last < first)
        return MovedResult(moved, wanted);
    for (size_t i = FirstBlockFrom(first); i < Blocks.size(); ++i) {
        const TRegisterRange* block = Blocks[i];
        if (block->FStartAddress > last)
            break;
        const int64_t n = std::min<int64_t>(last, block->FEndAddress) -
                          std::max<int64_t>(first, block->FStartAddress) + 1;
        LastResult = block->GetLastError();
        ValueTimeStamp = block->FLastUpdate;
        const bool startsInRange = block->FStartAddress >= first;
        auto src = block->FValues.begin() + (startsInRange ? 0 : first - block->FStartAddress);
        auto dst = Values.begin() + (startsInRange ? block->FStartAddress - first : 0);
        std::copy(src, src + n, dst);
        moved += n;
        if (moved >= wanted)
            break;
    }
    return MovedResult(moved, wanted);
}

void TPLCMemoryManager::SetFault(uint32_t AdrStart, uint32_t Len, uint32_t RegSize,
                                 TProtocolIOResult Fault) {
    const int64_t first = AdrStart;
    const int64_t last = first + int64_t(Len) * RegSize - 1;
    if (last < first)
        return;
    const TDateTime now = CrossNow();
    for (size_t i = FirstBlockFrom(first); i < Blocks.size(); ++i) {
        TRegisterRange* block = Blocks[i];
        if (block->FStartAddress > last)
            break;
        block->SetReadFault(block->GetReadFaults() + 1);
        block->SetLastError(Fault);
        block->StoreResult(Fault, now);
    }
}

void TPLCMemoryManager::GetRangeState(uint32_t AdrStart, uint32_t Len, TRangeState& State) const {
    State = TRangeState();
    const int64_t first = AdrStart;
    const int64_t last = first + int64_t(Len) - 1;
    if (last < first)
        return;
    int64_t covered = 0;
    bool trusted = true;
    bool allOk = true;
    for (size_t i = FirstBlockFrom(first); i < Blocks.size(); ++i) {
        const TRegisterRange* block = Blocks[i];
        if (block->FStartAddress > last)
            break;
        covered += std::min<int64_t>(last, block->FEndAddress) -
                   std::max<int64_t>(first, block->FStartAddress) + 1;
        trusted = trusted && block->FHasValues;
        State.ResultStamp = std::max(State.ResultStamp, block->FResultStamp);
        State.ResultTime = std::max(State.ResultTime, block->FResultTime);
        if (block->FLastResult != ioOk) {
            allOk = false;
            if (State.LastResult == ioNone)
                State.LastResult = block->FLastResult;
        }
    }
    State.HasValues = trusted && covered == int64_t(Len);
    if (allOk && covered > 0)
        State.LastResult = ioOk;
}

void TPLCMemoryManager::Distrust() {
    for (TRegisterRange* block : Blocks)
        block->Untrusted();
}

TRegisterRange* TPLCMemoryManager::BlockAt(uint32_t AdrStart) const {
    const size_t i = FirstBlockFrom(AdrStart);
    return i < Blocks.size() && Blocks[i]->FStartAddress == int64_t(AdrStart) ? Blocks[i] : nullptr;
}
