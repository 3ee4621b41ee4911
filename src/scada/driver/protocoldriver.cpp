#include "protocoldriver.h"

#include "crossthread.h"
#include "exception.h"
#include "scanthread.h"
#include "updatethread.h"

#include <algorithm>
#include <limits>

namespace {
// Identifier of the next driver created; 0 means "no driver" to a port's lock.
std::atomic<uint32_t> DriverCount{1};
// The longest wait of the update thread while due tags wait for new results.
constexpr int64_t kWaitingForResultsMs = 1000;
} // namespace

// ---- Pause gate and locks -----------------------------------------------------------

void TProtocolDriver::EnterPause() {
    while (!FPause.ResetEvent())
        CrossThreadSwitch();
}

void TProtocolDriver::LeavePause() {
    while (!FPause.SetEvent())
        CrossThreadSwitch();
}

// Called with the write lock held: a transfer's end notification may be missing,
// so the read lock is only released when it is really held.
void TProtocolDriver::ReacquireReadLock() {
    if (FReadCSReleased) {
        FReadCS.lock();
        FReadCSReleased = false;
    }
}

TProtocolDriver::TPauseSection::TPauseSection(TProtocolDriver& Driver) : FDriver(Driver) {
    FDriver.EnterPause();
    FDriver.FWriteCS.lock();
    FDriver.FReadCS.lock();
}

TProtocolDriver::TPauseSection::~TPauseSection() {
    FDriver.ReacquireReadLock();
    FDriver.FReadCS.unlock();
    FDriver.FWriteCS.unlock();
    FDriver.LeavePause();
}

TProtocolDriver::TServeSection::TServeSection(TProtocolDriver& Driver) : FDriver(Driver) {
    FDriver.EnterPause();
    FDriver.FReadCS.lock();
}

TProtocolDriver::TServeSection::~TServeSection() {
    FDriver.FReadCS.unlock();
    FDriver.LeavePause();
}

TProtocolDriver::TTagBatch::TTagBatch(TProtocolDriver* Driver) : FDriver(Driver) {
    if (!FDriver)
        return;
    FSection.emplace(*FDriver);
    FDriver->FBatchThread.store(std::this_thread::get_id());
    FDriver->FUpdatingMultipleTags.fetch_add(1);
}

TProtocolDriver::TTagBatch::~TTagBatch() {
    if (FDriver && FDriver->FUpdatingMultipleTags.fetch_sub(1) == 1)
        FDriver->TagBatchClosed();
}

// ---- Construction and destruction -----------------------------------------------------

TProtocolDriver::TProtocolDriver(TComponent* AOwner) : TComponent(AOwner) {
    FDriverID = DriverCount.fetch_add(1);
    FScanUpdateThread = std::make_unique<TUpdateThread>(
        true, this, MakeHandler<&TProtocolDriver::UpdateUserTime>(this));
    FScanUpdateThread->SetPriority(tpHighest);
    FScanUpdateThread->SetOnGetValue(MakeHandler<&TProtocolDriver::SafeGetValue>(this));
    FScanUpdateThread->SetOnScanTags(MakeResultHandler<&TProtocolDriver::GetMultipleValues>(this));

    FScanReadThread = std::make_unique<TScanThread>(true, FScanUpdateThread.get());
    FScanReadThread->SetPriority(tpTimeCritical);
    FScanReadThread->SetOnDoScanRead(MakeHandler<&TProtocolDriver::SafeScanRead>(this));
    FScanReadThread->SetOnDoScanWrite(MakeResultHandler<&TProtocolDriver::SafeScanWrite>(this));
}

TProtocolDriver::~TProtocolDriver() {
    ShutdownDriver();
}

void TProtocolDriver::AfterConstruction() {
    if (FStarted.exchange(true) || FDestroying.load())
        return;
    FScanUpdateThread->WakeUp();
    FScanReadThread->WakeUp();
    FScanReadThread->WaitInit();
}

void TProtocolDriver::ShutdownDriver() {
    if (FShutdownDone)
        return;
    FShutdownDone = true;
    FDestroying.store(true);
    Destroying();
    // The port stops waking the threads before they go.
    if (FCommPort)
        FCommPort->RemoveLinkListener(this);

    // The scan thread first (it hands write results to the update thread).
    FScanReadThread->Terminate();
    FScanReadThread.reset();
    FScanUpdateThread->Terminate();
    FScanUpdateThread.reset();

    // Every registered tag forgets this driver, from the last to the first; a tag
    // that does not unregister itself is unregistered here, so none keeps a
    // reference to a driver that is gone.
    std::vector<TComponent*> tags;
    for (const TRegisteredTag& reg : FTags)
        if (reg.Tag)
            tags.push_back(reg.Tag);
    TTagBatch batch(this);
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        TComponent* tag = *it;
        if (!IsMyTag(tag))
            continue;
        if (auto* link = dynamic_cast<ITagDriverLink*>(tag))
            link->RemoveDriver();
        if (IsMyTag(tag))
            DoDelTag(tag);
    }
    SetCommPort(nullptr);
}

// ---- Registration -----------------------------------------------------------------

bool TProtocolDriver::InMyBatch() const {
    return FUpdatingMultipleTags.load() != 0 && FBatchThread.load() == std::this_thread::get_id();
}

void TProtocolDriver::AddTag(TComponent* TagObj) {
    if (!GetScanableTagInterface(TagObj))
        throw Exception(SScanableTagInterfaceNotSupported);
    AfterConstruction();
    if (!InMyBatch()) {
        TPauseSection section(*this);
        DoAddTag(TagObj, false);
    } else {
        DoAddTag(TagObj, false);
    }
}

void TProtocolDriver::RemoveTag(TComponent* TagObj) {
    if (!InMyBatch()) {
        TPauseSection section(*this);
        DoDelTag(TagObj);
    } else {
        DoDelTag(TagObj);
    }
}

void TProtocolDriver::DoAddTag(TComponent* TagObj, bool TagValid) {
    if (IsMyTag(TagObj))
        throw Exception(STagAlreadyLinked);
    RegisterTag(TagObj, TagValid, {});
}

void TProtocolDriver::RegisterTag(TComponent* TagObj, bool TagValid, const TDriverData& Data) {
    RegisterTag(TagObj, GetScanableTagInterface(TagObj), TagValid, Data);
}

void TProtocolDriver::RegisterTag(TComponent* TagObj, IScanableTagInterface* Intf, bool TagValid,
                                  const TDriverData& Data) {
    IScanableTagInterface* intf = Intf;
    const void* object = dynamic_cast<const void*>(TagObj);
    const uint64_t id = ++FLastRegistrationID;
    FTags.push_back({TagObj, intf, object, id, 0, Data});
    FRegistrationOf.Set(TagObj, id);
    if (object != TagObj)
        FRegistrationOf.Set(object, id);
    if (intf)
        intf->SetTagValidity(TagValid);
}

void TProtocolDriver::DoDelTag(TComponent* TagObj) {
    const size_t pos = PositionOfTag(TagObj);
    if (pos == FTags.size())
        return;
    TRegisteredTag* reg = &FTags[pos];
    if (reg->Intf)
        reg->Intf->SetTagValidity(false);
    FRegistrationOf.Erase(reg->Object);
    FRegistrationOf.Erase(TagObj);
    *reg = TRegisteredTag{nullptr, nullptr, nullptr, reg->ID, 0, {}};
    ++FRemovedTags;
    if (FRemovedTags * 2 > FTags.size())
        CloseHoles();
}

void TProtocolDriver::CloseHoles() {
    FTags.erase(std::remove_if(FTags.begin(), FTags.end(),
                               [](const TRegisteredTag& r) { return r.Tag == nullptr; }),
                FTags.end());
    FRemovedTags = 0;
}

size_t TProtocolDriver::PositionOf(uint64_t ID) const {
    const auto it =
        std::lower_bound(FTags.begin(), FTags.end(), ID,
                         [](const TRegisteredTag& r, uint64_t id) { return r.ID < id; });
    return it != FTags.end() && it->ID == ID ? size_t(it - FTags.begin()) : FTags.size();
}

const TProtocolDriver::TRegisteredTag* TProtocolDriver::FindRegistration(uint64_t ID) const {
    const size_t pos = PositionOf(ID);
    return pos < FTags.size() ? &FTags[pos] : nullptr;
}

size_t TProtocolDriver::PositionOfTag(const TComponent* TagObj) const {
    const uint64_t* known = FRegistrationOf.Find(TagObj);
    if (!known)
        return FTags.size();
    const size_t pos = PositionOf(*known);
    // The key may be the complete object of a tag registered through another base.
    return pos < FTags.size() && FTags[pos].Tag == TagObj ? pos : FTags.size();
}

const TProtocolDriver::TDriverData* TProtocolDriver::DriverDataOf(const TComponent* TagObj) const {
    const size_t pos = PositionOfTag(TagObj);
    return pos < FTags.size() ? &FTags[pos].Data : nullptr;
}

bool TProtocolDriver::IsMyTag(TComponent* TagObj) const {
    return PositionOfTag(TagObj) != FTags.size();
}

TComponent* TProtocolDriver::GetTag(int32_t Index) const {
    if (Index < 0 || Index >= GetTagCount())
        throw Exception(SOutOfBounds);
    if (FRemovedTags == 0)
        return FTags[size_t(Index)].Tag;
    for (const TRegisteredTag& reg : FTags)
        if (reg.Tag && Index-- == 0)
            return reg.Tag;
    return nullptr;
}

uint64_t TProtocolDriver::RegistrationOf(const TTagCommandCallBack& CallBack) const {
    if (!CallBack)
        return 0;
    // A tag's callback names the tag itself; confirm through the tag.
    if (const uint64_t* known = FRegistrationOf.Find(CallBack.Data())) {
        const TRegisteredTag* reg = FindRegistration(*known);
        if (reg && reg->Intf && reg->Intf->IsMyCallback(CallBack))
            return reg->ID;
    }
    // A tag whose callback is bound to another part of it: ask every tag.
    for (const TRegisteredTag& reg : FTags)
        if (reg.Intf && reg.Intf->IsMyCallback(CallBack))
            return reg.ID;
    return 0;
}

TComponent* TProtocolDriver::FindRegisteredTag(const TTagCommandCallBack& CallBack,
                                               uint64_t RegistrationID) const {
    const TRegisteredTag* reg = FindRegistration(RegistrationID);
    if (!reg || !reg->Intf || !CallBack || !reg->Intf->IsMyCallback(CallBack))
        return nullptr;
    return reg->Tag;
}

// ---- Requests of tags -----------------------------------------------------------------

uint32_t TProtocolDriver::ScanRead(const TTagRec& TagRec) {
    std::lock_guard<std::mutex> guard(FCallersCS);
    if (IsLoading() || IsReading() || FDestroying.load())
        return 0;
    AfterConstruction();
    FScanReadID = NextID(FScanReadID);
    TTagRec rec = TagRec;
    rec.RegistrationID = RegistrationOf(TagRec.CallBack);
    FScanUpdateThread->ScanRead(rec);
    return FScanReadID;
}

bool TProtocolDriver::ReadOnlyAnswer(const TTagRec& TagRec, const TArrayOfDouble& Values,
                                     TTagCommand Cmd) {
    if (!GetIsReadOnly())
        return false;
    TagRec.CallBack(Values, CrossNow(), Cmd, ioReadOnlyProtocol, TagRec.RealOffset);
    return true;
}

uint32_t TProtocolDriver::ScanWrite(const TTagRec& TagRec, const TArrayOfDouble& Values) {
    if (ReadOnlyAnswer(TagRec, Values, tcScanWrite))
        return 0;
    uint32_t id;
    {
        std::lock_guard<std::mutex> guard(FCallersCS);
        if (IsLoading() || IsReading() || FDestroying.load())
            return 0;
        AfterConstruction();
        FScanWriteID = NextID(FScanWriteID);
        id = FScanWriteID;
        auto pkg = std::make_unique<TScanWriteRec>();
        pkg->SWID = id;
        pkg->Tag = TagRec;
        pkg->Tag.RegistrationID = RegistrationOf(TagRec.CallBack);
        pkg->ValuesToWrite = Values;
        pkg->WriteResult = ioNone;
        pkg->ValueTimeStamp = CrossNow();
        FScanReadThread->ScanWrite(pkg);
    }
    CrossThreadSwitch();
    return id;
}

void TProtocolDriver::Read(const TTagRec& TagRec) {
    TPauseSection section(*this);
    TArrayOfDouble values;
    const TProtocolIOResult result = DoRead(TagRec, values, true);
    if (TagRec.CallBack)
        TagRec.CallBack(values, CrossNow(), tcRead, result, TagRec.RealOffset);
}

void TProtocolDriver::Write(const TTagRec& TagRec, const TArrayOfDouble& Values) {
    if (ReadOnlyAnswer(TagRec, Values, tcWrite))
        return;
    TPauseSection section(*this);
    const TProtocolIOResult result = DoWrite(TagRec, Values, true);
    if (TagRec.CallBack)
        TagRec.CallBack(Values, CrossNow(), tcWrite, result, TagRec.RealOffset);
}

// ---- Hooks of the threads ---------------------------------------------------------

void TProtocolDriver::SafeScanRead(TObject* Sender, int32_t& NeedSleep) {
    // Wait for the gate (normally open: a glance passes it); give up the step when the
    // driver is going away.
    if (!FPause.Signaled())
        while (FPause.WaitFor(100) != wrSignaled)
            if (FDestroying.load())
                return;
    {
        std::lock_guard<std::recursive_mutex> writeLock(FWriteCS);
        FReadCS.lock();
        struct TReleaseRead {
            TProtocolDriver& D;
            ~TReleaseRead() {
                D.ReacquireReadLock();
                D.FReadCS.unlock();
            }
        } releaseRead{*this};
        DoScanRead(Sender, NeedSleep);
    }
    // No yield here: the scan thread's next move is its pause before the next step,
    // which leaves the locks free to whoever waits for them.
}

TProtocolIOResult TProtocolDriver::SafeScanWrite(const TTagRec& TagRec,
                                                 const TArrayOfDouble& Values) {
    if (GetIsReadOnly())
        return ioReadOnlyProtocol;
    TPauseSection section(*this);
    return DoWrite(TagRec, Values, false);
}

void TProtocolDriver::SafeGetValue(const TTagRec& TagRec, TScanReadRec& Values) {
    TServeSection section(*this);
    DoGetValue(TagRec, Values);
}

int32_t TProtocolDriver::GetMultipleValues(TArrayOfTagUpdate& MultiValues) {
    int64_t result = 0;
    bool produced = false;
    bool waiting = false;
    bool first = true;
    {
        TServeSection section(*this);
        if (FDestroying.load())
            return 0;
        if (!FCommPort || !FCommPort->ReallyActive()) {
            FWaitsForLink.store(true);
            return 50;
        }
        FWaitsForLink.store(false);
        const bool fromValue = FReadSomethingAlways.load();
        for (TRegisteredTag& reg : FTags) {
            IScanableTagInterface* intf = reg.Intf;
            if (!intf || !intf->IsValidTag())
                continue;
            const int64_t remaining =
                fromValue ? intf->RemainingMiliseconds() : intf->RemainingMilisecondsForNextScan();
            if (remaining > 0) {
                result = first ? remaining : std::min(result, remaining);
                first = false;
                continue;
            }
            TTagRec tr;
            intf->BuildTagRec(tr, 0, 0);
            TScanReadRec rec;
            rec.Values.resize(static_cast<size_t>(std::max(tr.Size, 0)));
            DoGetValue(tr, rec);
            // Nothing new for the tag (no result yet, or the one it was handed): it
            // waits, and is handed the next result as soon as the cache stores one,
            // instead of the same again at every cycle.
            if (rec.Stamped) {
                if (rec.ResultStamp == 0 || rec.ResultStamp == reg.Handed) {
                    waiting = true;
                    continue;
                }
                reg.Handed = rec.ResultStamp;
            }
            TTagUpdate& entry = MultiValues.emplace_back();
            produced = true;
            entry.LastResult = rec.LastQueryResult;
            entry.CallBack = tr.CallBack;
            entry.RegistrationID = reg.ID;
            entry.Values = std::move(rec.Values);
            entry.ValueTimeStamp = rec.ValuesTimeStamp;
        }
        // Under the read lock, under which results are stored too: a result stored
        // after the loop looked finds the flag set and wakes the thread.
        if (waiting)
            FTagsWaiting.store(true);
    }
    if (produced)
        return 0;
    // Tags that wait for results are woken by them; the bound only guards the wait.
    if (waiting)
        result = first ? kWaitingForResultsMs : std::min<int64_t>(result, kWaitingForResultsMs);
    return static_cast<int32_t>(std::min<int64_t>(result, std::numeric_limits<int32_t>::max()));
}

void TProtocolDriver::NewResultsStored() {
    if (FTagsWaiting.exchange(false) && FScanUpdateThread)
        FScanUpdateThread->WakeForResults();
}

void TProtocolDriver::UpdateUserTime(double UserTime) {
    FUserUpdateTime.store(UserTime);
}

void TProtocolDriver::HighLatencyOperationWillBegin(TObject* /*Sender*/) {
    if (!FReadCSReleased) {
        FReadCSReleased = true;
        FReadCS.unlock();
    }
}

// Runs inside the port's transfer, with the port's I/O lock held. Every other
// thread that takes that lock while holding this driver's read lock also holds the
// write lock, which this thread holds now, so the read lock is only ever held here
// by threads that do not wait for the port (the update thread, briefly). It is
// taken by polling so that this thread never blocks on a driver lock while it
// holds a port lock.
void TProtocolDriver::HighLatencyOperationWasEnded(TObject* /*Sender*/) {
    if (!FReadCSReleased)
        return;
    while (!FReadCS.try_lock())
        CrossThreadSwitch();
    FReadCSReleased = false;
}

// ---- Port link --------------------------------------------------------------------

void TProtocolDriver::SetCommPort(TCommPortDriver* CommPort) {
    TPauseSection section(*this);
    if (CommPort == FCommPort)
        return;
    if (FCommPort) {
        if (FCommPort->GetLockedBy() == FDriverID)
            FCommPort->Unlock(FDriverID);
        FCommPort->RemoveLinkListener(this);
        FCommPort->DelProtocol(this);
    }
    if (CommPort) {
        CommPort->AddProtocol(this);
        if (!FDestroying.load())
            CommPort->AddLinkListener(this);
    }
    FCommPort = CommPort;
    // Threads waiting for a link look at the new port.
    PortLinkChanged();
}

TNotifyEvent TProtocolDriver::GetPortOpenedEvent() {
    return MakeHandler<&TProtocolDriver::DoPortOpened>(this);
}

TNotifyEvent TProtocolDriver::GetPortClosedEvent() {
    return MakeHandler<&TProtocolDriver::DoPortClosed>(this);
}

TNotifyEvent TProtocolDriver::GetPortDisconnectedEvent() {
    return MakeHandler<&TProtocolDriver::DoPortDisconnected>(this);
}

TNotifyThisEvents TProtocolDriver::NotifyThisEvents() {
    return 0;
}

void TProtocolDriver::DoPortOpened(TObject* Sender) {
    TPauseSection section(*this);
    PortOpened(Sender);
}

void TProtocolDriver::DoPortClosed(TObject* Sender) {
    TPauseSection section(*this);
    PortClosed(Sender);
}

void TProtocolDriver::DoPortDisconnected(TObject* Sender) {
    TPauseSection section(*this);
    PortDisconnected(Sender);
}

void TProtocolDriver::DoPortRemoved(TObject* Sender) {
    if (FCommPort && Sender == static_cast<TObject*>(FCommPort))
        SetCommPort(nullptr);
}

void TProtocolDriver::ClearCommunicationPort() {
    TPauseSection section(*this);
    FCommPort = nullptr;
}

void TProtocolDriver::PortLinkChanged() {
    // Both threads exist from construction until the driver has left every port's
    // listeners (ShutdownDriver), and waking them only sets their events.
    if (FDestroying.load())
        return;
    FScanReadThread->Wake();
    FScanUpdateThread->Wake();
}

// ---- Protocol operations with a base behaviour ---------------------------------------

void TProtocolDriver::PortOpened(TObject* /*Sender*/) {}

void TProtocolDriver::PortClosed(TObject* /*Sender*/) {}

void TProtocolDriver::PortDisconnected(TObject* /*Sender*/) {}
