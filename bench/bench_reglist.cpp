// Register lists of the page: activate_mbregs of N registers (building the list's
// tags and registering them with the Modbus TCP driver, no port open) and replacing
// them by another list of N (freeing, unregistering, building and registering), for
// neighbouring addresses in order and shuffled; and refusing a list of 1,000,000
// entries, or a megabyte of text without a delimiter; and the same activation and
// replacement made by the page, through the window's core, which also follows what the
// page is told of each register. The time should grow in proportion to N.
#include "hsexception.h"
#include "reglistrig.h"
#include "tempdir.h"
#include "testform.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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
    TRegListRig rig;
    for (auto _ : state) {
        rig.List.StartReadMBRegs(first, &rig.Owner, false);
        rig.List.StartReadMBRegs(second, &rig.Owner, false);
        state.PauseTiming();
        rig.List.StartReadMBRegs("", &rig.Owner, false);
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

// Argument: N. One iteration is the page activating N registers and replacing them by
// N others (shuffled), with no device open: the window's core makes the tags and
// follows each register's state (told "no link" at once).
void BM_PageActivatesAndReplacesRegisters(benchmark::State& state) {
    const auto count = int32_t(state.range(0));
    const std::string first = ListText(count, false, 1);
    const std::string second = ListText(count, true, 2);
    TTempDir dir;
    dir.Write("webhmi.ini", "[SETUP]\nCOMDEV=???\n");
    TTestForm form;
    form.FormCreate(dir.File("webhmi.ini"));
    for (auto _ : state) {
        form.DispatchPageMessage(SMsgActivateMBRegs, {first});
        form.DispatchPageMessage(SMsgActivateMBRegs, {second});
        state.PauseTiming();
        form.DispatchPageMessage(SMsgActivateMBRegs, {"1"});
        form.Optional.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * count);
}
BENCHMARK(BM_PageActivatesAndReplacesRegisters)
    ->Arg(2000)
    ->Arg(8192)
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
    TRegListRig rig;
    rig.List.StartReadMBRegs("10|11", &rig.Owner, false);
    for (auto _ : state) {
        try {
            rig.List.StartReadMBRegs(text, &rig.Owner, false);
        } catch (const Exception& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}
BENCHMARK(BM_RefuseOversizedRegisterList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
