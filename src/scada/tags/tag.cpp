#include "tag.h"

#include "guid.h"
#include "mainthread.h"

#include <algorithm>

TTag::TTag(TComponent* AOwner) : TComponent(AOwner) {
    if (!IsLoading() && !IsReading())
        PGUID = CreateGUIDString();
}

TTag::~TTag() {
    Destroying();
    CallList(&THandlerLists::Removal);
    FHandlers.reset();
    CancelPendingNotifications();
}

TTag::THandlerLists& TTag::Handlers() {
    if (!FHandlers)
        FHandlers = std::make_unique<THandlerLists>();
    return *FHandlers;
}

void TTag::CallList(TTagNotificationList THandlerLists::*List) {
    if (!FHandlers || (FHandlers.get()->*List).empty())
        return;
    // A handler may change the list it belongs to; walk a copy.
    const TTagNotificationList handlers = FHandlers.get()->*List;
    for (const TNotifyEvent& handler : handlers)
        handler(this);
}

void TTag::NotifyChange() {
    if (POnValueChangeFirst)
        POnValueChangeFirst(this);
    CallList(&THandlerLists::Change);
    if (POnValueChangeLast)
        POnValueChangeLast(this);
    if (!HasAsyncChangeHandler())
        return;
    TMainThreadQueue& queue = MainThreadQueue();
    if (queue.Closed())
        return;
    void* data = GetValueChangeData();
    const int64_t packed = static_cast<int64_t>(reinterpret_cast<intptr_t>(data));
    const bool queued = queue.QueueAsyncCallEx([this, packed] { AsyncMethod(packed); },
                                               [this, data] { ReleaseChangeData(data); }, this);
    // The queue closed between the test and the call: nothing will deliver it.
    if (!queued)
        ReleaseChangeData(data);
}

void TTag::NotifyReadOk() {
    CallList(&THandlerLists::ReadOk);
    if (POnReadOk)
        POnReadOk(this);
}

void TTag::NotifyReadFault() {
    CallList(&THandlerLists::ReadFault);
    if (POnReadFail)
        POnReadFail(this);
}

void TTag::NotifyWriteOk() {
    CallList(&THandlerLists::WriteOk);
    if (POnWriteOk)
        POnWriteOk(this);
}

void TTag::NotifyWriteFault() {
    CallList(&THandlerLists::WriteFault);
    if (POnWriteFail)
        POnWriteFail(this);
}

void TTag::NotifyUpdate() {
    if (POnUpdate)
        POnUpdate(this);
}

void TTag::IncCommReadOK(uint32_t Value) {
    PCommReadOK += Value;
    if (Value != 0)
        NotifyReadOk();
}

void TTag::IncCommReadFaults(uint32_t Value) {
    PCommReadErrors += Value;
    if (Value != 0)
        NotifyReadFault();
}

void TTag::IncCommWriteOK(uint32_t Value) {
    PCommWriteOk += Value;
    if (Value != 0)
        NotifyWriteOk();
}

void TTag::IncCommWriteFaults(uint32_t Value) {
    PCommWriteErrors += Value;
    if (Value != 0)
        NotifyWriteFault();
}

void TTag::AsyncMethod(int64_t Data) {
    void* data = reinterpret_cast<void*>(static_cast<intptr_t>(Data));
    AsyncNotifyChange(data);
    ReleaseChangeData(data);
}

void TTag::AsyncNotifyChange(void*) {}

void* TTag::GetValueChangeData() {
    return nullptr;
}

void TTag::ReleaseChangeData(void*) {}

void TTag::CancelPendingNotifications() {
    MainThreadQueue().RemoveAsyncCalls(this);
}

void TTag::AddReadOkHandler(const TNotifyEvent& Handler) {
    Handlers().ReadOk.push_back(Handler);
}

void TTag::AddReadFaultHandler(const TNotifyEvent& Handler) {
    Handlers().ReadFault.push_back(Handler);
}

void TTag::AddWriteOkHandler(const TNotifyEvent& Handler) {
    Handlers().WriteOk.push_back(Handler);
}

void TTag::AddWriteFaultHandler(const TNotifyEvent& Handler) {
    Handlers().WriteFault.push_back(Handler);
}

void TTag::AddTagChangeHandler(const TNotifyEvent& Handler) {
    Handlers().Change.push_back(Handler);
}

void TTag::AddRemoveTagHandler(const TNotifyEvent& Handler) {
    Handlers().Removal.push_back(Handler);
}

void TTag::RemoveAllHandlersFromObject(const void* Obj) {
    if (!FHandlers)
        return;
    THandlerLists& h = *FHandlers;
    for (TTagNotificationList* list :
         {&h.ReadOk, &h.ReadFault, &h.WriteOk, &h.WriteFault, &h.Change, &h.Removal})
        list->erase(std::remove_if(list->begin(), list->end(),
                                   [Obj](const TNotifyEvent& h) { return h.Data() == Obj; }),
                    list->end());
}

namespace {
std::vector<void*> DistinctObjects(const TTagNotificationList& List) {
    std::vector<void*> objects;
    for (const TNotifyEvent& h : List)
        if (std::find(objects.begin(), objects.end(), h.Data()) == objects.end())
            objects.push_back(h.Data());
    return objects;
}
} // namespace

int TTag::CountObjectsLinkedWithTagChangeHandler() const {
    return FHandlers ? static_cast<int>(DistinctObjects(FHandlers->Change).size()) : 0;
}

void* TTag::GetObjectLinkedWithTagChangeHandler(int Index) const {
    const std::vector<void*> objects =
        FHandlers ? DistinctObjects(FHandlers->Change) : std::vector<void*>();
    if (Index < 0 || Index >= static_cast<int>(objects.size()))
        return nullptr;
    return objects[static_cast<size_t>(Index)];
}
