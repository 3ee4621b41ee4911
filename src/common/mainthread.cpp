/*
 * Runs work on one designated main thread for other threads, in two forms. A synchronous request
 * sits in FSync while its worker blocks on FWork until the main thread has run it and set Done. A
 * deferred call goes into FAsync with a sequence number, and FCallsOf records which numbers each
 * target owns, so RemoveAsyncCalls can find them without scanning the queue. Removed calls stay in
 * place as tombstones until they reach the front. The application pumps the queue with
 * ProcessMessages or ProcessUntil, and NotifyWork wakes both waiting threads and the event loop
 * whenever work is added.
 */
#include "mainthread.h"

#include <chrono>
#include <exception>

// Held both by FSync and by the waiting worker; Done is written only under FLock, which the
// worker's wait predicate relies on.
struct TMainThreadQueue::TSyncRequest {
    TCall Call;
    bool Done = false;
    std::exception_ptr Error;
};

// Until SetMainThread is called, the thread that constructs the queue counts as the main thread.
TMainThreadQueue::TMainThreadQueue() : FMainThread(std::this_thread::get_id()) {}

TMainThreadQueue::~TMainThreadQueue() {
    Close();
}

void TMainThreadQueue::SetMainThread(std::thread::id id) {
    std::lock_guard<std::mutex> lock(FLock);
    FMainThread = id;
}

bool TMainThreadQueue::IsMainThread() const {
    std::lock_guard<std::mutex> lock(FLock);
    return std::this_thread::get_id() == FMainThread;
}

void TMainThreadQueue::SetWakeUpHandler(std::function<void()> Handler) {
    std::lock_guard<std::mutex> lock(FLock);
    FWakeUp = std::move(Handler);
}

// The handler is copied under the lock and called outside it; FLock is not recursive, so a handler
// that calls back into the queue would otherwise deadlock.
void TMainThreadQueue::NotifyWork() {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(FLock);
        wake = FWakeUp;
    }
    FWork.notify_all();
    if (wake)
        wake();
}

void TMainThreadQueue::Synchronize(const TCall& Call) {
    if (IsMainThread()) {
        Call();
        return;
    }
    auto request = std::make_shared<TSyncRequest>();
    request->Call = Call;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FSync.push_back(request);
    }
    NotifyWork();
    std::unique_lock<std::mutex> lock(FLock);
    // FWork is shared with WaitForWork and other workers, so each waiter rechecks its own
    // predicate; this one returns only once its own request is Done.
    FWork.wait(lock, [&] { return request->Done; });
    if (request->Error)
        std::rethrow_exception(request->Error);
}

bool TMainThreadQueue::QueueAsyncCall(const TCall& Call, const void* Target) {
    return QueueAsyncCallEx(Call, nullptr, Target);
}

bool TMainThreadQueue::QueueAsyncCallEx(const TCall& Call, const TCall& OnRemove,
                                        const void* Target) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FClosed)
            return false;
        // The new call's number is the position it is about to take: with FFrontSeq 7 and 3 calls
        // pending, it gets 10 and lands at index 3.
        FCallsOf[Target].Seqs.push_back(FFrontSeq + FAsync.size());
        FAsync.push_back({Call, OnRemove, Target});
        ++FLiveAsync;
    }
    NotifyWork();
    return true;
}

int TMainThreadQueue::RemoveAsyncCalls(const void* Target) {
    std::vector<TCall> released;
    int removed = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        const auto it = FCallsOf.find(Target);
        if (it == FCallsOf.end())
            return 0;
        const TTargetCalls& calls = it->second;
        for (size_t i = calls.Head; i < calls.Seqs.size(); ++i) {
            // A sequence number minus FFrontSeq gives the call's current index: number 10 with
            // FFrontSeq 8 is at index 2.
            TAsyncCall& call = FAsync[calls.Seqs[i] - FFrontSeq];
            if (call.OnRemove)
                released.push_back(std::move(call.OnRemove));
            // Marks the slot as a tombstone instead of erasing it, so every other call keeps its
            // index for its sequence number; PopFront discards it when it reaches the front.
            call = TAsyncCall{nullptr, nullptr, nullptr, true};
            ++removed;
        }
        // FLiveAsync counts only calls that will still run, so WaitForWork does not wake for
        // tombstones.
        FLiveAsync -= size_t(removed);
        FCallsOf.erase(it);
    }
    // Runs the clean-ups after releasing the lock, so they may queue or remove calls themselves.
    for (auto& onRemove : released)
        onRemove();
    return removed;
}

bool TMainThreadQueue::PopFront(TAsyncCall& Call) {
    Call = std::move(FAsync.front());
    FAsync.pop_front();
    // Advances even for a tombstone, keeping index plus FFrontSeq equal to the sequence number.
    ++FFrontSeq;
    if (Call.Removed)
        return false;
    --FLiveAsync;
    const auto it = FCallsOf.find(Call.Target);
    if (it == FCallsOf.end())
        return true;
    TTargetCalls& calls = it->second;
    // Compacts once more than half the vector is consumed: with 4 numbers and Head reaching 3, the
    // 3 used ones are dropped.
    if (++calls.Head == calls.Seqs.size()) {
        FCallsOf.erase(it);
    } else if (calls.Head * 2 > calls.Seqs.size()) {
        // A target that always has calls pending would otherwise keep every number.
        calls.Seqs.erase(calls.Seqs.begin(), calls.Seqs.begin() + std::ptrdiff_t(calls.Head));
        calls.Head = 0;
    }
    return true;
}

std::deque<TMainThreadQueue::TAsyncCall> TMainThreadQueue::TakeAll() {
    std::deque<TAsyncCall> all;
    all.swap(FAsync);
    // Advances the front number past the taken calls, so calls queued after a Reopen still get
    // numbers that match their positions.
    FFrontSeq += all.size();
    FLiveAsync = 0;
    FCallsOf.clear();
    return all;
}

void TMainThreadQueue::Close() {
    std::deque<TAsyncCall> dropped;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FClosed = true;
        dropped = TakeAll();
    }
    // Only the clean-ups run, after the lock is released; the calls themselves never run.
    for (auto& call : dropped)
        if (call.OnRemove)
            call.OnRemove();
}

bool TMainThreadQueue::Closed() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FClosed;
}

void TMainThreadQueue::Reopen() {
    std::lock_guard<std::mutex> lock(FLock);
    FClosed = false;
}

int TMainThreadQueue::ProcessSyncRequests() {
    int count = 0;
    for (;;) {
        std::shared_ptr<TSyncRequest> request;
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FSync.empty())
                break;
            request = FSync.front();
            FSync.pop_front();
        }
        try {
            // Runs without the lock so the call can use the queue; any exception is stored for
            // Synchronize to rethrow on the worker.
            request->Call();
        } catch (...) {
            request->Error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(FLock);
            request->Done = true;
        }
        FWork.notify_all();
        ++count;
    }
    return count;
}

int TMainThreadQueue::ProcessMessages() {
    int count = ProcessSyncRequests();
    size_t budget;
    {
        std::lock_guard<std::mutex> lock(FLock);
        budget = FAsync.size();
    }
    // Only the calls present when pumping began run now; calls they queue wait for
    // the next pump, so a call that requeues itself cannot starve the loop.
    while (budget-- > 0) {
        TAsyncCall call;
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FAsync.empty())
                break;
            if (!PopFront(call))
                continue;
        }
        call.Call();
        ++count;
        // Serves synchronous requests between deferred calls, so a blocked worker waits for at
        // most one deferred call.
        count += ProcessSyncRequests();
    }
    return count;
}

bool TMainThreadQueue::WaitForWork(uint32_t Timeout) {
    std::unique_lock<std::mutex> lock(FLock);
    // The predicate is checked first, so pending work returns true at once; a Timeout of 0 only
    // reports that check.
    return FWork.wait_for(lock, std::chrono::milliseconds(Timeout),
                          [this] { return !FSync.empty() || FLiveAsync != 0; });
}

bool TMainThreadQueue::ProcessUntil(const std::function<bool()>& Done, uint32_t Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
    for (;;) {
        ProcessMessages();
        if (Done())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Done();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Waits at most 5 ms, so a Done condition that changes without any queued work is still
        // seen soon: a 100 ms Timeout gives about 20 checks.
        WaitForWork(static_cast<uint32_t>(std::min<long long>(left, 5)) + 0);
    }
}

size_t TMainThreadQueue::PendingAsyncCalls() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FLiveAsync;
}

TMainThreadQueue& MainThreadQueue() {
    // A function-local static, so its construction happens only once even if several threads call
    // this first.
    static TMainThreadQueue queue;
    return queue;
}

// Touch the queue during static initialisation so the program's first thread is
// the main thread, whatever thread uses the queue first.
static const bool mainThreadQueueCreated = (MainThreadQueue(), true);

bool IsMainThread() {
    return MainThreadQueue().IsMainThread();
}

void SynchronizeMain(const TMainThreadQueue::TCall& Call) {
    MainThreadQueue().Synchronize(Call);
}
