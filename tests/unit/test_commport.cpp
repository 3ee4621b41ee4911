// The port base on the in-memory test port: transfers, packet numbering, the
// exclusive lock, protocol registration, events and destruction.
#include "exception.h"
#include "mainthread.h"
#include "portevents.h"
#include "testport.h"
#include "textutils.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

// Counts the calls of a notify handler and keeps the last sender; both fields are atomic so a test
// thread can read them while a transfer on another thread writes them.
struct TCallCounter {
    std::atomic<int> Calls{0};
    std::atomic<TObject*> LastSender{nullptr};
    void Call(TObject* Sender) {
        LastSender.store(Sender);
        ++Calls;
    }
    // The returned handler is bound to this counter, so the counter has to outlive every transfer
    // that was given it.
    TNotifyEvent Handler() { return MakeHandler<&TCallCounter::Call>(this); }
};

// Destroys the port when leaving a test body, before drivers declared earlier go.
struct TResetPortFirst {
    // A reference to the fixture's pointer, not an owner of its own: after this reset, the reset
    // in TearDown finds it already empty.
    std::unique_ptr<TTestPort>& Port;
    ~TResetPortFirst() { Port.reset(); }
};

// Each test starts from a newly made port, and that port stays closed until the test calls
// SetActive(true).
class CommPortTest : public ::testing::Test {
protected:
    void SetUp() override { port = std::make_unique<TTestPort>(); }
    void TearDown() override { port.reset(); }
    std::unique_ptr<TTestPort> port;
};

// Every field gets a value a transfer would not leave behind, so a test can tell which fields were
// written; CallerData points at the local p and is only compared afterwards, never followed.
TIOPacket SentinelPacket() {
    TIOPacket p;
    p.PacketID = 77;
    p.WriteIOResult = iorPortError;
    p.ToWrite = 9;
    p.Written = 8;
    p.BufferToWrite = {1, 2};
    p.ReadIOResult = iorNotReady;
    p.ToRead = 6;
    p.Received = 5;
    p.ReadRetries = 42;
    p.BufferToRead = {3, 4, 5};
    p.CallerData = &p;
    return p;
}

// WriteRetries, DelayBetweenCommand and CallerObject are left out, so only the fields
// SentinelPacket sets are checked.
void ExpectSamePacket(const TIOPacket& a, const TIOPacket& b) {
    EXPECT_EQ(a.PacketID, b.PacketID);
    EXPECT_EQ(a.WriteIOResult, b.WriteIOResult);
    EXPECT_EQ(a.ToWrite, b.ToWrite);
    EXPECT_EQ(a.Written, b.Written);
    EXPECT_EQ(a.BufferToWrite, b.BufferToWrite);
    EXPECT_EQ(a.ReadIOResult, b.ReadIOResult);
    EXPECT_EQ(a.ToRead, b.ToRead);
    EXPECT_EQ(a.Received, b.Received);
    EXPECT_EQ(a.ReadRetries, b.ReadRetries);
    EXPECT_EQ(a.BufferToRead, b.BufferToRead);
    EXPECT_EQ(a.CallerData, b.CallerData);
}

} // namespace

// On a closed port a transfer returns 0 instead of a packet number, calls neither handler, sends
// nothing and counts no bytes.
TEST_F(CommPortTest, TransferOnAClosedPortIsNotExecutedAndLeavesThePacketAlone) {
    TCallCounter begin, end;
    TIOPacket packet = SentinelPacket();
    const TIOPacket before = packet;
    EXPECT_EQ(port->IOCommandSync(iocWriteRead, 2, {1, 2}, 3, 1, 0, &packet, begin.Handler(),
                                  end.Handler()),
              0u);
    // The unchanged packet shows that the closed-port path returns before it touches any field.
    ExpectSamePacket(packet, before);
    // A null packet is accepted on this path too.
    EXPECT_EQ(port->IOCommandSync(iocWrite, 1, {1}, 0, 1, 0, nullptr), 0u);
    EXPECT_EQ(begin.Calls.load() + end.Calls.load(), 0);
    EXPECT_TRUE(port->Writes().empty());
    EXPECT_EQ(port->GetTXBytes() + port->GetRXBytes(), 0);
}

TEST_F(CommPortTest, TransferFillsThePacketAndNumbersTransfersConsecutively) {
    TCallCounter begin, end;
    port->SetActive(true);
    port->SetWriteRetries(5);
    port->QueueAnswer({0x10, 0x20, 0x30});

    TIOPacket packet = SentinelPacket();
    packet.CallerObject = port.get();
    // The arguments are the command, the bytes to write (2), the buffer, the bytes to read (3),
    // the driver id (1), the delay between the halves (15), the packet, and then the begin and end
    // handlers.
    const uint32_t first = port->IOCommandSync(iocWriteRead, 2, {0xA, 0xB, 0xC}, 3, 1, 15, &packet,
                                               begin.Handler(), end.Handler());
    ASSERT_NE(first, 0u);
    EXPECT_EQ(packet.PacketID, first);
    EXPECT_EQ(packet.WriteIOResult, iorOK);
    EXPECT_EQ(packet.ToWrite, 2u);
    EXPECT_EQ(packet.Written, 2u); // only ToWrite bytes of the buffer go out
    // WriteRetries is copied from the port's setting of 5, since no argument carries it.
    EXPECT_EQ(packet.WriteRetries, 5u);
    EXPECT_EQ(packet.BufferToWrite, (TBytes{0xA, 0xB, 0xC}));
    EXPECT_EQ(packet.DelayBetweenCommand, 15);
    EXPECT_EQ(packet.ReadIOResult, iorOK);
    EXPECT_EQ(packet.ToRead, 3u);
    EXPECT_EQ(packet.Received, 3u);
    EXPECT_EQ(packet.ReadRetries, 1u); // attempts made
    EXPECT_EQ(packet.BufferToRead, (TBytes{0x10, 0x20, 0x30}));
    // CallerObject was set to the port beforehand; after the transfer both caller fields are null.
    EXPECT_EQ(packet.CallerObject, nullptr);
    EXPECT_EQ(packet.CallerData, nullptr);
    // Only the first ToWrite bytes of the buffer are recorded: {0xA, 0xB} out of {0xA, 0xB, 0xC}.
    EXPECT_EQ(port->Writes(), (std::vector<TBytes>{{0xA, 0xB}}));
    EXPECT_EQ(begin.Calls.load(), 1);
    EXPECT_EQ(end.Calls.load(), 1);
    EXPECT_EQ(begin.LastSender.load(), port.get());
    EXPECT_EQ(end.LastSender.load(), port.get());

    // Each transfer takes the next number, whether a packet is passed or not.
    EXPECT_EQ(port->IOCommandSync(iocWrite, 1, {1}, 0, 1, 0, &packet), first + 1);
    EXPECT_EQ(packet.PacketID, first + 1);
    EXPECT_EQ(port->IOCommandSync(iocWrite, 1, {1}, 0, 1, 0, nullptr), first + 2);
    // TX sums the bytes written by the three transfers, 2 + 1 + 1 = 4; RX holds only the 3 answer
    // bytes.
    EXPECT_EQ(port->GetTXBytes(), 4);
    EXPECT_EQ(port->GetRXBytes(), 3);
}

// 0 is the "not executed" result, so the counter goes from 0xFFFFFFFF to 1 and never hands out 0.
TEST_F(CommPortTest, PacketNumberingSkipsZeroWhenItWraps) {
    port->SetActive(true);
    port->SetLastPacketID(0xFFFFFFFEu);
    EXPECT_EQ(port->IOCommandSync(iocWrite, 1, {1}, 0, 1, 0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(port->IOCommandSync(iocWrite, 1, {1}, 0, 1, 0, nullptr), 1u);
}

// Every command starts from the same state: {1, 2} already waiting, and a 4-byte answer that only
// a write releases. iocReadWrite reads the 2 waiting bytes, pauses, then writes, which leaves the
// 4 answer bytes readable. iocWrite reads nothing, so 2 + 4 = 6 bytes are left.
TEST_F(CommPortTest, EachCommandRunsItsHalvesInOrder) {
    struct TCase {
        TIOCommand Cmd;
        size_t Writes;
        size_t Pauses;
        uint32_t Received;
        size_t LeftReadable; // the answer a write released, when the read came first
    };
    const TCase cases[] = {
        {iocNone, 0, 0, 0, 2},
        {iocRead, 0, 0, 2, 0},
        {iocReadWrite, 1, 1, 2, 4},
        {iocWrite, 1, 0, 0, 6},
        // The bytes waiting before the request are not its answer: they are dropped.
        {iocWriteRead, 1, 1, 2, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(TTrafficLog::CmdName(c.Cmd));
        TTestPort p;
        p.SetActive(true);
        p.Feed({1, 2});
        p.QueueAnswer({7, 7, 7, 7});
        TIOPacket packet;
        // Each command is asked to write the 1 byte {9} and read 2; a half the command does not
        // include keeps iorNone.
        EXPECT_NE(p.IOCommandSync(c.Cmd, 1, {9}, 2, 1, 0, &packet), 0u);
        EXPECT_EQ(p.Writes().size(), c.Writes);
        EXPECT_EQ(p.PauseCount(), c.Pauses);
        EXPECT_EQ(packet.Received, c.Received);
        EXPECT_EQ(p.Readable(), c.LeftReadable);
        EXPECT_EQ(packet.WriteIOResult, c.Writes ? iorOK : iorNone);
        EXPECT_EQ(packet.ReadIOResult, c.Received ? iorOK : iorNone);
    }
}

// A failed write still runs the read, and both failures raise an event.
TEST_F(CommPortTest, FailedWriteStillRunsTheReadAndBothAreCounted) {
    TPortEventRecorder events;
    events.Attach(port.get());
    port->SetActive(true);
    port->SetWriteFails(true);
    port->Feed({1, 2, 3, 4}); // waiting before the request: not its answer
    TIOPacket packet;
    ASSERT_NE(port->IOCommandSync(iocWriteRead, 2, {5, 6}, 4, 1, 0, &packet), 0u);
    EXPECT_EQ(packet.WriteIOResult, iorTimeOut);
    EXPECT_EQ(packet.ReadIOResult, iorTimeOut);
    EXPECT_EQ(packet.ReadRetries, 3u); // the read half ran
    EXPECT_EQ(packet.Received, 0u);
    // Neither counter moves: nothing was written, and the 4 dropped bytes are not counted as
    // received.
    EXPECT_EQ(port->GetTXBytes(), 0);
    EXPECT_EQ(port->GetRXBytes(), 0);
    // Raised on the main thread: the handlers ran at once.
    ASSERT_EQ(events.Names(), (std::vector<std::string>{"Opened", "WriteError", "ReadError"}));
    // Entry 1 is WriteError, and it carries the write's result.
    EXPECT_EQ(events.Events()[1].Error, iorTimeOut);
}

// Runs once with clearing on and once with it off, each time on a fresh port; only 2 of the 5
// requested bytes ever arrive.
TEST_F(CommPortTest, PartialReadTimesOutAfterAllAttemptsAndClearsWhenAsked) {
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear);
        TTestPort p;
        p.SetClearBuffersOnCommErrors(clear);
        p.SetActive(true);
        // The count is taken after opening so that only the clear caused by the failed read is
        // measured.
        const size_t clearsAfterOpen = p.ClearCount();
        p.Feed({0xAA, 0xBB});
        TIOPacket packet;
        ASSERT_NE(p.IOCommandSync(iocRead, 0, {}, 5, 1, 0, &packet), 0u);
        EXPECT_EQ(packet.ReadIOResult, iorTimeOut);
        EXPECT_EQ(packet.Received, 2u);
        EXPECT_EQ(packet.ReadRetries, 3u);
        // The buffer is sized to ToRead (5); the 3 bytes that never arrived stay zero.
        EXPECT_EQ(packet.BufferToRead, (TBytes{0xAA, 0xBB, 0, 0, 0}));
        EXPECT_EQ(p.ClearCount() - clearsAfterOpen, clear ? 1u : 0u);
    }
}

TEST_F(CommPortTest, ExclusiveLockHoldsOtherDriversAtTheGate) {
    port->SetActive(true);
    EXPECT_TRUE(port->Unlock(3)); // nobody holds it
    ASSERT_TRUE(port->Lock(7));
    EXPECT_FALSE(port->Lock(7)); // not re-entrant
    EXPECT_EQ(port->GetLockedBy(), 7u);
    EXPECT_TRUE(port->GetLocked());

    std::atomic<uint32_t> result9{0};
    // Driver 9's transfer waits at the gate while driver 7 holds the lock, and driver 7's own
    // transfer passes.
    std::thread other([&] { result9 = port->IOCommandSync(iocWrite, 1, {9}, 0, 9, 0, nullptr); });
    EXPECT_NE(port->IOCommandSync(iocWrite, 1, {7}, 0, 7, 0, nullptr), 0u);
    // A result that is still 0 after 50 ms shows driver 9 is waiting. A refused transfer would
    // also return 0, so the later wait for a nonzero result tells the two cases apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result9.load(), 0u);
    // Only the holder can unlock; driver 9's attempt fails and leaves the holder as it was.
    EXPECT_FALSE(port->Unlock(9));
    EXPECT_EQ(port->GetLockedBy(), 7u);

    EXPECT_TRUE(port->Unlock(7));
    EXPECT_TRUE(PumpUntil([&] { return result9.load() != 0; }));
    other.join();
    EXPECT_FALSE(port->GetLocked());
    // The order of the writes shows that driver 9's transfer reached the medium only after the
    // lock was given back.
    EXPECT_EQ(port->Writes(), (std::vector<TBytes>{{7}, {9}}));
}

// Transfers of several drivers wait at the gate while another driver holds the lock;
// each release lets them all through, however often the lock is taken and given back
// meanwhile (the gate's event is cleared by the waiters and set only for them).
TEST_F(CommPortTest, EveryTransferHeldAtTheGateGoesThroughOnceTheLockIsGiven) {
    port->SetActive(true);
    port->SetRecordWrites(false);
    // Three drivers make 200 transfers each, and done counts only those that returned a packet
    // number.
    constexpr int kRounds = 200;
    std::atomic<int> done{0};
    // The lock is taken before the drivers start, so at least their first transfers
    // wait at the gate, however fast the others run.
    ASSERT_TRUE(port->Lock(7));
    std::vector<std::thread> drivers;
    for (uint32_t id : {9u, 10u, 11u})
        drivers.emplace_back([&, id] {
            for (int i = 0; i < kRounds; ++i)
                if (port->IOCommandSync(iocWrite, 1, {uint8_t(id)}, 0, id, 0, nullptr) != 0)
                    ++done;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No transfer from drivers 9 to 11 went through while driver 7 held the lock.
    EXPECT_EQ(done.load(), 0);
    port->IOCommandSync(iocWrite, 1, {7}, 0, 7, 0, nullptr);
    EXPECT_TRUE(port->Unlock(7));
    // Driver 7 takes the lock again and again, each time doing a transfer of its own.
    int locked = 1;
    // The count in locked caps how many times driver 7 retakes the lock while the others finish
    // their 600 transfers.
    while (done.load() < 3 * kRounds && locked < 100000) {
        if (port->Lock(7)) {
            ++locked;
            port->IOCommandSync(iocWrite, 1, {7}, 0, 7, 0, nullptr);
            EXPECT_TRUE(port->Unlock(7));
        }
    }
    for (auto& t : drivers)
        t.join();
    // Every one of the 3 × 200 transfers came through.
    EXPECT_EQ(done.load(), 3 * kRounds);
    EXPECT_GT(locked, 0);
    EXPECT_FALSE(port->GetLocked());
}

TEST_F(CommPortTest, LockWaitsForTransfersAlreadyPastTheGate) {
    port->SetActive(true);
    // The transfer stays on the medium long enough for Lock to be called while it is still
    // running.
    port->SetTransferDelay(100);
    std::atomic<bool> began{false}, ended{false};
    struct TFlags {
        std::atomic<bool>* Began;
        std::atomic<bool>* Ended;
        void Begin(TObject*) { *Began = true; }
        void End(TObject*) { *Ended = true; }
    } flags{&began, &ended};
    std::thread other([&] {
        port->IOCommandSync(iocWrite, 1, {9}, 0, 9, 0, nullptr, MakeHandler<&TFlags::Begin>(&flags),
                            MakeHandler<&TFlags::End>(&flags));
    });
    // The begin handler firing shows the transfer is already past the gate.
    ASSERT_TRUE(PumpUntil([&] { return began.load(); }));
    EXPECT_TRUE(port->Lock(7));
    // Lock returned only after the running transfer had ended.
    EXPECT_TRUE(ended.load());
    other.join();
    EXPECT_TRUE(port->Unlock(7));
}

// A thread that transfers without a pause (a scan thread) while the port is closed:
// closing waits for the I/O mutex, and no transfer that starts after closing began may
// reach the medium meanwhile, however often the thread gets the mutex first.
TEST_F(CommPortTest, ClosingLetsNoNewTransferReachTheMedium) {
    port->SetActive(true);
    // The scan thread loops without a pause of its own; once a transfer returns 0 because the port
    // is closed, it sleeps briefly before trying again.
    port->SetTransferDelay(2);
    std::atomic<bool> stop{false};
    std::thread scan([&] {
        while (!stop.load())
            if (port->IOCommandSync(iocWriteRead, 1, {1}, 0, 1, 0, nullptr) == 0)
                CrossSleep(1);
    });
    // At least three writes show the scan thread is running before the port is closed.
    ASSERT_TRUE(PumpUntil([&] { return port->Writes().size() >= 3; }));
    const size_t before = port->Writes().size();
    port->SetActive(false);
    // The count is read as soon as SetActive(false) returns, that is, once closing has finished.
    const size_t after = port->Writes().size();
    stop.store(true);
    scan.join();
    EXPECT_FALSE(port->GetActive());
    EXPECT_LE(after - before, 1u); // only the one in progress
    // No write reached the medium after closing, even though the scan thread kept trying until it
    // was stopped.
    EXPECT_EQ(port->Writes().size(), after);
}

TEST_F(CommPortTest, TransfersFromManyThreadsNeverOverlapOnTheMedium) {
    port->SetActive(true);
    port->SetTransferDelay(1);
    // Four threads make 15 transfers each, and each thread uses its own driver id, t + 1.
    constexpr int threads = 4, each = 15;
    std::vector<uint32_t> ids[threads];
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                ids[t].push_back(port->IOCommandSync(iocWriteRead, 1, {uint8_t(t)}, 0,
                                                     uint32_t(t + 1), 0, nullptr));
        });
    for (auto& w : workers)
        w.join();
    // The port's record of the most transfers running at once on the medium.
    EXPECT_EQ(port->MaxConcurrentTransfers(), 1);
    std::set<uint32_t> all;
    for (auto& list : ids)
        all.insert(list.begin(), list.end());
    // 60 distinct numbers running from 1 to 60 means every transfer got its own number, handed out
    // in sequence from a new port.
    EXPECT_EQ(all.size(), size_t(threads * each));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), uint32_t(threads * each));
}

TEST_F(CommPortTest, OpenAndCloseFailuresKeepTheStateAndReportTheSystemError) {
    TPortEventRecorder events;
    events.Attach(port.get());

    // ENOENT is handed back as the system error of the failed open.
    port->SetOpenFails(true, ENOENT);
    port->SetActive(true);
    // The port stays closed, and both the number and the system's text for it are stored.
    EXPECT_FALSE(port->GetActive());
    EXPECT_EQ(port->GetLastOSErrorNumber(), ENOENT);
    EXPECT_EQ(port->GetLastOSErrorMessage(), SysErrorMessage(ENOENT));

    port->SetOpenFails(false);
    port->SetActive(true);
    EXPECT_TRUE(port->GetActive());
    // A successful open resets the stored error number to 0.
    EXPECT_EQ(port->GetLastOSErrorNumber(), 0);

    port->SetCloseFails(true, EIO);
    port->SetActive(false);
    // A failed close leaves the port active.
    EXPECT_TRUE(port->GetActive());
    EXPECT_EQ(port->GetLastOSErrorNumber(), EIO);

    port->SetCloseFails(false);
    port->SetActive(false);
    EXPECT_FALSE(port->GetActive());
    // A failed open or close raises OpenError or CloseError in place of Opened or Closed.
    EXPECT_EQ(events.Names(),
              (std::vector<std::string>{"OpenError", "Opened", "CloseError", "Closed"}));
    for (const auto& e : events.Events()) {
        EXPECT_TRUE(e.OnMainThread);
        EXPECT_EQ(e.Sender, port.get());
    }
}

// Link listeners are told after each change of the port's link has been stored, so a
// thread woken by them sees the new state; a refused change tells the state kept, and
// a listener removed hears nothing more.
TEST_F(CommPortTest, LinkListenersHearEachChangeOnceItIsStored) {
    struct TListener : IPortLinkListener {
        TTestPort* Port = nullptr;
        std::vector<bool> Seen; // ReallyActive at each call
        // Reading ReallyActive inside the call checks that the new state was stored before the
        // listener was told.
        void PortLinkChanged() override { Seen.push_back(Port->ReallyActive()); }
    } listener;
    listener.Port = port.get();
    port->AddLinkListener(&listener);
    port->AddLinkListener(&listener); // once only
    // Each step gives the failure flags, the state asked for, and the state the listener should
    // see.
    const struct {
        const char* name;
        bool openFails, closeFails, active, expected;
    } steps[] = {
        {"Opened", false, false, true, true},       {"Closed", false, false, false, false},
        {"OpenRefused", true, false, true, false},  {"OpenedAgain", false, false, true, true},
        {"CloseRefused", false, true, false, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        port->SetOpenFails(step.openFails);
        port->SetCloseFails(step.closeFails);
        const size_t before = listener.Seen.size();
        port->SetActive(step.active);
        // A refused change still calls the listener.
        ASSERT_GT(listener.Seen.size(), before);
        EXPECT_EQ(listener.Seen.back(), step.expected);
    }
    // The close has to succeed, so that a change really happens after the listener is removed.
    port->SetCloseFails(false);
    port->RemoveLinkListener(&listener);
    const size_t before = listener.Seen.size();
    port->SetActive(false);
    EXPECT_EQ(listener.Seen.size(), before);
}

TEST_F(CommPortTest, EventsFromAWorkerReachUsersOnTheMainThreadAndDriversOnTheirOwn) {
    TPortEventRecorder events;
    events.Attach(port.get());
    // This driver subscribes to open and close only; the deaf driver subscribes to nothing.
    TFakeProtocolDriver driver(PortEventBit(ntePortOpen) | PortEventBit(ntePortClosed));
    TFakeProtocolDriver deaf(0);
    // Declared after the drivers, so it is destroyed first and the port goes while the drivers
    // still exist.
    TResetPortFirst resetFirst{port};
    port->AddProtocol(&driver);
    port->AddProtocol(&deaf);

    std::thread worker([&] {
        port->SetActive(true);
        // Nothing is fed, so the 3-byte read times out and raises ReadError.
        port->IOCommandSync(iocRead, 0, {}, 3, 1, 0, nullptr); // nothing to read
        port->SetActive(false);
        // With opening set to fail, the reopen raises OpenError.
        port->SetOpenFails(true);
        port->SetActive(true);
    });
    worker.join(); // raising never waits for the main thread
    // Waits for the four user events to arrive on the main thread.
    ASSERT_TRUE(events.WaitFor(4));
    EXPECT_EQ(events.Names(),
              (std::vector<std::string>{"Opened", "ReadError", "Closed", "OpenError"}));
    for (const auto& e : events.Events()) {
        EXPECT_TRUE(e.OnMainThread) << e.Name;
        if (e.Name != "ReadError") {
            EXPECT_EQ(e.Sender, port.get()) << e.Name;
        }
    }
    EXPECT_EQ(events.Events()[1].Error, iorTimeOut);

    // Driver events arrive off the main thread with a null sender. Exactly two arrive: the read
    // and open errors, which the driver did not subscribe to, never reach it.
    ASSERT_TRUE(PumpUntil([&] { return driver.Count() >= 2; }));
    const auto heard = driver.Events();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].Name, "Opened");
    EXPECT_EQ(heard[1].Name, "Closed");
    for (const auto& e : heard) {
        EXPECT_FALSE(e.OnMainThread);
        EXPECT_EQ(e.Sender, nullptr);
    }
    EXPECT_EQ(deaf.Count(), 0u);
}

TEST_F(CommPortTest, ProtocolRegistrationKeepsOneEntryAndMovesTheLastIntoAGap) {
    std::vector<int> removedOrder;
    // Each fake driver pushes its number into removedOrder when it is told the port is going.
    TFakeProtocolDriver d1(0, 1, &removedOrder), d2(0, 2, &removedOrder), d3(0, 3, &removedOrder),
        d4(0, 4, &removedOrder);
    TLinkOnlyDriver link;
    TComponent plain(nullptr);

    // A plain TComponent is not a protocol driver, so AddProtocol throws with
    // SInvalidProtocolDriver as its text.
    try {
        port->AddProtocol(&plain);
        FAIL() << "a plain component was accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), SInvalidProtocolDriver);
    }
    // d2 is added twice but gets one entry.
    for (auto* d : {&d1, &d2, &d2, &d3, &d4})
        port->AddProtocol(d);
    port->AddProtocol(&link);
    // The link-only driver is registered twice and is cleared once.
    port->AddProtocol(&link);
    port->DelProtocol(&d2);
    port->DelProtocol(&d2);    // not registered any more: ignored
    port->DelProtocol(&plain); // never registered: ignored

    port->SetActive(true);
    // Kept so the sender can still be compared after the port is gone.
    TObject* raw = port.get();
    port.reset();
    // Removing d2 fills its slot with d4, so the drivers are told in the order d1, d4, d3.
    EXPECT_EQ(removedOrder, (std::vector<int>{1, 4, 3}));
    EXPECT_EQ(d1.RemovedSender(), raw);
    // d2 was unregistered before destruction, so it hears nothing.
    EXPECT_EQ(d2.RemovedCalls(), 0);
    EXPECT_EQ(link.Cleared.load(), 1);
}

TEST_F(CommPortTest, DestroyingAnOpenPortClosesItSilentlyAfterTellingTheDrivers) {
    TPortEventRecorder events;
    events.Attach(port.get());
    TFakeProtocolDriver driver(PortEventBit(ntePortClosed));
    // Records CloseCount at the moment it is told the port is going; the starting value of 99
    // makes a missed call visible.
    struct TCloseWatcher : TFakeProtocolDriver {
        TTestPort* Port = nullptr;
        size_t ClosesWhenRemoved = 99;
        TCloseWatcher() : TFakeProtocolDriver(0) {}
        void DoPortRemoved(TObject* Sender) override {
            ClosesWhenRemoved = Port->CloseCount();
            TFakeProtocolDriver::DoPortRemoved(Sender);
        }
    } watcher;
    watcher.Port = port.get();
    port->AddProtocol(&driver);
    port->AddProtocol(&watcher);
    port->SetActive(true);
    TTestPort* raw = port.get();
    port.reset();

    EXPECT_EQ(driver.RemovedCalls(), 1);
    EXPECT_EQ(driver.RemovedSender(), raw);
    EXPECT_EQ(watcher.ClosesWhenRemoved, 0u); // told before the medium closed
    // After pumping, no Closed event has appeared, neither for users nor for the driver subscribed
    // to it: closing on destruction is silent.
    MainThreadQueue().ProcessMessages();
    EXPECT_EQ(events.Names(), (std::vector<std::string>{"Opened"}));
    EXPECT_EQ(driver.Count(), 0u);
}

TEST_F(CommPortTest, DestroyingWhileTheNotificationThreadWaitsForTheMainThreadDoesNotHang) {
    TPortEventRecorder events;
    events.Attach(port.get());
    port->SetActive(true);
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i)
            port->IOCommandSync(iocRead, 0, {}, 1, 1, 0, nullptr); // each raises a read error
    });
    worker.join();
    // The main thread has not pumped: the notification thread is blocked handing the
    // first error over. Destruction must serve it and discard the rest.
    port.reset();
    // The bound is Opened plus the five errors; reaching this line at all shows that destruction
    // did not hang.
    EXPECT_LE(events.Count(), 1u + 5u);
}

TEST_F(CommPortTest, ActiveGivenWhileLoadingTakesEffectWhenLoadingEnds) {
    port->BeginLoading();
    port->SetActive(true);
    EXPECT_FALSE(port->GetActive());
    // While loading, the medium is not opened; the request is only kept until loading ends.
    EXPECT_EQ(port->OpenCount(), 0u);
    port->EndLoading();
    EXPECT_TRUE(port->GetActive());
    EXPECT_EQ(port->OpenCount(), 1u);
}

// 2147483647 is the largest signed 32-bit value and is accepted; 2147483648 is rejected with an
// Exception, and the earlier value is kept.
TEST_F(CommPortTest, RetrySettingsRejectValuesAboveTheSignedRange) {
    port->SetReadRetries(2147483647u);
    EXPECT_EQ(port->GetReadRetries(), 2147483647u);
    EXPECT_THROW(port->SetReadRetries(2147483648u), Exception);
    EXPECT_THROW(port->SetWriteRetries(0xFFFFFFFFu), Exception);
    EXPECT_EQ(port->GetReadRetries(), 2147483647u);
    // The rejected 0xFFFFFFFF leaves WriteRetries at its starting 3.
    EXPECT_EQ(port->GetWriteRetries(), 3u);
    EXPECT_FALSE(port->ComSettingsOK());
}
