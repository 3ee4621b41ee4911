#include "crossthread.h"
#include "mainthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A private queue per test keeps the process-wide one untouched.
class MainThreadQueueTest : public ::testing::Test {
protected:
    TMainThreadQueue queue;
};

} // namespace

TEST_F(MainThreadQueueTest, DeferredCallsRunInOrderAndRemovalIsByTarget) {
    std::vector<int> ran;
    int a = 0, b = 0;
    std::vector<int> released;
    queue.QueueAsyncCall([&] { ran.push_back(1); }, &a);
    queue.QueueAsyncCallEx([&] { ran.push_back(2); }, [&] { released.push_back(2); }, &b);
    queue.QueueAsyncCall([&] { ran.push_back(3); }, &a);
    queue.QueueAsyncCallEx([&] { ran.push_back(4); }, [&] { released.push_back(4); }, &b);
    EXPECT_EQ(queue.PendingAsyncCalls(), 4u);

    EXPECT_EQ(queue.RemoveAsyncCalls(&b), 2);
    EXPECT_EQ(released, (std::vector<int>{2, 4}));
    EXPECT_EQ(queue.ProcessMessages(), 2);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

// Removal finds a target's calls by their place in the queue, which moves as calls
// ahead of them run or are removed; a target that keeps a call pending all the time
// keeps being served.
TEST_F(MainThreadQueueTest, RemovalHitsOnlyTheTargetsCallsWhileTheQueueMoves) {
    std::vector<std::string> ran, released;
    int a = 0, b = 0;
    auto queueFor = [&](int* target, const std::string& name) {
        queue.QueueAsyncCallEx([&ran, name] { ran.push_back(name); },
                               [&released, name] { released.push_back(name); }, target);
    };
    queueFor(&a, "a1");
    queueFor(&b, "b1");
    EXPECT_EQ(queue.ProcessMessages(), 2);
    queueFor(&a, "a2");
    queueFor(&b, "b2");
    queueFor(&a, "a3");
    EXPECT_EQ(queue.RemoveAsyncCalls(&a), 2);
    EXPECT_EQ(queue.RemoveAsyncCalls(&a), 0);
    EXPECT_EQ(queue.PendingAsyncCalls(), 1u);
    queueFor(&a, "a4");
    EXPECT_EQ(queue.ProcessMessages(), 2);
    // A call of b queues the next one, so b always has a call waiting.
    int runs = 0;
    std::function<void()> next = [&] {
        ++runs;
        queue.QueueAsyncCallEx(
            next, [&released] { released.push_back("next"); }, &b);
    };
    queue.QueueAsyncCall(next, &b);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(queue.ProcessMessages(), 1);
    EXPECT_EQ(queue.RemoveAsyncCalls(&b), 1);
    EXPECT_EQ(queue.ProcessMessages(), 0);
    EXPECT_EQ(runs, 100);
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "b2", "a4"}));
    EXPECT_EQ(released, (std::vector<std::string>{"a2", "a3", "next"}));
    EXPECT_EQ(queue.PendingAsyncCalls(), 0u);
}

TEST_F(MainThreadQueueTest, ClosedQueueRefusesAndReleasesPendingCalls) {
    bool ran = false, released = false;
    queue.QueueAsyncCallEx([&] { ran = true; }, [&] { released = true; }, nullptr);
    queue.Close();
    EXPECT_TRUE(released);
    EXPECT_FALSE(queue.QueueAsyncCall([&] { ran = true; }, nullptr));
    queue.ProcessMessages();
    EXPECT_FALSE(ran);
}

TEST_F(MainThreadQueueTest, CallsQueuedWhilePumpingWaitForTheNextPump) {
    int runs = 0;
    std::function<void()> requeue = [&] {
        ++runs;
        queue.QueueAsyncCall(requeue, nullptr);
    };
    queue.QueueAsyncCall(requeue, nullptr);
    EXPECT_EQ(queue.ProcessMessages(), 1);
    EXPECT_EQ(runs, 1);
    queue.Close();
}

TEST_F(MainThreadQueueTest, SynchronizeBlocksTheWorkerUntilTheMainThreadRanIt) {
    std::atomic<bool> workerDone{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        queue.Synchronize([&] { ranOn = std::this_thread::get_id(); });
        workerDone = true;
    });
    EXPECT_TRUE(queue.WaitForWork(2000));
    EXPECT_FALSE(workerDone.load());
    EXPECT_TRUE(queue.ProcessUntil([&] { return workerDone.load(); }, 2000));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(MainThreadQueueTest, SynchronizeOnTheMainThreadRunsAtOnceAndErrorsReachTheWorker) {
    bool ran = false;
    queue.Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);

    std::atomic<bool> caught{false};
    std::thread worker([&] {
        try {
            queue.Synchronize([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
    });
    EXPECT_TRUE(queue.ProcessUntil([&] { return caught.load(); }, 2000));
    worker.join();
}

namespace {
// A thread that hands work to the main thread in a loop, as the driver threads do.
class HandOffThread : public TCrossThread {
public:
    std::atomic<int> handed{0};
    ~HandOffThread() override { TerminateAndWait(); }

protected:
    void Execute() override {
        while (!Terminated()) {
            MainThreadQueue().Synchronize([this] { ++handed; });
        }
    }
};
} // namespace

TEST(MainThreadQueueGlobal, WaitingForAWorkerServesItsHandOffs) {
    ASSERT_TRUE(IsMainThread());
    auto* t = new HandOffThread;
    t->WakeUp();
    ASSERT_TRUE(MainThreadQueue().ProcessUntil([&] { return t->handed.load() > 3; }, 2000));
    // The worker is (or soon will be) blocked in a hand-off; terminating it from the
    // main thread must still return.
    t->TerminateAndWait();
    EXPECT_TRUE(t->Finished());
    delete t;
}
