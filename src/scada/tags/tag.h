// The root of every tag: an object standing for a value (or a block of values) held
// in a device. It carries the settings all tags share, the four communication
// counters, the user events and the change notification, which runs synchronously
// and then once more, deferred, through the main thread's queue.
#pragma once

#include "component.h"
#include "handler.h"
#include "protocoltypes.h"
#include "sparsestring.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Deferred value change: Sender (the tag) and the change data.
using TASyncValueChangeNotify = THandler<TObject*, const TArrayOfDouble&>;
// Handlers of dependants, called in index order.
using TTagNotificationList = std::vector<TNotifyEvent>;
// A time in milliseconds.
using TRefreshTime = uint32_t;

class TTag : public TComponent {
public:
    explicit TTag(TComponent* AOwner);
    ~TTag() override;

    // Change sequence: OnValueChangeFirst, the change list, OnValueChangeLast, then the
    // deferred OnAsyncValueChange through the main thread's queue.
    void NotifyChange();
    void NotifyReadOk();
    void NotifyReadFault();
    void NotifyWriteOk();
    void NotifyWriteFault();
    void NotifyUpdate();

    // Registration of dependants' handlers.
    void AddReadOkHandler(const TNotifyEvent& Handler);
    void AddReadFaultHandler(const TNotifyEvent& Handler);
    void AddWriteOkHandler(const TNotifyEvent& Handler);
    void AddWriteFaultHandler(const TNotifyEvent& Handler);
    void AddTagChangeHandler(const TNotifyEvent& Handler);
    void AddRemoveTagHandler(const TNotifyEvent& Handler);
    // A handler with the kind of event it is for.
    enum class THandlerKind : uint8_t { ReadOk, ReadFault, WriteOk, WriteFault, Change, Removal };
    using THandlerList = std::vector<std::pair<THandlerKind, TNotifyEvent>>;
    // Adds every handler of Handlers, in order. A tag without handlers takes the list
    // itself, so the thousands of registers a page follows the same way share one.
    void AddHandlers(const std::shared_ptr<const THandlerList>& Handlers);
    // Removes every handler bound to Obj from all six lists.
    void RemoveAllHandlersFromObject(const void* Obj);
    // The distinct objects bound into the change list, in first-appearance order.
    int CountObjectsLinkedWithTagChangeHandler() const;
    void* GetObjectLinkedWithTagChangeHandler(int Index) const;

    bool GetAutoRead() const { return FAutoRead; }
    bool GetAutoWrite() const { return FAutoWrite; }
    uint32_t GetCommReadErrors() const { return FCommReadErrors; }
    uint32_t GetCommReadsOK() const { return FCommReadOK; }
    uint32_t GetCommWriteErrors() const { return FCommWriteErrors; }
    uint32_t GetCommWritesOk() const { return FCommWriteOk; }
    uint32_t GetPLCRack() const { return FRack; }
    uint32_t GetPLCSlot() const { return FSlot; }
    uint32_t GetPLCStation() const { return FStation; }
    uint32_t GetMemFile_DB() const { return PFile_DB; }
    uint32_t GetMemAddress() const { return FAddress; }
    uint32_t GetMemSubElement() const { return FSubElement; }
    uint32_t GetSize() const { return FSize; }
    const std::string& GetLongAddress() const { return FPath.Get(); }
    uint32_t GetMemReadFunction() const { return FReadFunction; }
    uint32_t GetMemWriteFunction() const { return FWriteFunction; }
    uint32_t GetRetries() const { return FRetries; }
    TRefreshTime GetRefreshTime() const { return FUpdateTime; }
    TRefreshTime GetUpdateTime() const { return FUpdateTime; }

    TNotifyEvent GetOnReadOK() const { return FOnReadOk; }
    void SetOnReadOK(const TNotifyEvent& Value) { FOnReadOk = Value; }
    TNotifyEvent GetOnReadFail() const { return FOnReadFail; }
    void SetOnReadFail(const TNotifyEvent& Value) { FOnReadFail = Value; }
    TNotifyEvent GetOnWriteOk() const { return FOnWriteOk; }
    void SetOnWriteOk(const TNotifyEvent& Value) { FOnWriteOk = Value; }
    TNotifyEvent GetOnWriteFail() const { return FOnWriteFail; }
    void SetOnWriteFail(const TNotifyEvent& Value) { FOnWriteFail = Value; }
    TNotifyEvent GetOnValueChangeFirst() const { return FOnValueChangeFirst; }
    void SetOnValueChangeFirst(const TNotifyEvent& Value) { FOnValueChangeFirst = Value; }
    // OnValueChange and OnValueChangeLast are two names of one handler.
    TNotifyEvent GetOnValueChangeLast() const { return FOnValueChangeLast; }
    void SetOnValueChangeLast(const TNotifyEvent& Value) { FOnValueChangeLast = Value; }
    TNotifyEvent GetOnValueChange() const { return FOnValueChangeLast; }
    void SetOnValueChange(const TNotifyEvent& Value) { FOnValueChangeLast = Value; }
    TASyncValueChangeNotify GetOnAsyncValueChange() const { return FOnAsyncValueChange; }
    void SetOnAsyncValueChange(const TASyncValueChangeNotify& Value) {
        FOnAsyncValueChange = Value;
    }
    TNotifyEvent GetOnUpdate() const { return FOnUpdate; }
    void SetOnUpdate(const TNotifyEvent& Value) { FOnUpdate = Value; }

protected:
    // Whether the change sequence has a deferred handler to queue for.
    virtual bool HasAsyncChangeHandler() const { return FOnAsyncValueChange.Assigned(); }
    // Deferred delivery: AsyncNotifyChange(Data), then ReleaseChangeData(Data).
    virtual void AsyncMethod(int64_t Data);
    virtual void AsyncNotifyChange(void* Data);
    // A snapshot of the change data, owned by the caller (null: nothing to carry).
    virtual void* GetValueChangeData();
    virtual void ReleaseChangeData(void* Data);

    // Drops every pending deferred notification of this tag, releasing its snapshot.
    // A class that overrides ReleaseChangeData calls it from its own destructor, so
    // its snapshots are released by its own code.
    void CancelPendingNotifications();

    // The identification, made now when it is still pending.
    const std::string& TagGUID() const;

    void IncCommReadOK(uint32_t Value);
    void IncCommReadFaults(uint32_t Value);
    void IncCommWriteOK(uint32_t Value);
    void IncCommWriteFaults(uint32_t Value);

    // Handlers other objects added, each with its kind, in the order added: none (and
    // no memory) for most tags; tags given the same handlers at once share one list.
    std::shared_ptr<const THandlerList> FHandlers;
    bool FAutoRead = false;
    bool FAutoWrite = false;
    uint32_t FCommReadErrors = 0;
    uint32_t FCommReadOK = 0;
    uint32_t FCommWriteErrors = 0;
    uint32_t FCommWriteOk = 0;
    uint32_t FRack = 0;
    uint32_t FSlot = 0;
    uint32_t FStation = 0;
    uint32_t PFile_DB = 0;
    uint32_t FAddress = 0;
    uint32_t FSubElement = 0;
    uint32_t FSize = 0;
    TSparseString FPath;
    uint32_t FReadFunction = 0;
    uint32_t FWriteFunction = 0;
    uint32_t FRetries = 0;
    TRefreshTime FUpdateTime = 1000;
    TNotifyEvent FOnReadOk;
    TNotifyEvent FOnReadFail;
    TNotifyEvent FOnWriteOk;
    TNotifyEvent FOnWriteFail;
    TNotifyEvent FOnValueChangeFirst;
    TNotifyEvent FOnValueChangeLast;
    TASyncValueChangeNotify FOnAsyncValueChange;
    TNotifyEvent FOnUpdate;
    // The identification. A fresh tag's is made when first asked for (most tags
    // never are), which saves every register of a page a random draw and a string.
    mutable TSparseString FGUID;
    mutable bool FGUIDPending = false;
    bool FFirstUpdate = true;

private:
    friend class TTagManager; // compares identifications
    void CallList(THandlerKind Kind);
    void AddHandler(THandlerKind Kind, const TNotifyEvent& Handler);
    // The handlers of one kind, in the order added.
    TTagNotificationList HandlersOf(THandlerKind Kind) const;
};
