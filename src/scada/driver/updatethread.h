// The update thread of a protocol driver. It never talks to the device: it serves
// queued reads from the driver's cache, hands write results back, and periodically
// delivers the values that are due. Everything it gives a tag is delivered on the
// main thread, one synchronous hand-off at a time.
#pragma once

#include "component.h"
#include "crossevent.h"
#include "crossthread.h"
#include "messagespool.h"
#include "protocoltypes.h"

#include <atomic>
#include <chrono>
#include <cstdint>

class TProtocolDriver;

class TUpdateThread : public TCrossThread {
public:
    // OwnerProtocol must be a protocol driver, else "The component owner of the
    // update thread must be a protocol driver!".
    TUpdateThread(bool StartSuspended, TComponent* OwnerProtocol,
                  const TUserUpdateTimeProc& UsrUpdTime);
    ~TUpdateThread() override;

    // Queues a read served from the cache (a copy of Tag is queued).
    void ScanRead(const TTagRec& Tag);
    // Queues the result of an executed write (the package belongs to this thread).
    void ScanWriteCallback(TScanWriteRec* SWPkg);
    // Ends the thread's wait at once (new results for tags that wait for them); a
    // wake-up while a cycle runs starts the next cycle without waiting.
    void Wake();
    // The same for new results that tags wait for; a cycle they start waits for its
    // turn (see Execute).
    void WakeForResults();
    // Flags the thread to stop, interrupts its wait and waits until its loop has
    // ended (see TScanThread::Terminate).
    void Terminate() override;
    TWaitResult WaitEnd(uint32_t Timeout) { return FEnd.WaitFor(Timeout); }

    TGetValues GetOnGetValue() const { return FGetValues; }
    void SetOnGetValue(const TGetValues& V) { FGetValues = V; }
    TGetMultipleValues GetOnScanTags() const { return FScanTags; }
    void SetOnScanTags(const TGetMultipleValues& V) { FScanTags = V; }

protected:
    void Execute() override;

private:
    void CheckScanReadOrWrite();
    // After a wake-up by results alone: waits until their cycle's turn, unless other
    // work comes first.
    void WaitForResultsTurn();
    void SyncCallback();
    void UpdateMultipleTags();
    // Runs SyncCallback on the main thread for the result prepared in FValues.
    void HandOff();

    TUserUpdateTimeProc FUserUpdateTimeProc;
    TProtocolDriver* FOwnerProtocolDriver;
    TCrossEvent FSleepInterruptable{false, false};
    TCrossEvent FEnd{true, false};
    TTagCommandCallBack TagCBack;
    uint64_t FRegistrationID = 0; // of the tag the hand-off in progress is for
    TScanReadRec FValues;
    TTagCommand FCmd = tcScanRead;
    TGetValues FGetValues;
    TGetMultipleValues FScanTags;
    TMessageSpool FSpool;
    TArrayOfTagUpdate FScannedValues;
    std::atomic<bool> FWoken{false};
    std::atomic<bool> FWokenForResults{false};
    // The earliest start of a cycle that results alone begin: a cycle looks at every
    // tag, so with many tags and a fast device, results would otherwise start one
    // after another and keep the thread busy.
    std::chrono::steady_clock::time_point FNextResultsCycle;
};
