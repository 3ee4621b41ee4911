// Communication port base: open/close state and its events, the single transfer
// entry point (IOCommandSync) with its serialisation and exclusive lock, the list
// of protocol drivers that hear about port events, byte counters, the last
// operating-system error and the switch of the traffic log (trafficlog.h writes
// it). TEventNotificationThread carries
// port events and read/write errors from any thread to the main thread.
//
// A derived port implements Read, Write, NeedSleepBetweenRW, PortStart, PortStop
// and ClearAllBuffers (and may override ComSettingsOK, ReallyActive and the input
// discards). Its own destructor must call ShutdownPort() first: the medium is closed
// through the derived PortStop, which a base destructor can no longer reach.
//
// Closing the port (Active false) or destroying it first marks transfers as aborted
// (TransfersAborted, AbortHandle) without waiting for the I/O mutex: a transfer in
// progress watches the mark in its waits and ends at once, and no new transfer starts
// while it is set, so closing never waits out a transfer's time limits and sends the
// device nothing more. Opening clears the mark again.
//
// Every link to the device has a number of its own (GetLinkNumber): it changes when
// the port opens or closes and when its medium is connected or lost, so a reader can
// tell values read before a loss from those read since.
//
// A failing traffic log never fails a transfer: logging stops, the reason goes to
// the debug output and to GetLogError, and OnLogError runs on the main thread.
#pragma once

#include "commtypes.h"
#include "component.h"
#include "crossevent.h"
#include "crossthread.h"
#include "messagespool.h"
#include "trafficlog.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TCommPortDriver;
class TWakeHandle;
enum TWaitFor : int32_t;
enum TReadyResult : int32_t;

// Texts of the exceptions a port raises (tests compare them; SRangeError is also the
// tags' text for a value or position outside the field or range it must go into).
// A setter while the port is open.
inline constexpr const char* SCommPortActiveChange =
    "Cannot change the communication port properties while it's active!";
// AddProtocol of a component that offers neither protocol interface.
inline constexpr const char* SInvalidProtocolDriver =
    "The component is not a valid protocol driver";
// A retry count above 2147483647.
inline constexpr const char* SRangeError = "Range check error";

// Discarded input a port keeps for its caller to look at: the first this many bytes.
inline constexpr size_t DiscardKeepLimit = 512;

// Appends to Kept (when given) what of Data still fits in DiscardKeepLimit bytes.
void KeepDiscarded(TBytes* Kept, const uint8_t* Data, size_t Size);

// What a registered protocol component that does not take port events offers the
// port: the port tells it, when the port is destroyed, that it no longer has a
// communication port. The protocol driver base implements it.
class IProtocolDriverLink {
public:
    virtual void ClearCommunicationPort() = 0;

protected:
    virtual ~IProtocolDriverLink() = default;
};

// Told that the port's link (ReallyActive) may have changed: after every change of the
// open state, a connection made or lost, a device lost or back. Threads that wait for
// a link wait on an event instead of looking again and again; a listener wakes them
// and they look. PortLinkChanged runs on whichever thread changed the link, under the
// port's protocol list lock, so it may only wake threads (set events), nothing more.
class IPortLinkListener {
public:
    virtual void PortLinkChanged() = 0;

protected:
    virtual ~IPortLinkListener() = default;
};

// Delivers the port's events: error events and the port's own events run on the
// main thread (the thread waits until they have run); events of protocol drivers
// run on this thread. It sleeps until an event is posted.
class TEventNotificationThread : public TCrossThread {
public:
    TEventNotificationThread(bool CreateSuspended, TCommPortDriver* AOwner);
    ~TEventNotificationThread() override;

    // Waits until the thread runs; raises if it cannot be confirmed running.
    void WaitInit();
    // Queues a read/write error event; it always runs on the main thread.
    void DoCommErrorEvent(const TCommPortErrorEvent& Event, TIOResult Error, bool MainThread);
    // Queues a port event: on the main thread with the port as sender when
    // MainThread, else on this thread with a null sender.
    void DoCommPortEvent(const TNotifyEvent& Event, bool MainThread);
    // Flags the thread to stop and wakes it at once.
    void Terminate() override;

protected:
    void Execute() override;

private:
    void DeliverMessage();
    void DiscardQueued();

    TMSMsg FMsg;
    TCommPortDriver* FOwner;
    void* FEvent = nullptr;
    TIOResult FError = iorNone;
    TCrossEvent FDoSomethingEvent;
    TCrossEvent FInitEvent;
    std::unique_ptr<TMessageSpool> FSpool;
};

class TCommPortDriver : public TComponent {
public:
    explicit TCommPortDriver(TComponent* AOwner);
    ~TCommPortDriver() override;

    // One transfer. Returns the PacketID of the executed transfer, or 0 when nothing
    // was executed (port closed or being destroyed; Pkt is then left untouched).
    // With Pkt null the port works on a private packet. Only BytesToWrite bytes of
    // ToWrite are sent (at most its length).
    uint32_t IOCommandSync(TIOCommand Cmd, uint32_t BytesToWrite, const TBytes& ToWrite,
                           uint32_t BytesToRead, uint32_t DriverID, uint32_t DelayBetweenCmds,
                           TIOPacket* Pkt, const TNotifyEvent& OnBegin = TNotifyEvent(),
                           const TNotifyEvent& OnEnd = TNotifyEvent());

    // Discards input until the line has been quiet for the port's quiet time, taking
    // at most MaxBytes bytes and about MaxMs ms; it passes the lock gate like a
    // transfer of DriverID. True when the line went quiet; false when it did not
    // (it keeps talking) or the port is not active.
    // OnBegin and OnEnd run as around a transfer. Discarded, when given, receives the
    // first DiscardKeepLimit bytes taken (what a caller may want to look at).
    bool PurgeInput(uint32_t DriverID, uint32_t MaxBytes, uint32_t MaxMs,
                    const TNotifyEvent& OnBegin = TNotifyEvent(),
                    const TNotifyEvent& OnEnd = TNotifyEvent(), TBytes* Discarded = nullptr);

    // A write that awaits no answer (a broadcast) has just gone out: a medium shared by
    // several devices gives them time to act on it before the next request (serial
    // line: the turnaround delay). Base: nothing.
    virtual void BroadcastSent() {}

    // How long a combined command waits at most for the first Bytes of an answer that
    // does not come: the pause between the halves and every read attempt, in ms; 0
    // when the port cannot tell. Reads the port's settings: main thread.
    virtual uint32_t AnswerTimeLimitMs(uint32_t Bytes);
    // The same were the port's Timeout TimeoutMs (what a longer Timeout would give);
    // 0 when the port cannot tell.
    virtual uint32_t AnswerTimeLimitAtMs(uint32_t Bytes, int32_t TimeoutMs);

    // Exclusive lock for a multi-step exchange: while DriverID holds it, transfers of
    // other drivers wait at the gate of IOCommandSync.
    bool Lock(uint32_t DriverID);
    bool Unlock(uint32_t DriverID);

    // Register / unregister a protocol component. A component offering
    // IPortDriverEventNotification hears about port events; otherwise it must offer
    // IProtocolDriverLink, else "The component is not a valid protocol driver".
    void AddProtocol(TComponent* Prot);
    void DelProtocol(TComponent* Prot);
    // Register / unregister a listener to link changes. Once RemoveLinkListener has
    // returned, the listener is not called any more.
    void AddLinkListener(IPortLinkListener* Listener);
    void RemoveLinkListener(IPortLinkListener* Listener);

    // Whether transfers can run now.
    virtual bool ReallyActive();
    // Whether the port, open, waits for its device to appear (base: never). A port
    // opened that way raises the open error event instead of the opened one.
    virtual bool DeviceAwaited() { return false; }
    // The port's current link to the device: a number that changes whenever the
    // port opens or closes and whenever its medium is connected or lost, never the
    // same for two links in the process (0: the port has had none). What was read
    // under one number is not the device's current value under another. Any thread.
    uint64_t GetLinkNumber() const { return FLinkNumber.load(); }
    // Whether the connection settings are complete and valid (base: false).
    virtual bool ComSettingsOK();

    // ---- Published properties ----
    bool GetActive() const { return FActive.load(); }
    virtual void SetActive(bool V);
    bool GetClearBuffersOnCommErrors() const { return FClearBufOnErr.load(); }
    void SetClearBuffersOnCommErrors(bool V) { FClearBufOnErr.store(V); }
    uint32_t GetLockedBy();
    bool GetLocked() { return GetLockedBy() != 0; }
    int32_t GetLastOSErrorNumber();
    std::string GetLastOSErrorMessage();
    int64_t GetTXBytes() const { return FTXBytes.load(); }
    int64_t GetRXBytes() const { return FRXBytes.load(); }
    bool GetExclusiveDevice() const { return FExclusiveDevice; }

    // Traffic log.
    bool GetLogIOActions() const { return FLogActions.load(); }
    void SetLogActions(bool Log);
    std::string GetLogFile();
    void SetLogFile(const std::string& NFile);
    // Why logging stopped by itself (the file could not be written), empty otherwise.
    std::string GetLogError();
    TNotifyEvent GetOnLogError() const { return FOnLogError; }
    void SetOnLogError(const TNotifyEvent& V) { FOnLogError = V; }

    uint32_t GetReadRetries() const { return FReadRetries.load(); }
    void SetReadRetries(uint32_t V);
    uint32_t GetWriteRetries() const { return FWriteRetries.load(); }
    void SetWriteRetries(uint32_t V);

    // Events (user handlers; they run on the main thread with the port as sender).
    TCommPortErrorEvent GetOnCommErrorReading() const { return FOnCommErrorReading; }
    void SetOnCommErrorReading(const TCommPortErrorEvent& V) { FOnCommErrorReading = V; }
    TCommPortErrorEvent GetOnCommErrorWriting() const { return FOnCommErrorWriting; }
    void SetOnCommErrorWriting(const TCommPortErrorEvent& V) { FOnCommErrorWriting = V; }
    TNotifyEvent GetOnCommPortOpened() const { return FOnCommPortOpened; }
    void SetOnCommPortOpened(const TNotifyEvent& V) { FOnCommPortOpened = V; }
    TNotifyEvent GetOnCommPortOpenError() const { return FOnCommPortOpenError; }
    void SetOnCommPortOpenError(const TNotifyEvent& V) { FOnCommPortOpenError = V; }
    TNotifyEvent GetOnCommPortClosed() const { return FOnCommPortClosed; }
    void SetOnCommPortClosed(const TNotifyEvent& V) { FOnCommPortClosed = V; }
    TNotifyEvent GetOnCommPortCloseError() const { return FOnCommPortCloseError; }
    void SetOnCommPortCloseError(const TNotifyEvent& V) { FOnCommPortCloseError = V; }
    TNotifyEvent GetOnCommPortDisconnected() const { return FOnCommPortDisconnected; }
    void SetOnCommPortDisconnected(const TNotifyEvent& V) { FOnCommPortDisconnected = V; }

protected:
    friend class TEventNotificationThread;

    void Loaded() override;

    // Destruction steps up to closing the medium (idempotent). A derived port calls
    // it first in its own destructor.
    void ShutdownPort();
    bool PortDestroying() const { return FDestroying.load(); }

    // Event raisers (slots 2..8): each calls the user's handler if assigned.
    virtual void DoReadError(TIOResult Error);
    virtual void DoWriteError(TIOResult Error);
    virtual void DoPortOpened(TObject* Sender);
    virtual void DoPortOpenError(TObject* Sender);
    virtual void DoPortClose(TObject* Sender);
    virtual void DoPortCloseError(TObject* Sender);
    virtual void DoPortDisconnected(TObject* Sender);
    // Calls OnLogError (logging stopped by itself).
    void DoLogError(TObject* Sender);

    // The medium (slots 9..15).
    virtual void Read(TIOPacket* Packet) = 0;
    virtual void Write(TIOPacket* Packet) = 0;
    virtual void NeedSleepBetweenRW() = 0;
    virtual void PortStart(bool& Ok) = 0;
    virtual void PortStop(bool& Ok) = 0;
    virtual void ClearAllBuffers() = 0;
    // Discards the input already waiting, without waiting for more; runs before the
    // request of a combined command is written, so an answer that came too late for
    // an earlier request is never read as the answer to this one. The first
    // DiscardKeepLimit bytes dropped go to Kept. Base: nothing.
    virtual void DiscardWaitingInput(TBytes& Kept);
    // Discards input until quiet, at most MaxBytes bytes and MaxMs ms (PurgeInput),
    // keeping the first DiscardKeepLimit bytes in Kept when it is given.
    // Base: single-byte reads until one ends without its byte.
    virtual bool DiscardInput(uint32_t MaxBytes, uint32_t MaxMs, TBytes* Kept);

    // A read of a port's medium that does not wait (the medium's own function): a byte
    // count, 0 at the end of the stream, or MoveWouldBlock, MoveFailed or MoveGone.
    using TReadSome = int64_t (*)(intptr_t Handle, uint8_t* Buffer, uint32_t Size);
    // For ports on a handle (a line or a socket; see TWaitHandle): discards what ReadSome
    // delivers from Handle until nothing came for QuietMs (0: only what is waiting
    // now), at most MaxBytes bytes and MaxMs ms, keeping the first DiscardKeepLimit
    // bytes in Kept when it is given.
    bool DiscardFromHandle(intptr_t Handle, TReadSome ReadSome, int32_t QuietMs, uint32_t MaxBytes,
                           int64_t MaxMs, TBytes* Kept = nullptr);
    // Waits up to Ms (negative: no limit) until Handle is ready for What or the port
    // closes: rrReady, rrTimeOut, rrWoken while the port is closing, else what the
    // wait reported (rrBroken, rrFailed).
    TReadyResult WaitHandle(intptr_t Handle, TWaitFor What, int64_t Ms);
    // Sleeps Ms unless the port closes first.
    void PauseFor(uint32_t Ms);
    // Transfers are being ended because the port closes (see the file comment).
    bool TransfersAborted() const { return FAborting.load(); }
    // Signalled while transfers are aborted; waits watch it.
    const TWakeHandle* AbortHandle() const { return FAbort.get(); }
    // Marks transfers as aborted until the port opens again (closing, destroying).
    void AbortTransfers();
    // A transfer may start: the port is really active and not being closed.
    bool TransfersAllowed();

    // Open/close under the I/O mutex, then raise the matching event.
    void InternalPortStart(bool& Ok);
    void InternalPortStop(bool& Ok);
    // Runs one command on a prepared packet (IOCommand: the halves and counters;
    // InternalIOCommand: not-ready marking and the log entry; its caller holds the I/O
    // mutex).
    void IOCommand(TIOCommand Cmd, TIOPacket* Packet);
    void InternalIOCommand(TIOCommand Cmd, TIOPacket* Packet);
    // ClearAllBuffers under the I/O mutex.
    void InternalClearAllBuffers();

    void CommError(bool WriteCmd, TIOResult Error);
    void CommPortOpened();
    void CommPortOpenError();
    void CommPortClose();
    void CommPortCloseError();
    void CommPortDisconected();

    // Raises "Cannot change the communication port properties while it's active!"
    // when the port is open.
    void DoExceptionInActive();
    // Captures errno and its text into LastOSErrorNumber / LastOSErrorMessage.
    void RefreshLastOSError();

    // Appends the log lines of one finished transfer (logging on only).
    void LogAction(TIOCommand Cmd, const TIOPacket& Packet);

    // Marks the port closed without running PortStop (a derived port that found its
    // medium gone, e.g. a lost network connection).
    void SetPActive(bool V);
    // The link changes: a derived port calls it when its medium was lost, and when a
    // new one is connected before any transfer can use it.
    void NewLink();
    // Tells the link listeners that ReallyActive may have changed.
    void LinkChanged();

    std::recursive_mutex& IOCmdCS() { return FIOCmdCS; }

    // Continues the transfer numbering after Last (a test port starts it elsewhere).
    void RestartPacketIDs(uint32_t Last);

    uint32_t FDelayBetweenCmds = 0;
    bool FExclusiveDevice = false;

private:
    // Passage through the lock gate: waits while another driver holds the exclusive
    // lock and counts the caller as past the gate until it is destroyed.
    class TLockGate {
    public:
        TLockGate(TCommPortDriver& Port, uint32_t DriverID);
        ~TLockGate();
        TLockGate(const TLockGate&) = delete;
        TLockGate& operator=(const TLockGate&) = delete;

    private:
        // Passage of the lock's holder without the mutex; false: take the mutex.
        bool PassOwnLock(uint32_t DriverID);

        TCommPortDriver& FPort;
    };

    void ShutdownSteps(bool CloseMedium);
    template <void (TCommPortDriver::*Own)(TObject*)> void RaiseOwnEvent();
    template <void (TCommPortDriver::*Own)(TObject*)> void RaisePortEvent(TPortEvents Which);
    // Stops logging after a failed write, telling why (debug output, OnLogError).
    void LogFailed(int Error);
    void AllowTransfers();

    std::atomic<bool> FLogActions{false};
    bool FReadedLogActions = false;
    std::string FLogFile;
    TTrafficLog FTrafficLog;
    std::atomic<uint32_t> FReadRetries{3};
    std::atomic<uint32_t> FWriteRetries{3};
    // The driver holding the exclusive lock (0: none); changed only under FLockCS, read
    // without it by that driver's own passage through the lock gate.
    std::atomic<uint32_t> FLockedBy{0};
    uint32_t FPacketID = 0;
    bool FReadActive = false;
    std::unique_ptr<TEventNotificationThread> FEventUpdater;
    std::recursive_mutex FIOCmdCS;
    std::mutex FLockCS;
    TCrossEvent FLockEvent{true, true};
    // Transfers waiting at the lock gate for FLockEvent (guarded by FLockCS).
    uint32_t FGateWaiters = 0;
    std::atomic<int32_t> FUnlocked{0};
    std::mutex FOSErrorCS;
    int32_t FLastOSErrorNumber = 0;
    std::string FLastOSErrorMessage;
    std::atomic<int64_t> FTXBytes{0};
    std::atomic<int64_t> FRXBytes{0};
    TCommPortErrorEvent FOnCommErrorReading;
    TCommPortErrorEvent FOnCommErrorWriting;
    TNotifyEvent FOnCommPortOpened;
    TNotifyEvent FOnCommPortOpenError;
    TNotifyEvent FOnCommPortClosed;
    TNotifyEvent FOnCommPortCloseError;
    TNotifyEvent FOnCommPortDisconnected;
    TNotifyEvent FOnLogError;
    std::string FLogError; // guarded by FOSErrorCS
    std::atomic<bool> FAborting{false};
    std::unique_ptr<TWakeHandle> FAbort;
    std::atomic<bool> FActive{false};
    std::atomic<uint64_t> FLinkNumber{0};
    std::atomic<bool> FClearBufOnErr{true};
    std::vector<TComponent*> Protocols;
    IPortDriverEventNotificationArray EventInterfaces;
    std::vector<IPortLinkListener*> FLinkListeners;
    std::mutex FProtocolsCS; // guards Protocols, EventInterfaces and FLinkListeners
    std::atomic<bool> FDestroying{false};
    bool FShutdownDone = false;
};
