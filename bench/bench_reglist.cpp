// Register lists of the page: activate_mbregs of N registers (building the list's
// tags and registering them with the Modbus TCP driver, no port open) and replacing
// them by another list of N (freeing, unregistering, building and registering), for
// neighbouring addresses in order and shuffled; and refusing a list of 1,000,000
// entries, or a megabyte of text without a delimiter; and the same activation and
// replacement made by the page, through the window's core, which also follows what the
// page is told of each register, and the heap the core then keeps per register. The
// time should grow in proportion to N.
//
// Activating 2,000, 20,000 and 200,000 registers: the time of the activation alone
// and the heap it keeps per register (tags, the driver's registrations, blocks and
// cache). One list holds at most 65,536 entries (one station's addresses), so more
// registers are spread over lists of 50,000 on stations 1, 2, ... of the same driver,
// as several device pages on one link would be.
#include "exception.h"
#include "registerlistrig.h"
#include "tempdir.h"
#include "testwindow.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

std::string ListText(int32_t Count, bool Shuffled, uint32_t Seed) {
    std::vector<int32_t> addresses(static_cast<size_t>(Count));
    std::iota(addresses.begin(), addresses.end(), 0);
    if (Shuffled)
        std::shuffle(addresses.begin(), addresses.end(), std::mt19937(Seed));
    std::string text;
    for (int32_t a : addresses) {
        if (!text.empty())
            text += '|';
        text += std::to_string(a);
    }
    return text;
}

// Arguments: N, shuffled. One iteration activates a list and replaces it by another.
void BM_ActivateAndReplaceRegisterList(benchmark::State& state) {
    const auto count = int32_t(state.range(0));
    const bool shuffled = state.range(1) != 0;
    const std::string first = ListText(count, shuffled, 1);
    const std::string second = ListText(count, shuffled, 2);
    TRegisterListRig rig;
    for (auto _ : state) {
        rig.List.Activate(first, &rig.Owner, false);
        rig.List.Activate(second, &rig.Owner, false);
        state.PauseTiming();
        rig.List.Activate("", &rig.Owner, false);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * count);
}
BENCHMARK(BM_ActivateAndReplaceRegisterList)
    ->Args({2000, 0})
    ->Args({8192, 0})
    ->Args({65536, 0})
    ->Args({8192, 1})
    ->Args({65536, 1})
    ->Unit(benchmark::kMillisecond);

// The heap in use, with the large blocks malloc maps apart (tables of 128 KiB and more).
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Argument: N. One iteration is the page activating N registers and replacing them by
// N others (shuffled), with no device open: the window's core makes the tags and
// follows each register's state (told "no link" at once).
void BM_PageActivatesAndReplacesRegisters(benchmark::State& state) {
    const auto count = int32_t(state.range(0));
    const std::string first = ListText(count, false, 1);
    const std::string second = ListText(count, true, 2);
    TTempDir dir;
    dir.Write("webhmi.ini", "[SETUP]\nCOMDEV=???\n");
    TTestWindow window;
    TAppCore& app = window.App;
    app.Start(dir.File("webhmi.ini"));
    for (auto _ : state) {
        app.Pages().Dispatch(SMsgActivateMBRegs, {first});
        app.Pages().Dispatch(SMsgActivateMBRegs, {second});
        state.PauseTiming();
        app.Pages().Dispatch(SMsgActivateMBRegs, {"1"});
        window.Optional.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * count);
}
BENCHMARK(BM_PageActivatesAndReplacesRegisters)
    ->Arg(2000)
    ->Arg(8192)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

// Writes a buffer larger than the processor's caches, so that what the next
// activation touches (the heap the last one freed, the driver's tables) comes from
// memory, as it does for 200,000 registers whatever is done.
void EvictCaches() {
    static std::vector<char> buffer(size_t(256) << 20);
    static char round = 0;
    ++round;
    for (size_t i = 0; i < buffer.size(); i += 64)
        buffer[i] = round;
    benchmark::DoNotOptimize(buffer.data());
}

// N registers over lists of at most 50,000 on stations 1, 2, ... of one driver, and
// the texts that activate them.
struct TManyLists {
    static constexpr int32_t kPerList = 50000;
    TRegisterListRig Rig; // list of station 1
    std::vector<std::unique_ptr<TRegisterList>> More;
    std::vector<TRegisterList*> All{&Rig.List};
    std::vector<std::string> Texts;

    explicit TManyLists(int32_t Count) {
        for (int32_t made = kPerList; made < Count; made += kPerList) {
            auto& list = More.emplace_back(std::make_unique<TRegisterList>());
            list->SetPLCStation(int32_t(More.size()) + 1);
            list->SetProtocolDriver(Rig.Driver);
            All.push_back(list.get());
        }
        for (size_t i = 0; i < All.size(); ++i)
            Texts.push_back(ListText(std::min(kPerList, Count - int32_t(i) * kPerList), false, 1));
    }
    void Activate() {
        for (size_t i = 0; i < All.size(); ++i)
            All[i]->Activate(Texts[i], &Rig.Owner, false);
    }
    void Clear() {
        for (TRegisterList* list : All)
            list->Activate("", &Rig.Owner, false);
    }
};

// Arguments: N, cold. One iteration activates N registers; clearing them is not timed.
// With cold set, the caches are emptied before each activation (not timed): N
// registers then cost what they cost when they do not fit the caches. The heap per
// register is what an activation keeps once the driver's tables have their room from
// the activations before.
void BM_ActivateRegisters(benchmark::State& state) {
    const auto count = int32_t(state.range(0));
    const bool cold = state.range(1) != 0;
    TManyLists lists(count);
    double heapPerRegister = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            EvictCaches();
            state.ResumeTiming();
        }
        const size_t heapBefore = HeapInUse();
        lists.Activate();
        state.PauseTiming();
        heapPerRegister = double(HeapInUse() - heapBefore) / count;
        lists.Clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["heap_bytes_per_register"] = heapPerRegister;
}
BENCHMARK(BM_ActivateRegisters)
    ->Args({2000, 0})
    ->Args({20000, 0})
    ->Args({200000, 0})
    ->Args({2000, 1})
    ->Args({20000, 1})
    ->Args({200000, 1})
    ->Unit(benchmark::kMillisecond);

// Argument: N. The first activation of N registers into a new driver, once: the heap
// it keeps per register includes the room the driver's tables grow to. Under
// valgrind --tool=callgrind --instr-atstart=no only this activation is counted
// (instructions, and cache misses with --cache-sim=yes), for a figure per register
// that the machine's load does not move.
void BM_FirstActivation(benchmark::State& state) {
    const auto count = int32_t(state.range(0));
    double heapPerRegister = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto lists = std::make_unique<TManyLists>(count);
        const size_t heapBefore = HeapInUse();
        state.ResumeTiming();
        CALLGRIND_START_INSTRUMENTATION;
        lists->Activate();
        CALLGRIND_STOP_INSTRUMENTATION;
        state.PauseTiming();
        heapPerRegister = double(HeapInUse() - heapBefore) / count;
        lists.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["heap_bytes_per_register"] = heapPerRegister;
}
BENCHMARK(BM_FirstActivation)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Argument: N. One iteration is the page activating N registers through the window's
// core with a Modbus TCP device chosen (its port refused on 127.0.0.1, so the link
// stays down): the tags, their registrations and what the core keeps of each
// register's state; and the heap all that keeps per register (the page calls the
// stand-in window records are not counted).
void BM_PageActivatesRegisters(benchmark::State& state) {
    const auto count = int32_t(state.range(0));
    const std::string list = ListText(count, false, 1);
    TTempDir dir;
    dir.Write("webhmi.ini", "[SETUP]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=1\n");
    TTestWindow window;
    TAppCore& app = window.App;
    app.Start(dir.File("webhmi.ini"));
    const auto forgetPageCalls = [&] {
        window.Optional.clear();
        window.Optional.shrink_to_fit();
        window.Scripts.clear();
        window.Scripts.shrink_to_fit();
    };
    double heapPerRegister = 0;
    for (auto _ : state) {
        state.PauseTiming();
        app.Pages().Dispatch(SMsgActivateMBRegs, {"1"});
        forgetPageCalls();
        const size_t heapBefore = HeapInUse();
        state.ResumeTiming();
        app.Pages().Dispatch(SMsgActivateMBRegs, {list});
        state.PauseTiming();
        forgetPageCalls();
        heapPerRegister = double(HeapInUse() - heapBefore) / count;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["heap_bytes_per_register"] = heapPerRegister;
}
BENCHMARK(BM_PageActivatesRegisters)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

// Argument: 0 = 1,000,000 entries "1|1|...", 1 = a megabyte of digits.
void BM_RefuseOversizedRegisterList(benchmark::State& state) {
    std::string text;
    if (state.range(0) == 0)
        for (int i = 0; i < 1000000; ++i)
            text += "1|";
    else
        text.assign(1 << 20, '7');
    TRegisterListRig rig;
    rig.List.Activate("10|11", &rig.Owner, false);
    for (auto _ : state) {
        try {
            rig.List.Activate(text, &rig.Owner, false);
        } catch (const Exception& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}
// 20,000 typed entries of mixed types, tables and orders on three stations against
// 20,000 plain registers, in the same run: one iteration activates the list (tags made,
// registered with the driver in one batch) and clears it again (not timed). Argument:
// 0 plain, 1 typed.
std::string TypedListText(int32_t Count) {
    static const char* const kinds[] = {"hr%d:f32",      "ir%d:u32:cdab", "hr%d:i64:badc",
                                        "ir%d:f64:dcba", "hr%d:i16",      "co%d",
                                        "di%d",          "hr%d.3",        "hr%d:str8"};
    std::string text;
    int32_t address[3] = {0, 0, 0};
    for (int32_t i = 0; i < Count; ++i) {
        const int32_t station = i % 3;
        const char* kind = kinds[(i / 3) % std::size(kinds)];
        char piece[48];
        std::snprintf(piece, sizeof piece, "%d/", station + 1);
        std::string entry = piece;
        std::snprintf(piece, sizeof piece, kind, address[station]);
        entry += piece;
        address[station] += 4;
        if (!text.empty())
            text += '|';
        text += entry;
    }
    return text;
}

void BM_ActivateTypedAgainstPlain(benchmark::State& state) {
    constexpr int32_t kCount = 20000;
    const std::string text = state.range(0) ? TypedListText(kCount) : ListText(kCount, false, 1);
    TRegisterListRig rig;
    for (auto _ : state) {
        const std::string refusal = rig.List.Activate(text, &rig.Owner, false);
        if (!refusal.empty())
            state.SkipWithError(refusal.c_str());
        state.PauseTiming();
        rig.List.Activate("", &rig.Owner, false);
        state.ResumeTiming();
    }
    state.SetLabel(state.range(0) ? "typed, 3 stations" : "plain");
}
BENCHMARK(BM_ActivateTypedAgainstPlain)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_RefuseOversizedRegisterList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
