// Device memory manager: the driver's picture of one memory area of one device
// station. It keeps the addresses that registered tags use (with a reference count
// and the shortest scan interval asked for each), groups them into blocks that are
// read with one request each, and caches per block the last values read, when,
// with which result, and read counters. The addresses of one item (a value of several
// registers) always lie in one block, so one answer gives the whole value: a block
// cut at the block size is cut between items, never inside one.
//
// Beyond that picture each block keeps what the scanner and the tags need to trust
// it, and a regrouping does not reset: whether every address holds a value the
// device gave (a block never read holds none: its zeros are not values), a stamp
// that changes with every result stored (values or a fault), the last result, and
// when the scanner last read the block and how many of its reads failed in a row
// (a failing block is read again later and later, up to a bound).
//
// The manager has no lock of its own; its owner serialises every call.
#pragma once

#include "protocoltypes.h"

#include <cstdint>
#include <vector>

// The exception of a size below one (a reservation, a write request).
inline constexpr const char* SSizeAtLeastOne = "The size must be at least 1!";

// One registered address.
struct TMemoryRec {
    int32_t Address = 0;
    int32_t Count = 0;   // registrations covering this address
    int32_t MinScan = 0; // smallest scan interval (ms) ever registered for it
    // Registrations in which this address and the next belong to one item.
    int32_t Joined = 0;
};

class TPLCMemoryManager;

// What the blocks of one manager share: the number of regroupings so far (a block
// made or kept by an earlier one reads as freshly made: counters 0, no result), the
// latest LastUpdate of any block, and the blocks whose holes or scan time must be
// set right at the next regrouping.
struct TRegisterRangeShared;

// One block: a run of addresses read with one request, holes included.
class TRegisterRange {
public:
    TRegisterRange(uint32_t AdrStart, uint32_t AdrEnd);
    virtual ~TRegisterRange() = default;
    TRegisterRange(const TRegisterRange&) = delete;
    TRegisterRange& operator=(const TRegisterRange&) = delete;

    // LastUpdate becomes now.
    void Updated();
    // Index counts from the block's start; one outside the block (a negative one
    // included) throws std::out_of_range.
    double GetValue(int32_t Index) const { return FValues.at(ValueIndex(Index)); }
    void SetValue(int32_t Index, double V);
    int32_t GetSize() const { return FEndAddress - FStartAddress + 1; }
    // Whole milliseconds between LastUpdate and now, either way.
    int64_t GetMsecLastUpdate() const;
    bool NeedRefresh() const;

    int32_t GetAddressStart() const { return FStartAddress; }
    int32_t GetAddressEnd() const { return FEndAddress; }
    TDateTime GetLastUpdate() const { return FLastUpdate; }
    void SetLastUpdate(TDateTime V);
    int64_t GetMilisecondsFromLastUpdate() const { return GetMsecLastUpdate(); }
    uint32_t GetScanTime() const { return FMinScanTime; }
    void SetScanTime(uint32_t V);
    // ---- Scanning and trust (kept across regroupings) ----
    // When the scanner last read the block (0: never) and how many reads in a row
    // failed.
    TDateTime GetLastAttempt() const { return FLastAttempt; }
    uint32_t GetFailures() const { return FFailures; }
    // Records a read of the block by the scanner, finished At with Result.
    void MarkAttempt(TProtocolIOResult Result, TDateTime At);
    // Moves the time of the last read alone (a block set up by hand).
    void SetLastAttempt(TDateTime V) { FLastAttempt = V; }
    // Milliseconds from one read of the block to the next: ScanTime, or while reads
    // fail, at least kMinRetryMs doubled per further failure up to kMaxRetryMs (or
    // ScanTime when that is longer).
    uint32_t RetryInterval() const;
    // Due for a read: never read, or RetryInterval passed since the last read (as of
    // Now, so that a whole plan sees one clock).
    bool NeedRead() const { return NeedReadAt(CrossNow()); }
    bool NeedReadAt(TDateTime Now) const;
    // Every address of the block holds a value the device gave.
    bool HasValues() const { return FHasValues; }
    // Changes with every result stored into the block; 0 = none yet.
    uint64_t GetResultStamp() const { return FResultStamp; }
    // The last result stored (ioNone: none yet) and when.
    TProtocolIOResult GetLastResult() const { return FLastResult; }
    TDateTime GetResultTime() const { return FResultTime; }
    static constexpr uint32_t kMinRetryMs = 100;
    static constexpr uint32_t kMaxRetryMs = 5000;

    uint32_t GetReadSuccess() const { return Fresh() ? 0 : FReadOK; }
    uint32_t GetReadFaults() const { return Fresh() ? 0 : FReadFault; }
    // Counters never go down: each becomes the larger of its value and V.
    void SetReadOK(uint32_t V);
    void SetReadFault(uint32_t V);
    // Result of the last read stored.
    TProtocolIOResult GetLastError() const { return Fresh() ? ioNone : FLastError; }
    void SetLastError(TProtocolIOResult V);
    const TArrayOfDouble& GetValues() const { return FValues; }

private:
    friend class TPLCMemoryManager;

    // True when a regrouping happened since the counters and result were last set.
    bool Fresh() const;
    // Stores a result: a new stamp, the result and its time.
    void StoreResult(TProtocolIOResult Result, TDateTime At);
    // The block no longer holds the device's values for all its addresses.
    void Untrusted();
    // Brings the counters and result to the current regrouping before a change.
    void Renew();
    void MarkDirty();
    // Index as an index of FValues: a negative one becomes one past any vector's size,
    // which at() refuses.
    static size_t ValueIndex(int32_t Index) { return static_cast<size_t>(Index); }
    // The index in FValues of Address, one of the block's.
    size_t Offset(int32_t Address) const { return static_cast<size_t>(Address - FStartAddress); }

    int32_t FStartAddress;
    int32_t FEndAddress;
    TDateTime FLastUpdate = 0;
    uint32_t FMinScanTime = 0;
    uint32_t FReadOK = 0;
    uint32_t FReadFault = 0;
    TArrayOfDouble FValues;
    TProtocolIOResult FLastError = ioNone;
    TRegisterRangeShared* FShared = nullptr;
    uint64_t FGeneration = 0;
    // Registered addresses the block was built for (0 for a block made by hand).
    int32_t FItems = 0;
    // Values or the scan time were set from outside since the last regrouping.
    bool FDirty = false;
    TDateTime FLastAttempt = 0;
    uint32_t FFailures = 0;
    bool FHasValues = false;
    uint64_t FResultStamp = 0;
    TProtocolIOResult FLastResult = ioNone;
    TDateTime FResultTime = 0;
};

// What the blocks holding a range tell about it (GetRangeState).
struct TRangeState {
    // Every address lies in a block that holds the device's values.
    bool HasValues = false;
    // The newest result stamp among the blocks; 0 = no result stored yet.
    uint64_t ResultStamp = 0;
    // ioOk when every block's last result was, else the first failure among them
    // (ioNone when no block has a result yet), and the time of the newest result.
    TProtocolIOResult LastResult = ioNone;
    TDateTime ResultTime = 0;
};

using TRegisterRangeArray = std::vector<TRegisterRange*>;

struct TRegisterRangeShared {
    uint64_t Generation = 0;
    TDateTime MaxLastUpdate = 0;
    TRegisterRangeArray Dirty;
};

class TPLCMemoryManager {
public:
    TPLCMemoryManager();
    virtual ~TPLCMemoryManager();
    TPLCMemoryManager(const TPLCMemoryManager&) = delete;
    TPLCMemoryManager& operator=(const TPLCMemoryManager&) = delete;

    // Registers Size items of RegSize addresses each from Address with scan interval
    // Scan (ms). An item's addresses are never split between two blocks (an item
    // longer than the block size excepted: refuse those before registering them).
    virtual void AddAddress(uint32_t Address, uint32_t Size, uint32_t RegSize, uint32_t Scan);
    virtual void RemoveAddress(uint32_t Address, uint32_t Size, uint32_t RegSize);
    // Stores a device answer; -1 when part of it lies in no block, 0 when all of it
    // was stored, 1 when more was stored than given.
    virtual int32_t SetValues(uint32_t AdrStart, uint32_t Len, uint32_t RegSize,
                              const TArrayOfDouble& Values, TProtocolIOResult LastResult);
    // Serves cached values into Values (its length is the request); same result codes.
    virtual int32_t GetValues(uint32_t AdrStart, uint32_t Len, uint32_t RegSize,
                              TArrayOfDouble& Values, TProtocolIOResult& LastResult,
                              TDateTime& ValueTimeStamp);
    // Records a failed read for every block overlapping the range.
    virtual void SetFault(uint32_t AdrStart, uint32_t Len, uint32_t RegSize,
                          TProtocolIOResult Fault);
    // What the blocks holding AdrStart .. AdrStart + Len − 1 tell about the range.
    void GetRangeState(uint32_t AdrStart, uint32_t Len, TRangeState& State) const;
    // No block holds the device's values or a result any more (they came over a link
    // that is gone): each is handed nothing until it has been read again, at once.
    void Distrust();
    // The block that starts at AdrStart, or null.
    TRegisterRange* BlockAt(uint32_t AdrStart) const;

    // A batch of registrations: from BeginUpdate to the matching EndUpdate (they
    // nest), AddAddress and RemoveAddress only record the addresses, and EndUpdate
    // regroups once over the whole stretch that changed. Registering thousands of
    // neighbouring addresses then costs one pass instead of one pass per address.
    // The blocks must not be used while a batch is open.
    void BeginUpdate();
    void EndUpdate();

    void SetHoleSize(int32_t Size);
    void SetBlockSize(int32_t Size);
    int32_t GetMaxHole() const { return FMaxHole; }
    int32_t GetMaxBlockItems() const { return FMaxBlockSize; }
    // Sum of the sizes of all blocks.
    int32_t GetSize() const;
    // The current blocks; every regrouping may replace them, so do not keep them
    // across a registration change.
    const TRegisterRangeArray& GetBlocks() const { return Blocks; }
    const std::vector<TMemoryRec>& GetAddresses() const { return FAddress; }

protected:
    // The index of Address's record in Idx, when the address is registered.
    bool FindAddress(int32_t Address, size_t& Idx) const;
    // One address; JoinNext: it and the next belong to one item of the registration.
    // True when that changed whether the address is joined to the next.
    bool AddAddress(int32_t Add, int32_t Scan, bool JoinNext);
    bool RemoveAddress(int32_t Add, bool JoinNext);
    // Regroups every address.
    void RebuildBlocks();
    TRegisterRange* CreateRegisterRange(uint32_t AdrStart, uint32_t AdrEnd);

private:
    // One block of a regrouping: its address span, scan time and record index range.
    struct TBlockPlan {
        int32_t Start, End, Scan;
        size_t FirstRec, LastRec;
    };
    void CheckSize(uint32_t Size, uint32_t RegSize) const;
    // Regroups after the addresses First .. Last changed (see the source).
    void Regroup(int64_t First, int64_t Last, bool Everything);
    // Makes the changes recorded in a batch and regroups once.
    void ApplyPending();
    void PrepareBlocks(TDateTime Now);
    void PlanBlocks(size_t FromRec, size_t ToRec);
    // Record Rec and the next are addresses of one item.
    bool JoinedToNext(size_t Rec) const {
        return FAddress[Rec].Joined > 0 && Rec + 1 < FAddress.size() &&
               FAddress[Rec + 1].Address == FAddress[Rec].Address + 1;
    }
    // Closes the planned block Cur before record Next would pass the block size: at the
    // last record boundary inside it that no item crosses.
    void CutBlock(TBlockPlan& Cur, size_t Next);
    void ClearHoles(TRegisterRange* Block, size_t FirstRec) const;
    void CarryOver(TRegisterRange* Dest, const TBlockPlan& Plan, size_t OldFirst,
                   size_t OldLast) const;
    // Index of the first block whose end is at or after Address.
    size_t FirstBlockFrom(int64_t Address) const;
    // Index of the first record at or after Address.
    size_t FirstRecordFrom(int64_t Address) const;

    std::vector<TMemoryRec> FAddress;
    int32_t FMaxHole = 5;
    int32_t FMaxBlockSize = 0;
    TRegisterRangeArray Blocks;
    TRegisterRangeShared FShared;
    // Addresses whose MinScan went down without a regrouping.
    std::vector<int32_t> FScanLowered;
    // Scratch storage kept between regroupings.
    std::vector<TBlockPlan> FPlan;
    TRegisterRangeArray FNewBlocks;
    std::vector<char> FKept;
    // The open batch: its depth and the changes recorded so far, in order.
    struct TPendingChange {
        int64_t First, Last;
        int32_t Scan;
        int32_t ItemSize;
        bool Add;
    };
    int32_t FUpdating = 0;
    std::vector<TPendingChange> FPending;
};
