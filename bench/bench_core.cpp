// Core building blocks: the message queue against a plain deque under a mutex, and one
// transfer through a port on the in-memory test port.
#include "messagespool.h"
#include "testport.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

namespace {

void BM_MessageSpoolPostTake(benchmark::State& state) {
    TMessageSpool spool;
    TMSMsg msg;
    int payload = 0;
    for (auto _ : state) {
        spool.PostMessage(1, &payload, nullptr, false);
        spool.PeekMessage(msg, 0, 0, true);
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_MessageSpoolPostTake);

// The reference: the same pair on a std::deque guarded by a std::mutex.
void BM_DequeMutexPostTake(benchmark::State& state) {
    std::deque<TMSMsg> queue;
    std::mutex lock;
    TMSMsg msg;
    int payload = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(TMSMsg{1, nullptr, &payload, false});
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            msg = queue.front();
            queue.pop_front();
        }
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_DequeMutexPostTake);

// One request/answer exchange (8 bytes out, 5 back) on an open in-memory port.
void BM_IOCommandSyncTestPort(benchmark::State& state) {
    TTestPort port;
    port.SetRecordWrites(false);
    port.SetActive(true);
    const TBytes request = {0x01, 0x03, 0x00, 0x10, 0x00, 0x01, 0x85, 0xCF};
    const TBytes answer = {0x01, 0x03, 0x02, 0x00, 0x2A};
    TIOPacket packet;
    for (auto _ : state) {
        port.QueueAnswer(answer);
        benchmark::DoNotOptimize(port.IOCommandSync(iocWriteRead, 8, request, 5, 1, 0, &packet));
    }
    if (packet.ReadIOResult != iorOK)
        state.SkipWithError("the exchange failed");
}
BENCHMARK(BM_IOCommandSyncTestPort);

} // namespace

BENCHMARK_MAIN();
