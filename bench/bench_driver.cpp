// Driver framework: registering many addresses one at a time in a device memory
// manager, collecting 1,000 due tags from the cache, and handing one batch of 1,000
// periodic values to the main thread.
#include "mainthread.h"
#include "plcmemorymanager.h"
#include "protocoldriver.h"
#include "testport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr int RegisterCount = 10000;
constexpr int TagCount = 1000;

// Registers RegisterCount distinct addresses (start + i × step) one call each, in
// the given order, with the register area's settings of the Modbus driver.
void RegisterAll(const std::vector<uint32_t>& Addresses) {
    TPLCMemoryManager m;
    m.SetHoleSize(10);
    m.SetBlockSize(125);
    for (uint32_t a : Addresses)
        m.AddAddress(a, 1, 1, 1000);
    benchmark::DoNotOptimize(m.GetBlocks().data());
}

std::vector<uint32_t> Addresses(uint32_t Step, bool Shuffled) {
    std::vector<uint32_t> v(RegisterCount);
    for (int i = 0; i < RegisterCount; ++i)
        v[i] = uint32_t(i) * Step;
    if (Shuffled)
        std::shuffle(v.begin(), v.end(), std::mt19937(7));
    return v;
}

// Arguments: address step (1 = neighbours, 20 = one block per address), shuffled.
void BM_Register10000AddressesOneByOne(benchmark::State& state) {
    const auto addresses = Addresses(uint32_t(state.range(0)), state.range(1) != 0);
    for (auto _ : state)
        RegisterAll(addresses);
}
BENCHMARK(BM_Register10000AddressesOneByOne)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Unit(benchmark::kMillisecond);

// A tag that is always due and keeps the words it receives.
class TBenchTag : public TComponent, public IScanableTagInterface {
public:
    explicit TBenchTag(int32_t Address) : TComponent(nullptr), FAddress(Address) {}
    TDeviceNeeds GetDeviceNeeds() override {
        return {.Station = 1,
                .Address = FAddress,
                .Size = 1,
                .ReadFunction = 3,
                .WriteFunction = 16,
                .ScanTime = 1000};
    }
    int64_t RemainingMiliseconds() override { return 0; }
    int64_t RemainingMilisecondsForNextScan() override { return 0; }
    bool IsValidTag() override { return FValid.load(); }
    bool IsMyCallback(const TTagCommandCallBack& CBack) override { return CBack == CallBack(); }
    void SetTagValidity(bool TagValidity) override { FValid.store(TagValidity); }
    void BuildTagRec(TTagRec& Tr, int32_t Count, int32_t Offset) override {
        Tr.Station = 1;
        Tr.Address = FAddress;
        Tr.Size = Count == 0 ? 1 : Count;
        Tr.Offset = Offset;
        Tr.RealOffset = Offset;
        Tr.ReadFunction = 3;
        Tr.WriteFunction = 16;
        Tr.UpdateTime = 1000;
        Tr.CallBack = CallBack();
    }
    TTagCommandCallBack CallBack() { return MakeHandler<&TBenchTag::TagCommandCallback>(this); }
    void TagCommandCallback(const TArrayOfDouble& Values, TDateTime, TTagCommand, TProtocolIOResult,
                            int32_t) {
        FWords = Values;
        ++Delivered;
    }
    int64_t Delivered = 0;

private:
    const int32_t FAddress;
    std::atomic<bool> FValid{false};
    TArrayOfDouble FWords{0.0};
};

// Serves holding registers from a memory manager, as a Modbus driver does.
class TBenchDriver : public TProtocolDriver {
public:
    TBenchDriver() : TProtocolDriver(nullptr) {
        FRegisters.SetHoleSize(10);
        FRegisters.SetBlockSize(125);
    }
    ~TBenchDriver() override { ShutdownDriver(); }
    void DoAddTag(TComponent* TagObj, bool) override {
        TTagRec tr;
        GetScanableTagInterface(TagObj)->BuildTagRec(tr, 0, 0);
        FRegisters.AddAddress(uint32_t(tr.Address), uint32_t(tr.Size), 1, 1000);
        TProtocolDriver::DoAddTag(TagObj, true);
    }
    void DoScanRead(TObject*, int32_t& NeedSleep) override { NeedSleep = 5; }
    void DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) override {
        if (Values.Values.size() < size_t(TagRec.Size))
            Values.Values.resize(size_t(TagRec.Size));
        FRegisters.GetValues(uint32_t(TagRec.Address), uint32_t(TagRec.Size), 1, Values.Values,
                             Values.LastQueryResult, Values.ValuesTimeStamp);
        Values.ReadsOK = Values.LastQueryResult == ioOk ? 1 : 0;
        Values.ReadFaults = 1 - Values.ReadsOK;
    }
    TProtocolIOResult DoWrite(const TTagRec&, const TArrayOfDouble&, bool) override { return ioOk; }
    TProtocolIOResult DoRead(const TTagRec&, TArrayOfDouble&, bool) override { return ioOk; }
    uint8_t SizeOfTag(TComponent*, bool, TProtocolTagType& ProtocolTagType) override {
        ProtocolTagType = ptWord;
        return 16;
    }

private:
    TPLCMemoryManager FRegisters;
};

struct TBenchSetup {
    TBenchSetup() {
        Port.SetActive(true);
        Driver = std::make_unique<TBenchDriver>();
        Driver->SetCommPort(&Port);
        for (int i = 0; i < TagCount; ++i)
            Tags.push_back(std::make_unique<TBenchTag>(i * 2));
        for (auto& tag : Tags)
            Driver->AddTag(tag.get());
    }
    ~TBenchSetup() {
        Driver.reset(); // stops the threads, serving their last hand-off
        MainThreadQueue().ProcessMessages();
    }
    int64_t Delivered() const {
        int64_t n = 0;
        for (const auto& tag : Tags)
            n += tag->Delivered;
        return n;
    }
    TTestPort Port;
    std::unique_ptr<TBenchDriver> Driver;
    std::vector<std::unique_ptr<TBenchTag>> Tags;
};

// Collecting the 1,000 due tags from the cache (what the update thread does each
// cycle under the read lock). The update thread itself waits meanwhile in its first
// hand-off, which nobody serves until the end.
void BM_GetMultipleValues1000DueTags(benchmark::State& state) {
    TBenchSetup setup;
    TArrayOfTagUpdate entries;
    for (auto _ : state) {
        entries.clear();
        benchmark::DoNotOptimize(setup.Driver->GetMultipleValues(entries));
    }
    state.counters["entries"] = double(entries.size());
}
BENCHMARK(BM_GetMultipleValues1000DueTags)->Unit(benchmark::kMicrosecond);

// One periodic delivery of the 1,000 results: the main thread's share, from taking
// the update thread's hand-off to the last tag callback. Other main-thread work
// (port events) is served but not timed.
void BM_PeriodicDelivery1000Results(benchmark::State& state) {
    TBenchSetup setup;
    bool complete = true;
    bool warm = false; // batches collected while tags were being added are smaller
    for (auto _ : state) {
        for (;;) {
            while (!MainThreadQueue().WaitForWork(1000)) {
            }
            const int64_t before = setup.Delivered();
            const auto t0 = std::chrono::steady_clock::now();
            MainThreadQueue().ProcessSyncRequests();
            const auto t1 = std::chrono::steady_clock::now();
            const int64_t batch = setup.Delivered() - before;
            if (batch == TagCount && warm) {
                state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
                break;
            }
            // Under load the update thread may hand over its next batch before this
            // pump ends; such a double batch is served but not timed.
            if (batch == TagCount)
                warm = true;
            else if (batch % TagCount != 0 && warm)
                complete = false;
        }
    }
    if (!complete)
        state.SkipWithError("a batch did not hold every tag");
}
BENCHMARK(BM_PeriodicDelivery1000Results)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
