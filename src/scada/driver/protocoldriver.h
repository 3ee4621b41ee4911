// Protocol driver base: the list of registered tags, the scan and update threads,
// the pause gate and the write and read locks that keep the scan thread, the update
// thread and callers on the main thread out of each other's way, the link to one
// communication port, and the entry points tags use (queued and synchronous reads
// and writes, registration). A concrete driver implements the protocol through
// DoScanRead, DoGetValue, DoRead, DoWrite, SizeOfTag and, optionally, DoAddTag and
// DoDelTag.
//
// Lock order: FPause (reset) before FWriteCS before FReadCS, released in the
// opposite order; a port's own locks are taken only inside DoRead/DoWrite.
//
// Registration: every AddTag opens a new registration with a number of its own
// (never reused); queued requests and collected values carry it, and a result is
// handed to a tag only while that registration lasts. A TTagBatch lets the main
// thread register or unregister many tags under one pause-and-lock section.
//
// Lifetime: the threads start with AfterConstruction, which the first operation
// that needs them also runs (so `new TSomeDriver(owner)` is enough). A concrete
// driver's destructor must call ShutdownDriver() first, because the threads call
// its virtual operations and the base destructor can no longer reach them.
#pragma once

#include "commport.h"
#include "commtypes.h"
#include "component.h"
#include "crossevent.h"
#include "pointermap.h"
#include "protocoltypes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TScanThread;
class TUpdateThread;

// Texts of the exceptions the driver raises (tests compare them; SOutOfBounds is also
// the numeric tags' text for a value outside its limits).
// AddTag of a component that is not a scannable tag.
inline constexpr const char* SScanableTagInterfaceNotSupported =
    "The IScanableTagInterface Interface isn't supported!";
// AddTag of a tag registered already.
inline constexpr const char* STagAlreadyLinked =
    "This Tag already linked with this protocol driver!";
// GetTag of an index past the registered tags.
inline constexpr const char* SOutOfBounds = "Out of bounds!";

class TProtocolDriver : public TComponent,
                        public IPortDriverEventNotification,
                        public IProtocolDriverLink,
                        public IPortLinkListener {
public:
    explicit TProtocolDriver(TComponent* AOwner);
    ~TProtocolDriver() override;

    // Starts both threads and waits until the scan thread runs (once).
    void AfterConstruction();

    // ---- Registration (main thread) ----
    void AddTag(TComponent* TagObj);
    void RemoveTag(TComponent* TagObj);
    bool IsMyTag(TComponent* TagObj) const;
    int32_t GetTagCount() const { return static_cast<int32_t>(FTags.size() - FRemovedTags); }
    TComponent* GetTag(int32_t Index) const;
    // The number of the current registration of the tag whose result callback is
    // CallBack; 0 when that tag is not registered.
    uint64_t RegistrationOf(const TTagCommandCallBack& CallBack) const;
    // The tag of registration RegistrationID, when that registration still lasts and
    // CallBack is the tag's callback; else null (the result is not for any tag now).
    TComponent* FindRegisteredTag(const TTagCommandCallBack& CallBack,
                                  uint64_t RegistrationID) const;

    // Many registrations under one pause-and-lock section (below the class).
    class TTagBatch;

    // ---- Requests of tags (main thread) ----
    uint32_t ScanRead(const TTagRec& TagRec);
    uint32_t ScanWrite(const TTagRec& TagRec, const TArrayOfDouble& Values);
    void Read(const TTagRec& TagRec);
    void Write(const TTagRec& TagRec, const TArrayOfDouble& Values);

    // ---- Hooks of the threads ----
    void SafeScanRead(TObject* Sender, int32_t& NeedSleep);
    TProtocolIOResult SafeScanWrite(const TTagRec& TagRec, const TArrayOfDouble& Values);
    void SafeGetValue(const TTagRec& TagRec, TScanReadRec& Values);
    int32_t GetMultipleValues(TArrayOfTagUpdate& MultiValues);
    void UpdateUserTime(double UserTime);

    // Begin/end notifications of a device transfer made inside a scan step: the read
    // lock is released meanwhile so cached values keep being served.
    void HighLatencyOperationWillBegin(TObject* Sender);
    void HighLatencyOperationWasEnded(TObject* Sender);

    // ---- Port link ----
    TCommPortDriver* GetCommunicationPort() const { return FCommPort; }
    void SetCommPort(TCommPortDriver* CommPort);

    // IPortDriverEventNotification (no reference counting).
    TNotifyEvent GetPortOpenedEvent() override;
    TNotifyEvent GetPortClosedEvent() override;
    TNotifyEvent GetPortDisconnectedEvent() override;
    TNotifyThisEvents NotifyThisEvents() override;
    void DoPortOpened(TObject* Sender) override;
    void DoPortClosed(TObject* Sender) override;
    void DoPortDisconnected(TObject* Sender) override;
    void DoPortRemoved(TObject* Sender) override;
    // IProtocolDriverLink: the port is gone; forget it without calling it.
    void ClearCommunicationPort() override;
    // IPortLinkListener: the threads waiting for the link look again (any thread).
    void PortLinkChanged() override;
    // The last periodic collection found no active port: the update thread then waits
    // to be woken (by the link, or by work) instead of looking again every 50 ms.
    bool WaitsForLink() const { return FWaitsForLink.load(); }
    // The longest a thread of the driver waits for a link before it looks again by
    // itself; the port's link changes wake it sooner. Only a guard.
    virtual int32_t NoLinkWaitMs() const { return 1000; }

    // ---- Properties ----
    bool GetIsReadOnly() const { return FReadOnly.load() == 1; }
    void SetIsReadOnly(bool Value) { FReadOnly.exchange(Value ? 1 : 0); }
    bool GetReadSomethingAlways() const { return FReadSomethingAlways.load(); }
    void SetReadSomethingAlways(bool Value) { FReadSomethingAlways.store(Value); }
    uint32_t GetDriverID() const { return FDriverID; }
    double GetAvgTagUpdateTime() const { return FUserUpdateTime.load(); }

    // ---- Protocol operations (slots in order) ----
    virtual void PortOpened(TObject* Sender);
    virtual void PortClosed(TObject* Sender);
    virtual void PortDisconnected(TObject* Sender);
    virtual void DoAddTag(TComponent* TagObj, bool TagValid);
    virtual void DoDelTag(TComponent* TagObj);
    virtual void DoScanRead(TObject* Sender, int32_t& NeedSleep) = 0;
    virtual void DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) = 0;
    virtual TProtocolIOResult DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                                      bool Sync) = 0;
    virtual TProtocolIOResult DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool Sync) = 0;
    // Size in bits of one device memory unit of the tag; sets its unit kind.
    virtual uint8_t SizeOfTag(TComponent* ATag, bool IsWrite,
                              TProtocolTagType& ProtocolTagType) = 0;

protected:
    // What a concrete driver keeps of one registration: the device memory it reserved
    // for the tag (Area 0: nothing). It lives in the registration itself, so a driver
    // needs no table of its own and gives back exactly what it reserved, even for a
    // tag that is being destroyed and can no longer say what it was.
    struct TDriverData {
        int32_t Station = 0;
        int32_t Address = 0;
        int32_t Size = 0;
        int32_t Area = 0;
        int32_t ValueSize = 1;
    };
    // Registers TagObj with Data; what DoAddTag does once it has made sure that TagObj
    // is not registered yet, which the caller does (main thread, inside the
    // pause-and-lock section).
    void RegisterTag(TComponent* TagObj, bool TagValid, const TDriverData& Data);
    // The same with the tag's scan interface already looked up (Intf may be null).
    void RegisterTag(TComponent* TagObj, IScanableTagInterface* Intf, bool TagValid,
                     const TDriverData& Data);
    // The data of TagObj's live registration, or null (main thread, inside the
    // pause-and-lock section; valid until the next registration change).
    const TDriverData* DriverDataOf(const TComponent* TagObj) const;

    // Stops the threads, releases the registered tags and detaches from the port
    // (idempotent). A concrete driver's destructor calls it first.
    void ShutdownDriver();
    // Set once destruction has begun; readable from any thread.
    bool DriverDestroying() const { return FDestroying.load(); }
    // The cache has stored new results: wakes the update thread when due tags are
    // waiting for them (any thread).
    void NewResultsStored();
    // A registration batch is open (main thread; see TTagBatch).
    bool TagBatchOpen() const { return FUpdatingMultipleTags.load() != 0; }
    // Runs when the outermost batch closes, still inside its pause-and-lock section:
    // a driver that deferred work on its registrations finishes it here.
    virtual void TagBatchClosed() {}

    // The pause-and-lock section: resets the pause gate, then takes the write and
    // the read lock; released in the opposite order.
    class TPauseSection {
    public:
        explicit TPauseSection(TProtocolDriver& Driver);
        ~TPauseSection();
        TPauseSection(const TPauseSection&) = delete;
        TPauseSection& operator=(const TPauseSection&) = delete;

    private:
        TProtocolDriver& FDriver;
    };

    // The update thread's section: resets the pause gate and takes the read lock.
    class TServeSection {
    public:
        explicit TServeSection(TProtocolDriver& Driver);
        ~TServeSection();
        TServeSection(const TServeSection&) = delete;
        TServeSection& operator=(const TServeSection&) = delete;

    private:
        TProtocolDriver& FDriver;
    };

    std::atomic<bool> FReadSomethingAlways{false};
    std::atomic<int32_t> FUpdatingMultipleTags{0};
    std::atomic<bool> FProtocolReady{true};
    TCommPortDriver* FCommPort = nullptr;

private:
    void EnterPause();
    void LeavePause();
    // This thread holds an open registration batch (its section is held already).
    bool InMyBatch() const;
    void ReacquireReadLock();
    bool ReadOnlyAnswer(const TTagRec& TagRec, const TArrayOfDouble& Values, TTagCommand Cmd);
    static uint32_t NextID(uint32_t ID) { return ID == 0xFFFFFFFFu ? 0 : ID + 1; }

    // One registration. Tag and Intf are null once it has ended (a hole that is
    // closed when holes make up half the list).
    struct TRegisteredTag {
        TComponent* Tag;
        IScanableTagInterface* Intf; // null when the tag offers none
        const void* Object;          // the tag's complete object, as its callback names it
        uint64_t ID;
        // The result stamp of the last periodic update handed to this registration (a
        // stamping driver hands a due tag only a result new to it); the update thread
        // sets it under the read lock.
        uint64_t Handed = 0;
        TDriverData Data;
    };
    // Where registration ID (live or ended) stands in FTags; FTags.size() if nowhere.
    size_t PositionOf(uint64_t ID) const;
    // The registration numbered ID (live or ended), or null.
    const TRegisteredTag* FindRegistration(uint64_t ID) const;
    // Where TagObj's live registration stands in FTags; FTags.size() if it has none.
    size_t PositionOfTag(const TComponent* TagObj) const;
    void CloseHoles();

    // The registered tags in registration order (so in ascending ID); changed on the
    // main thread under the read lock, read by the update thread under it.
    std::vector<TRegisteredTag> FTags;
    size_t FRemovedTags = 0;
    uint64_t FLastRegistrationID = 0;
    // The thread of the open batch (only one can hold the section at a time).
    std::atomic<std::thread::id> FBatchThread{};
    // Main thread only: the registration of a tag, by its address and, where that
    // differs, by its complete object's (the object its callback names). One table
    // for both, as for most tags the two addresses are the same.
    TPointerMap<uint64_t> FRegistrationOf;
    // Due tags wait for a new result (set by GetMultipleValues).
    std::atomic<bool> FTagsWaiting{false};
    std::atomic<bool> FWaitsForLink{false};
    std::atomic<int32_t> FReadOnly{0};
    std::atomic<double> FUserUpdateTime{0.0};
    std::unique_ptr<TUpdateThread> FScanUpdateThread;
    std::unique_ptr<TScanThread> FScanReadThread;
    uint32_t FDriverID;
    uint32_t FScanReadID = 0;
    uint32_t FScanWriteID = 0;
    // Recursive, so a tag callback run inside a section may use the driver again.
    std::recursive_mutex FReadCS;
    std::recursive_mutex FWriteCS;
    TCrossEvent FPause{true, true};
    std::mutex FCallersCS;
    // The read lock was given up by HighLatencyOperationWillBegin (guarded by FWriteCS).
    bool FReadCSReleased = false;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FDestroying{false};
    bool FShutdownDone = false;
};

// Registers and unregisters many tags of the main thread under one pause-and-lock
// section of Driver (none when Driver is null): while a batch is open, AddTag and
// RemoveTag do not wait for the scan step in progress each time, so replacing a
// page's thousands of registers waits for the device at most once. Batches nest.
class TProtocolDriver::TTagBatch {
public:
    explicit TTagBatch(TProtocolDriver* Driver);
    ~TTagBatch();
    TTagBatch(const TTagBatch&) = delete;
    TTagBatch& operator=(const TTagBatch&) = delete;

private:
    TProtocolDriver* FDriver;
    std::optional<TPauseSection> FSection;
};
