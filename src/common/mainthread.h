// The main thread's queue: synchronous hand-offs from worker threads (the worker
// blocks until the main thread has run its request) and deferred calls (run later,
// in order, cancellable by their target object, refused once the queue is closed
// for shutdown). The application pumps it from its event loop; tests pump it by
// hand. It uses no toolkit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class TMainThreadQueue {
public:
    using TCall = std::function<void()>;

    TMainThreadQueue();
    ~TMainThreadQueue();
    TMainThreadQueue(const TMainThreadQueue&) = delete;
    TMainThreadQueue& operator=(const TMainThreadQueue&) = delete;

    // The thread that counts as the main thread (by default the thread that
    // created the queue: for the process-wide queue, the program's first thread).
    void SetMainThread(std::thread::id id = std::this_thread::get_id());
    bool IsMainThread() const;

    // Runs Call on the main thread and waits until it has run. On the main thread
    // itself it runs at once. An exception thrown by Call is rethrown here.
    void Synchronize(const TCall& Call);

    // Appends a deferred call owned by Target (may be null). Returns false, and
    // queues nothing, once the queue is closed.
    bool QueueAsyncCall(const TCall& Call, const void* Target);
    // Removes every pending deferred call of Target; returns how many were removed.
    // Their OnRemove parts (see QueueAsyncCallEx) run so carried data is released.
    // Costs what Target has pending, not what the whole queue holds, so freeing
    // thousands of tags while their notifications wait stays linear.
    int RemoveAsyncCalls(const void* Target);
    // As QueueAsyncCall, with a clean-up that runs instead of Call when the call is
    // removed or the queue is destroyed or closed with the call still pending.
    bool QueueAsyncCallEx(const TCall& Call, const TCall& OnRemove, const void* Target);

    // Closes the queue for shutdown: no more deferred calls are accepted, and those
    // pending are released without running.
    void Close();
    bool Closed() const;
    // Opens a closed queue again (for tests).
    void Reopen();

    // Main thread: runs every pending synchronous request. Returns how many ran.
    int ProcessSyncRequests();
    // Main thread: runs pending synchronous requests and deferred calls (those
    // queued before this call began), in order. Returns how many ran.
    int ProcessMessages();
    // Main thread: pumps until Done() is true or Timeout ms have passed. Returns Done().
    bool ProcessUntil(const std::function<bool()>& Done, uint32_t Timeout);
    // Waits (any thread) up to Timeout ms for work to arrive. Returns true when
    // something is pending.
    bool WaitForWork(uint32_t Timeout);
    size_t PendingAsyncCalls() const;

    // Called (from any thread) whenever work arrives, so an event loop can wake up
    // and pump the queue. Set once before worker threads start.
    void SetWakeUpHandler(std::function<void()> Handler);

private:
    struct TSyncRequest;
    struct TAsyncCall {
        TCall Call;
        TCall OnRemove;
        const void* Target;
        bool Removed = false; // taken out by RemoveAsyncCalls; skipped when reached
    };
    // The sequence numbers of one target's pending calls, oldest first from Head.
    struct TTargetCalls {
        std::vector<uint64_t> Seqs;
        size_t Head = 0;
    };
    void NotifyWork();
    // Takes the front call out of FAsync (lock held); false when it had been removed.
    bool PopFront(TAsyncCall& Call);
    // Moves every pending call out and forgets the targets (lock held).
    std::deque<TAsyncCall> TakeAll();

    mutable std::mutex FLock;
    std::condition_variable FWork;
    std::deque<std::shared_ptr<TSyncRequest>> FSync;
    // Deferred calls in order; the call at position i has sequence number FFrontSeq + i.
    std::deque<TAsyncCall> FAsync;
    uint64_t FFrontSeq = 0;
    size_t FLiveAsync = 0;
    std::unordered_map<const void*, TTargetCalls> FCallsOf;
    bool FClosed = false;
    std::thread::id FMainThread;
    std::function<void()> FWakeUp;
};

// The process-wide main-thread queue.
TMainThreadQueue& MainThreadQueue();

// Shorthands used across the core.
bool IsMainThread();
void SynchronizeMain(const TMainThreadQueue::TCall& Call);
