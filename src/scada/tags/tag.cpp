/*
 * Base of every tag. It holds the lazily made GUID, the handler lists and the counters, and fires
 * each result's notifications. Handlers of all kinds share one immutable list that is replaced,
 * never edited, whenever one is added or removed. A change notification runs the first event, the
 * list handlers and the last event in that order. It then may queue a call to the main thread that
 * carries data from GetValueChangeData, and every path it takes releases that data through
 * ReleaseChangeData.
 */
#include "tag.h"

#include "guid.h"
#include "mainthread.h"

#include <algorithm>
#include <iterator>

TTag::TTag(TComponent* AOwner) : TComponent(AOwner) {
    // Only a tag built outside loading or reading marks its GUID pending; a restored tag gets none
    // here.
    FGUIDPending = !IsLoading() && !IsReading();
}

const std::string& TTag::TagGUID() const {
    // The flag is cleared first so the creation runs at most once, and a GUID set in between is
    // kept.
    if (FGUIDPending) {
        FGUIDPending = false;
        if (FGUID.IsEmpty())
            FGUID = CreateGUIDString();
    }
    return FGUID.Get();
}

// Removal handlers still see the list, then it is dropped and queued calls for this tag are
// cancelled so none reaches a destroyed tag.
TTag::~TTag() {
    Destroying();
    CallList(THandlerKind::Removal);
    FHandlers.reset();
    CancelPendingNotifications();
}

// Returns the handlers of one kind in registration order, or an empty list when none were ever
// added.
TTagNotificationList TTag::HandlersOf(THandlerKind Kind) const {
    TTagNotificationList handlers;
    if (!FHandlers)
        return handlers;
    for (const auto& [kind, handler] : *FHandlers)
        if (kind == Kind)
            handlers.push_back(handler);
    return handlers;
}

void TTag::CallList(THandlerKind Kind) {
    // A handler may change the list; walk a copy.
    const TTagNotificationList handlers = HandlersOf(Kind);
    for (const TNotifyEvent& handler : handlers)
        handler(this);
}

// The first event runs before the list handlers and the last event after them.
void TTag::NotifyChange() {
    if (FOnValueChangeFirst)
        FOnValueChangeFirst(this);
    CallList(THandlerKind::Change);
    if (FOnValueChangeLast)
        FOnValueChangeLast(this);
    if (!HasAsyncChangeHandler())
        return;
    TMainThreadQueue& queue = MainThreadQueue();
    if (queue.Closed())
        return;
    void* data = GetValueChangeData();
    // The pointer travels as an integer; AsyncMethod turns it back and releases it after delivery.
    const int64_t packed = static_cast<int64_t>(reinterpret_cast<intptr_t>(data));
    const bool queued = queue.QueueAsyncCallEx([this, packed] { AsyncMethod(packed); },
                                               [this, data] { ReleaseChangeData(data); }, this);
    // The queue closed between the test and the call: nothing will deliver it.
    if (!queued)
        ReleaseChangeData(data);
}

void TTag::NotifyReadOk() {
    CallList(THandlerKind::ReadOk);
    if (FOnReadOk)
        FOnReadOk(this);
}

void TTag::NotifyReadFault() {
    CallList(THandlerKind::ReadFault);
    if (FOnReadFail)
        FOnReadFail(this);
}

void TTag::NotifyWriteOk() {
    CallList(THandlerKind::WriteOk);
    if (FOnWriteOk)
        FOnWriteOk(this);
}

void TTag::NotifyWriteFault() {
    CallList(THandlerKind::WriteFault);
    if (FOnWriteFail)
        FOnWriteFail(this);
}

void TTag::NotifyUpdate() {
    if (FOnUpdate)
        FOnUpdate(this);
}

// The counter grows even by zero, but handlers fire only for a nonzero increment.
void TTag::IncCommReadOK(uint32_t Value) {
    FCommReadOK += Value;
    if (Value != 0)
        NotifyReadOk();
}

void TTag::IncCommReadFaults(uint32_t Value) {
    FCommReadErrors += Value;
    if (Value != 0)
        NotifyReadFault();
}

void TTag::IncCommWriteOK(uint32_t Value) {
    FCommWriteOk += Value;
    if (Value != 0)
        NotifyWriteOk();
}

void TTag::IncCommWriteFaults(uint32_t Value) {
    FCommWriteErrors += Value;
    if (Value != 0)
        NotifyWriteFault();
}

// Each delivered call frees its own data after the derived handler has used it.
void TTag::AsyncMethod(int64_t Data) {
    void* data = reinterpret_cast<void*>(static_cast<intptr_t>(Data));
    AsyncNotifyChange(data);
    ReleaseChangeData(data);
}

// Defaults do nothing and carry no data; derived tags override them to pass a value to the main
// thread.
void TTag::AsyncNotifyChange(void*) {}

void* TTag::GetValueChangeData() {
    return nullptr;
}

void TTag::ReleaseChangeData(void*) {}

void TTag::CancelPendingNotifications() {
    MainThreadQueue().RemoveAsyncCalls(this);
}

void TTag::AddHandler(THandlerKind Kind, const TNotifyEvent& Handler) {
    AddHandlers(std::make_shared<const THandlerList>(THandlerList{{Kind, Handler}}));
}

// A null or empty list is ignored. The first one is adopted as given, shared with the caller;
// later ones make a new list with old handlers before new, keeping registration order.
void TTag::AddHandlers(const std::shared_ptr<const THandlerList>& Handlers) {
    if (!Handlers || Handlers->empty())
        return;
    if (!FHandlers) {
        FHandlers = Handlers;
        return;
    }
    // A list of its own: a shared one never changes.
    auto list = std::make_shared<THandlerList>();
    list->reserve(FHandlers->size() + Handlers->size());
    list->insert(list->end(), FHandlers->begin(), FHandlers->end());
    list->insert(list->end(), Handlers->begin(), Handlers->end());
    FHandlers = std::move(list);
}

void TTag::AddReadOkHandler(const TNotifyEvent& Handler) {
    AddHandler(THandlerKind::ReadOk, Handler);
}

void TTag::AddReadFaultHandler(const TNotifyEvent& Handler) {
    AddHandler(THandlerKind::ReadFault, Handler);
}

void TTag::AddWriteOkHandler(const TNotifyEvent& Handler) {
    AddHandler(THandlerKind::WriteOk, Handler);
}

void TTag::AddWriteFaultHandler(const TNotifyEvent& Handler) {
    AddHandler(THandlerKind::WriteFault, Handler);
}

void TTag::AddTagChangeHandler(const TNotifyEvent& Handler) {
    AddHandler(THandlerKind::Change, Handler);
}

void TTag::AddRemoveTagHandler(const TNotifyEvent& Handler) {
    AddHandler(THandlerKind::Removal, Handler);
}

// The list is rebuilt only when some handler is bound to Obj: three handlers with two bound gives
// a list of one, and an emptied list becomes null.
void TTag::RemoveAllHandlersFromObject(const void* Obj) {
    if (!FHandlers)
        return;
    const auto boundToObj = [Obj](const auto& h) { return h.second.Data() == Obj; };
    if (std::none_of(FHandlers->begin(), FHandlers->end(), boundToObj))
        return;
    auto list = std::make_shared<THandlerList>();
    std::remove_copy_if(FHandlers->begin(), FHandlers->end(), std::back_inserter(*list),
                        boundToObj);
    if (list->empty())
        FHandlers.reset();
    else
        FHandlers = std::move(list);
}

namespace {
// Objects in first-seen order, each once: two change handlers of one object count as one.
std::vector<void*> DistinctObjects(const TTagNotificationList& List) {
    std::vector<void*> objects;
    for (const TNotifyEvent& h : List)
        if (std::find(objects.begin(), objects.end(), h.Data()) == objects.end())
            objects.push_back(h.Data());
    return objects;
}
} // namespace

int TTag::CountObjectsLinkedWithTagChangeHandler() const {
    return static_cast<int>(DistinctObjects(HandlersOf(THandlerKind::Change)).size());
}

// Rebuilt on each call; an index outside 0 ... count - 1 gives nullptr.
void* TTag::GetObjectLinkedWithTagChangeHandler(int Index) const {
    const std::vector<void*> objects = DistinctObjects(HandlersOf(THandlerKind::Change));
    if (Index < 0 || Index >= static_cast<int>(objects.size()))
        return nullptr;
    return objects[static_cast<size_t>(Index)];
}
