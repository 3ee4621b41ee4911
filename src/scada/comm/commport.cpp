#include "commport.h"

#include "crossdatetime.h"
#include "debugout.h"
#include "exception.h"
#include "mainthread.h"
#include "textutils.h"
#include "wakeup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace {

constexpr uint32_t MaxRetries = 2147483647u;

constexpr const char* SThreadDoesNotRespondToInit =
    "The thread does not respond to the INIT command";
// The log file that could not be written, the system's reason; logging then stops.
constexpr const char* SLogWriteFailedFmt =
    "Cannot write the log file %s: %s; traffic logging stopped";

// Link numbers are unique in the process, so a number seen before is never reused.
std::atomic<uint64_t> LinkNumbers{0};

// Second message parameter: an integer carried in a pointer.
void* IntParam(intptr_t Value) {
    return reinterpret_cast<void*>(Value);
}
intptr_t ParamInt(void* Param) {
    return reinterpret_cast<intptr_t>(Param);
}

} // namespace

// ---- TEventNotificationThread ---------------------------------------------------

TEventNotificationThread::TEventNotificationThread(bool CreateSuspended, TCommPortDriver* AOwner)
    : TCrossThread(CreateSuspended), FOwner(AOwner), FDoSomethingEvent(true, false),
      FInitEvent(true, false), FSpool(std::make_unique<TMessageSpool>()) {}

TEventNotificationThread::~TEventNotificationThread() {
    TerminateAndWait();
    DiscardQueued();
}

void TEventNotificationThread::WaitInit() {
    // The wait has no time limit while the thread lives; a thread that could not be
    // started (or ended at once) would never signal, so that ends the wait too.
    for (;;) {
        if (FInitEvent.WaitFor(50) == wrSignaled)
            return;
        if (Finished() || !Started())
            throw Exception(SThreadDoesNotRespondToInit);
    }
}

void TEventNotificationThread::DoCommErrorEvent(const TCommPortErrorEvent& Event, TIOResult Error,
                                                bool /*MainThread*/) {
    // Error events always go to the main thread.
    auto record = std::make_unique<TCommPortErrorEvent>(Event);
    FSpool->PostOwned(kMsgCommError, record, IntParam(Error), false);
    FDoSomethingEvent.SetEvent();
}

void TEventNotificationThread::DoCommPortEvent(const TNotifyEvent& Event, bool MainThread) {
    auto record = std::make_unique<TNotifyEvent>(Event);
    FSpool->PostOwned(kMsgPortEvent, record, IntParam(MainThread ? 1 : 0), false);
    FDoSomethingEvent.SetEvent();
}

void TEventNotificationThread::Terminate() {
    TCrossThread::Terminate();
    FDoSomethingEvent.SetEvent();
}

void TEventNotificationThread::Execute() {
    CrossSetThreadName("port events");
    FInitEvent.SetEvent();
    // Every post and Terminate set the event, and it is cleared before the queue is
    // drained, so the thread sleeps until there is something to deliver.
    while (!Terminated()) {
        FDoSomethingEvent.WaitFor(INFINITE);
        FDoSomethingEvent.ResetEvent();
        while (!Terminated() && FSpool->PeekMessage(FMsg, kMsgCommError, kMsgPortEvent, true))
            DeliverMessage();
    }
}

void TEventNotificationThread::DeliverMessage() {
    // A handler that throws must not end the thread; its exception is dropped here.
    try {
        if (FMsg.MsgID == kMsgCommError) {
            std::unique_ptr<TCommPortErrorEvent> event(
                static_cast<TCommPortErrorEvent*>(FMsg.wParam));
            FEvent = event.get();
            FError = static_cast<TIOResult>(ParamInt(FMsg.lParam));
            const TIOResult error = FError;
            MainThreadQueue().Synchronize([&event, error] { (*event)(error); });
        } else if (FMsg.MsgID == kMsgPortEvent) {
            std::unique_ptr<TNotifyEvent> event(static_cast<TNotifyEvent*>(FMsg.wParam));
            FEvent = event.get();
            if (ParamInt(FMsg.lParam) != 0) {
                TObject* sender = FOwner;
                MainThreadQueue().Synchronize([&event, sender] { (*event)(sender); });
            } else {
                (*event)(nullptr);
            }
        }
    } catch (...) {
    }
    FEvent = nullptr;
}

void TEventNotificationThread::DiscardQueued() {
    TMSMsg msg;
    while (FSpool->PeekMessage(msg, kMsgCommError, kMsgPortEvent, true)) {
        if (msg.MsgID == kMsgCommError)
            delete static_cast<TCommPortErrorEvent*>(msg.wParam);
        else
            delete static_cast<TNotifyEvent*>(msg.wParam);
    }
}

// ---- TCommPortDriver: life cycle --------------------------------------------------

TCommPortDriver::TCommPortDriver(TComponent* AOwner)
    : TComponent(AOwner), FAbort(std::make_unique<TWakeHandle>()) {
    FEventUpdater = std::make_unique<TEventNotificationThread>(true, this);
    FEventUpdater->WakeUp();
    FEventUpdater->WaitInit();
}

TCommPortDriver::~TCommPortDriver() {
    // A derived port has closed its medium in its own destructor (ShutdownPort);
    // its PortStop cannot be reached from here any more.
    ShutdownSteps(false);
    FActive.store(false);
    {
        std::lock_guard<std::mutex> guard(FProtocolsCS);
        Protocols.clear();
        EventInterfaces.clear();
        FLinkListeners.clear();
    }
    FTrafficLog.Close();
}

void TCommPortDriver::ShutdownPort() {
    ShutdownSteps(true);
}

void TCommPortDriver::ShutdownSteps(bool CloseMedium) {
    if (FShutdownDone)
        return;
    FShutdownDone = true;
    Destroying();
    FDestroying.store(true);
    // A transfer in progress ends now instead of at its time limit.
    AbortTransfers();

    std::vector<TComponent*> protocols;
    IPortDriverEventNotificationArray interfaces;
    {
        std::lock_guard<std::mutex> guard(FProtocolsCS);
        protocols = Protocols;
        interfaces = EventInterfaces;
    }
    // The callbacks may unregister themselves, so they run on copies.
    for (TComponent* prot : protocols)
        if (auto* link = dynamic_cast<IProtocolDriverLink*>(prot))
            link->ClearCommunicationPort();
    for (IPortDriverEventNotification* intf : interfaces)
        intf->DoPortRemoved(this);

    // Joining on the main thread serves a pending hand-off of the thread, so a
    // thread blocked in one cannot hold this up. Queued messages are discarded.
    if (FEventUpdater)
        FEventUpdater->TerminateAndWait();
    {
        // A transfer already running on a scan thread raises its errors under the
        // I/O mutex; the thread object goes away only when no transfer can use it.
        std::lock_guard<std::recursive_mutex> io(IOCmdCS());
        FEventUpdater.reset();
    }

    if (CloseMedium)
        SetActive(false);
}

void TCommPortDriver::Loaded() {
    TComponent::Loaded();
    SetActive(FReadActive);
    SetLogActions(FReadedLogActions);
}

// ---- Properties ---------------------------------------------------------------------

void TCommPortDriver::SetActive(bool V) {
    if (IsLoading()) {
        FReadActive = V;
        return;
    }
    bool ok = false;
    if (V) {
        InternalPortStart(ok);
        FActive.store(ok);
    } else {
        // Ends a transfer in progress first: closing takes the I/O mutex, which the
        // transfer holds until it is over.
        AbortTransfers();
        InternalPortStop(ok);
        FActive.store(!ok);
        if (!ok)
            AllowTransfers(); // still open
    }
    // The open and close events were raised before the state above was stored.
    LinkChanged();
}

void TCommPortDriver::SetPActive(bool V) {
    FActive.store(V);
    LinkChanged();
}

void TCommPortDriver::LinkChanged() {
    std::lock_guard<std::mutex> guard(FProtocolsCS);
    for (IPortLinkListener* listener : FLinkListeners)
        listener->PortLinkChanged();
}

void TCommPortDriver::AbortTransfers() {
    FAborting.store(true);
    FAbort->Signal();
}

// Under the I/O mutex. A port being closed starts no transfer: closing waits for the
// mutex, and a thread that transfers without a pause would otherwise take it first
// again and again, each time sending the device another request.
bool TCommPortDriver::TransfersAllowed() {
    return !FAborting.load() && ReallyActive();
}

void TCommPortDriver::AllowTransfers() {
    if (FDestroying.load())
        return;
    FAborting.store(false);
    FAbort->Clear();
}

TReadyResult TCommPortDriver::WaitHandle(intptr_t Handle, TWaitFor What, int64_t Ms) {
    if (FAborting.load())
        return rrWoken;
    const TReadyResult ready = WaitReady(Handle, What, Ms, FAbort.get());
    return FAborting.load() ? rrWoken : ready;
}

void TCommPortDriver::PauseFor(uint32_t Ms) {
    WaitHandle(NoWaitHandle, wfRead, Ms);
}

bool TCommPortDriver::ReallyActive() {
    return FActive.load();
}

bool TCommPortDriver::ComSettingsOK() {
    return false;
}

uint32_t TCommPortDriver::GetLockedBy() {
    std::lock_guard<std::mutex> guard(FLockCS);
    return FLockedBy;
}

int32_t TCommPortDriver::GetLastOSErrorNumber() {
    std::lock_guard<std::mutex> guard(FOSErrorCS);
    return FLastOSErrorNumber;
}

std::string TCommPortDriver::GetLastOSErrorMessage() {
    std::lock_guard<std::mutex> guard(FOSErrorCS);
    return FLastOSErrorMessage;
}

void TCommPortDriver::SetReadRetries(uint32_t V) {
    if (V > MaxRetries)
        throw Exception(SRangeError);
    FReadRetries.store(V);
}

void TCommPortDriver::SetWriteRetries(uint32_t V) {
    if (V > MaxRetries)
        throw Exception(SRangeError);
    FWriteRetries.store(V);
}

void TCommPortDriver::DoExceptionInActive() {
    if (FActive.load())
        throw Exception(SCommPortActiveChange);
}

void TCommPortDriver::RefreshLastOSError() {
    const int code = errno;
    std::string text = SysErrorMessage(code);
    std::lock_guard<std::mutex> guard(FOSErrorCS);
    FLastOSErrorNumber = code;
    FLastOSErrorMessage = std::move(text);
}

// ---- Protocol registration -------------------------------------------------------

void TCommPortDriver::AddProtocol(TComponent* Prot) {
    if (auto* intf = dynamic_cast<IPortDriverEventNotification*>(Prot)) {
        std::lock_guard<std::mutex> guard(FProtocolsCS);
        if (std::find(EventInterfaces.begin(), EventInterfaces.end(), intf) ==
            EventInterfaces.end())
            EventInterfaces.push_back(intf);
        return;
    }
    if (!dynamic_cast<IProtocolDriverLink*>(Prot))
        throw Exception(SInvalidProtocolDriver);
    std::lock_guard<std::mutex> guard(FProtocolsCS);
    if (std::find(Protocols.begin(), Protocols.end(), Prot) == Protocols.end())
        Protocols.push_back(Prot);
}

namespace {

// Removes Item by moving the last entry into its place (order is not kept).
template <class T> void RemoveUnordered(std::vector<T>& List, T Item) {
    auto it = std::find(List.begin(), List.end(), Item);
    if (it == List.end())
        return;
    *it = List.back();
    List.pop_back();
}

} // namespace

void TCommPortDriver::AddLinkListener(IPortLinkListener* Listener) {
    std::lock_guard<std::mutex> guard(FProtocolsCS);
    if (Listener &&
        std::find(FLinkListeners.begin(), FLinkListeners.end(), Listener) == FLinkListeners.end())
        FLinkListeners.push_back(Listener);
}

void TCommPortDriver::RemoveLinkListener(IPortLinkListener* Listener) {
    std::lock_guard<std::mutex> guard(FProtocolsCS);
    RemoveUnordered(FLinkListeners, Listener);
}

void TCommPortDriver::DelProtocol(TComponent* Prot) {
    std::lock_guard<std::mutex> guard(FProtocolsCS);
    if (auto* intf = dynamic_cast<IPortDriverEventNotification*>(Prot))
        RemoveUnordered(EventInterfaces, intf);
    else if (Prot)
        RemoveUnordered(Protocols, Prot);
}

// ---- Transfers --------------------------------------------------------------------

uint32_t TCommPortDriver::IOCommandSync(TIOCommand Cmd, uint32_t BytesToWrite,
                                        const TBytes& ToWrite, uint32_t BytesToRead,
                                        uint32_t DriverID, uint32_t DelayBetweenCmds,
                                        TIOPacket* Pkt, const TNotifyEvent& OnBegin,
                                        const TNotifyEvent& OnEnd) {
    // Every way out below releases what was taken: the private packet, the I/O
    // mutex, the lock-gate mutex and the count of transfers past the gate.
    std::unique_ptr<TIOPacket> privatePacket;
    TIOPacket* packet = Pkt;
    if (!packet) {
        privatePacket = std::make_unique<TIOPacket>();
        packet = privatePacket.get();
    }
    if (FDestroying.load())
        return 0;

    TLockGate gate(*this, DriverID);
    std::lock_guard<std::recursive_mutex> io(FIOCmdCS);
    if (!TransfersAllowed())
        return 0;
    OnBegin(this);

    // An executed transfer is never numbered 0: the counter skips it on wrapping.
    if (++FPacketID == 0)
        FPacketID = 1;

    packet->PacketID = FPacketID;
    packet->WriteIOResult = iorNone;
    packet->ToWrite = BytesToWrite;
    packet->Written = 0;
    packet->WriteRetries = FWriteRetries.load();
    packet->BufferToWrite = ToWrite;
    packet->DelayBetweenCommand = static_cast<int32_t>(DelayBetweenCmds);
    packet->ReadIOResult = iorNone;
    packet->ToRead = BytesToRead;
    packet->Received = 0;
    packet->ReadRetries = FReadRetries.load();
    packet->CallerObject = nullptr;
    packet->CallerData = nullptr;
    packet->BufferToRead.assign(BytesToRead, 0);
    packet->Discarded.clear();
    packet->ReadWaitUs = 0;

    InternalIOCommand(Cmd, packet);

    if (privatePacket) {
        privatePacket->BufferToWrite.clear();
        privatePacket->BufferToRead.clear();
    }
    const uint32_t result = FPacketID;
    OnEnd(this);
    return result;
}

TCommPortDriver::TLockGate::TLockGate(TCommPortDriver& Port, uint32_t DriverID) : FPort(Port) {
    if (PassOwnLock(DriverID))
        return;
    // Waits while another driver holds the exclusive lock. The waiter clears the event
    // itself, under FLockCS, after it saw the lock held: Unlock (which sets it under
    // the same mutex) then cannot be missed, and Lock and Unlock touch the event only
    // when someone waits.
    std::unique_lock<std::mutex> gate(FPort.FLockCS);
    while (FPort.FLockedBy != 0 && FPort.FLockedBy != DriverID) {
        FPort.FLockEvent.ResetEvent();
        ++FPort.FGateWaiters;
        gate.unlock();
        FPort.FLockEvent.WaitFor(INFINITE);
        gate.lock();
        --FPort.FGateWaiters;
    }
    FPort.FUnlocked.fetch_add(1);
}

// The driver that holds the exclusive lock passes without FLockCS (its every exchange
// does this). It counts itself past the gate first, then sees the lock still its own:
// an Unlock after that look and any later Lock both run under FLockCS, and that Lock
// sees the count and waits for the transfer, as it would for one that came through
// the mutex.
bool TCommPortDriver::TLockGate::PassOwnLock(uint32_t DriverID) {
    if (DriverID == 0 || FPort.FLockedBy.load(std::memory_order_relaxed) != DriverID)
        return false;
    FPort.FUnlocked.fetch_add(1);
    if (FPort.FLockedBy.load() == DriverID)
        return true;
    FPort.FUnlocked.fetch_sub(1);
    return false;
}

TCommPortDriver::TLockGate::~TLockGate() {
    FPort.FUnlocked.fetch_sub(1);
}

bool TCommPortDriver::PurgeInput(uint32_t DriverID, uint32_t MaxBytes, uint32_t MaxMs,
                                 const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd,
                                 TBytes* Discarded) {
    if (FDestroying.load())
        return false;
    TLockGate gate(*this, DriverID);
    std::lock_guard<std::recursive_mutex> io(FIOCmdCS);
    if (!TransfersAllowed())
        return false;
    OnBegin(this);
    const bool quiet = DiscardInput(MaxBytes, MaxMs, Discarded);
    OnEnd(this);
    return quiet;
}

uint32_t TCommPortDriver::AnswerTimeLimitMs(uint32_t /*Bytes*/) {
    return 0;
}

uint32_t TCommPortDriver::AnswerTimeLimitAtMs(uint32_t /*Bytes*/, int32_t /*TimeoutMs*/) {
    return 0;
}

void KeepDiscarded(TBytes* Kept, const uint8_t* Data, size_t Size) {
    if (Kept == nullptr || Kept->size() >= DiscardKeepLimit)
        return;
    Kept->insert(Kept->end(), Data, Data + std::min(Size, DiscardKeepLimit - Kept->size()));
}

void TCommPortDriver::DiscardWaitingInput(TBytes& /*Kept*/) {}

bool TCommPortDriver::DiscardInput(uint32_t MaxBytes, uint32_t MaxMs, TBytes* Kept) {
    using TClock = std::chrono::steady_clock;
    const auto deadline = TClock::now() + std::chrono::milliseconds(MaxMs);
    for (uint32_t taken = 0; taken < MaxBytes && TClock::now() < deadline; ++taken) {
        TIOPacket packet;
        packet.ToRead = 1;
        packet.ReadRetries = 1;
        packet.BufferToRead.assign(1, 0);
        Read(&packet);
        if (packet.ReadIOResult != iorOK)
            return packet.ReadIOResult == iorTimeOut;
        KeepDiscarded(Kept, packet.BufferToRead.data(), 1);
    }
    return false;
}

bool TCommPortDriver::DiscardFromHandle(intptr_t Handle, TReadSome ReadSome, int32_t QuietMs,
                                        uint32_t MaxBytes, int64_t MaxMs, TBytes* Kept) {
    using TClock = std::chrono::steady_clock;
    const auto deadline = TClock::now() + std::chrono::milliseconds(std::max<int64_t>(MaxMs, 0));
    uint8_t buffer[512];
    uint32_t taken = 0;
    while (taken < MaxBytes && (MaxMs <= 0 || TClock::now() < deadline)) {
        if (QuietMs > 0) {
            const TReadyResult ready = WaitHandle(Handle, wfRead, QuietMs);
            if (ready == rrTimeOut)
                return true; // nothing came for QuietMs
            if (ready != rrReady)
                return false;
        }
        const int64_t n =
            ReadSome(Handle, buffer,
                     static_cast<uint32_t>(std::min<size_t>(sizeof(buffer), MaxBytes - taken)));
        if (n > 0) {
            taken += static_cast<uint32_t>(n);
            KeepDiscarded(Kept, buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == MoveWouldBlock) {
            if (QuietMs <= 0)
                return true; // nothing more waiting
            continue;
        }
        return false; // hang-up or error: not a quiet line
    }
    return false;
}

void TCommPortDriver::InternalIOCommand(TIOCommand Cmd, TIOPacket* Packet) {
    if (ReallyActive()) {
        IOCommand(Cmd, Packet);
    } else {
        if (Cmd == iocRead || Cmd == iocReadWrite || Cmd == iocWriteRead)
            Packet->ReadIOResult = iorNotReady;
        if (Cmd == iocReadWrite || Cmd == iocWrite || Cmd == iocWriteRead)
            Packet->WriteIOResult = iorNotReady;
    }
    if (FLogActions.load())
        LogAction(Cmd, *Packet);
}

void TCommPortDriver::IOCommand(TIOCommand Cmd, TIOPacket* Packet) {
    if (FDestroying.load())
        return;
    FDelayBetweenCmds = static_cast<uint32_t>(Packet->DelayBetweenCommand);
    // How long the read half waited, the pause before it included.
    using TClock = std::chrono::steady_clock;
    auto timedRead = [&](TClock::time_point Since) {
        Read(Packet);
        Packet->ReadWaitUs = static_cast<uint32_t>(std::min<int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - Since).count(),
            std::numeric_limits<uint32_t>::max()));
    };
    switch (Cmd) {
    case iocRead:
        timedRead(TClock::now());
        break;
    case iocReadWrite:
        timedRead(TClock::now());
        NeedSleepBetweenRW();
        Write(Packet);
        break;
    case iocWrite:
        Write(Packet);
        break;
    case iocWriteRead: {
        DiscardWaitingInput(Packet->Discarded);
        Write(Packet);
        const auto written = TClock::now();
        NeedSleepBetweenRW();
        timedRead(written);
        break;
    }
    default:
        break;
    }
    FRXBytes.fetch_add(Packet->Received);
    FTXBytes.fetch_add(Packet->Written);
}

void TCommPortDriver::RestartPacketIDs(uint32_t Last) {
    std::lock_guard<std::recursive_mutex> io(FIOCmdCS);
    FPacketID = Last;
}

bool TCommPortDriver::Lock(uint32_t DriverID) {
    for (;;) {
        // Let transfers already past the gate finish first.
        while (FUnlocked.load() > 0)
            CrossThreadSwitch();
        std::lock_guard<std::mutex> guard(FLockCS);
        // The gate counts under FLockCS: a transfer that slipped through between the
        // test above and taking the mutex must finish before the lock is granted.
        if (FUnlocked.load() > 0)
            continue;
        if (FLockedBy != 0)
            return false;
        FLockedBy = DriverID;
        return true;
    }
}

bool TCommPortDriver::Unlock(uint32_t DriverID) {
    std::lock_guard<std::mutex> guard(FLockCS);
    if (FLockedBy != 0 && FLockedBy != DriverID)
        return false;
    FLockedBy = 0;
    if (FGateWaiters > 0)
        FLockEvent.SetEvent();
    return true;
}

// ---- Open and close ---------------------------------------------------------------

void TCommPortDriver::NewLink() {
    FLinkNumber.store(LinkNumbers.fetch_add(1) + 1);
}

void TCommPortDriver::InternalPortStart(bool& Ok) {
    std::lock_guard<std::recursive_mutex> io(FIOCmdCS);
    NewLink();
    AllowTransfers();
    PortStart(Ok);
    RefreshLastOSError();
    if (Ok && !DeviceAwaited())
        CommPortOpened();
    else
        CommPortOpenError();
}

void TCommPortDriver::InternalPortStop(bool& Ok) {
    std::lock_guard<std::recursive_mutex> io(FIOCmdCS);
    NewLink();
    PortStop(Ok);
    RefreshLastOSError();
    if (Ok)
        CommPortClose();
    else
        CommPortCloseError();
}

void TCommPortDriver::InternalClearAllBuffers() {
    std::lock_guard<std::recursive_mutex> io(FIOCmdCS);
    ClearAllBuffers();
}

// ---- Events ---------------------------------------------------------------------------

void TCommPortDriver::DoReadError(TIOResult Error) {
    FOnCommErrorReading(Error);
}
void TCommPortDriver::DoWriteError(TIOResult Error) {
    FOnCommErrorWriting(Error);
}
void TCommPortDriver::DoPortOpened(TObject* Sender) {
    FOnCommPortOpened(Sender);
}
void TCommPortDriver::DoPortOpenError(TObject* Sender) {
    FOnCommPortOpenError(Sender);
}
void TCommPortDriver::DoPortClose(TObject* Sender) {
    FOnCommPortClosed(Sender);
}
void TCommPortDriver::DoPortCloseError(TObject* Sender) {
    FOnCommPortCloseError(Sender);
}
void TCommPortDriver::DoPortDisconnected(TObject* Sender) {
    FOnCommPortDisconnected(Sender);
}

void TCommPortDriver::CommError(bool WriteCmd, TIOResult Error) {
    const TCommPortErrorEvent handler = WriteCmd ? MakeHandler<&TCommPortDriver::DoWriteError>(this)
                                                 : MakeHandler<&TCommPortDriver::DoReadError>(this);
    if (IsMainThread())
        handler(Error);
    else if (FEventUpdater)
        FEventUpdater->DoCommErrorEvent(handler, Error, true);
}

template <void (TCommPortDriver::*Own)(TObject*)> void TCommPortDriver::RaiseOwnEvent() {
    if (IsMainThread())
        (this->*Own)(this);
    else if (FEventUpdater)
        FEventUpdater->DoCommPortEvent(MakeHandler<Own>(this), true);
}

template <void (TCommPortDriver::*Own)(TObject*)>
void TCommPortDriver::RaisePortEvent(TPortEvents Which) {
    if (FDestroying.load())
        return;
    RaiseOwnEvent<Own>();
    if (!FEventUpdater)
        return;
    // The drivers are asked under the list's lock: a driver that unregisters at the
    // same time (its destructor) waits here instead of being called while it goes.
    std::lock_guard<std::mutex> guard(FProtocolsCS);
    for (IPortLinkListener* listener : FLinkListeners)
        listener->PortLinkChanged();
    for (IPortDriverEventNotification* intf : EventInterfaces) {
        if (!PortEventIn(Which, intf->NotifyThisEvents()))
            continue;
        TNotifyEvent event;
        switch (Which) {
        case ntePortOpen:
            event = intf->GetPortOpenedEvent();
            break;
        case ntePortClosed:
            event = intf->GetPortClosedEvent();
            break;
        default:
            event = intf->GetPortDisconnectedEvent();
            break;
        }
        FEventUpdater->DoCommPortEvent(event, false);
    }
}

void TCommPortDriver::CommPortOpened() {
    RaisePortEvent<&TCommPortDriver::DoPortOpened>(ntePortOpen);
}

void TCommPortDriver::CommPortClose() {
    RaisePortEvent<&TCommPortDriver::DoPortClose>(ntePortClosed);
}

void TCommPortDriver::CommPortDisconected() {
    RaisePortEvent<&TCommPortDriver::DoPortDisconnected>(ntePortDisconnected);
}

void TCommPortDriver::CommPortOpenError() {
    if (!FDestroying.load())
        RaiseOwnEvent<&TCommPortDriver::DoPortOpenError>();
}

void TCommPortDriver::CommPortCloseError() {
    if (!FDestroying.load())
        RaiseOwnEvent<&TCommPortDriver::DoPortCloseError>();
}

// ---- Traffic log ------------------------------------------------------------------------

void TCommPortDriver::SetLogActions(bool Log) {
    std::lock_guard<std::recursive_mutex> io(FIOCmdCS);
    if (Log == FLogActions.load())
        return;
    if (IsLoading()) {
        FReadedLogActions = Log;
        return;
    }
    if (Log) {
        // Appends to what the file holds.
        FTrafficLog.Open(FLogFile);
        FLogActions.store(true);
        std::lock_guard<std::mutex> guard(FOSErrorCS);
        FLogError.clear();
    } else {
        FLogActions.store(false);
        FTrafficLog.Close();
    }
}

std::string TCommPortDriver::GetLogFile() {
    std::lock_guard<std::recursive_mutex> io(FIOCmdCS);
    return FLogFile;
}

void TCommPortDriver::SetLogFile(const std::string& NFile) {
    std::lock_guard<std::recursive_mutex> io(FIOCmdCS);
    if (NFile == FLogFile)
        return;
    const bool wasLogging = FLogActions.load();
    SetLogActions(false);
    FLogFile = NFile;
    SetLogActions(wasLogging);
}

void TCommPortDriver::LogAction(TIOCommand Cmd, const TIOPacket& Packet) {
    if (!FLogActions.load() || !FTrafficLog.IsOpen())
        return;
    if (const int err = FTrafficLog.Write(Cmd, Packet))
        LogFailed(err);
}

// The transfer's result stays what the line gave: a log that cannot be written only
// ends the logging, once, and says why.
void TCommPortDriver::LogFailed(int Error) {
    const std::string text =
        FormatText(SLogWriteFailedFmt, FLogFile.c_str(), SysErrorMessage(Error).c_str());
    FLogActions.store(false);
    FTrafficLog.Close();
    {
        std::lock_guard<std::mutex> guard(FOSErrorCS);
        FLogError = text;
    }
    DebugOutput(text);
    if (!FDestroying.load())
        RaiseOwnEvent<&TCommPortDriver::DoLogError>();
}

std::string TCommPortDriver::GetLogError() {
    std::lock_guard<std::mutex> guard(FOSErrorCS);
    return FLogError;
}

void TCommPortDriver::DoLogError(TObject* Sender) {
    FOnLogError(Sender);
}
