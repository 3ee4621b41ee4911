// The trend series' summary (trendsummary.h) against the plain pass over every sample:
// random series with values that are not "ok", unknown values and states without a
// text, dropped at the front now and then, asked for stretches that start and end
// anywhere; and the store's columns over many samples against columns made by the
// plain pass.
#include "trendstore.h"
#include "trendsummary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kOk = 1;

void ExpectSameSpan(const TTrendSpan& Got, const TTrendSpan& Want) {
    EXPECT_EQ(Got.Low, Want.Low);
    EXPECT_EQ(Got.High, Want.High);
    EXPECT_EQ(Got.NotOk, Want.NotOk);
}

struct TSummaryCase {
    const char* Name;
    double OkShare;      // of the samples that are "ok"
    double UnknownShare; // of the "ok" ones without a value
    size_t Samples;
    size_t DropEvery; // drop at the front after this many samples (0: never)
};

} // namespace

TEST(TrendSummary, StretchesMatchThePlainPass) {
    const TSummaryCase cases[] = {
        {"mostly ok, never dropped", 0.9, 0.01, 150000, 0},
        {"every sample ok", 1.0, 0.0, 140000, 0},
        {"none ok", 0.0, 0.0, 20000, 0},
        {"half ok, dropped in odd amounts", 0.5, 0.2, 150000, 9973},
        {"rarely ok, dropped often", 0.02, 0.5, 80000, 257},
    };
    std::mt19937_64 random(26);
    for (const TSummaryCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<double> values;
        std::vector<uint16_t> states;
        TTrendSummary summary;
        std::uniform_real_distribution<double> share(0, 1);
        for (size_t i = 0; i < c.Samples; ++i) {
            const bool ok = share(random) < c.OkShare;
            // States: 0 (no text), kOk, 2 and 3; a sample is "ok" with kOk and a value.
            const uint16_t state = ok ? kOk : uint16_t(random() % 4);
            const double value = ok && share(random) < c.UnknownShare
                                     ? kNoTrendValue
                                     : double(int64_t(random() % 20001) - 10000) / 8;
            values.push_back(value);
            states.push_back(state);
            summary.Add(value, state == kOk && !std::isnan(value), state);
            if (c.DropEvery != 0 && i % c.DropEvery == c.DropEvery - 1) {
                const size_t drop = random() % (values.size() / 2 + 1);
                values.erase(values.begin(), values.begin() + std::ptrdiff_t(drop));
                states.erase(states.begin(), states.begin() + std::ptrdiff_t(drop));
                summary.DropFront(drop);
            }
        }
        const size_t n = values.size();
        auto check = [&](size_t First, size_t Last) {
            SCOPED_TRACE(std::to_string(First) + ".." + std::to_string(Last));
            ExpectSameSpan(summary.Span(values.data(), states.data(), kOk, First, Last),
                           TrendSpanOf(values.data(), states.data(), kOk, First, Last));
        };
        check(0, n);
        check(0, 0);
        for (int k = 0; k < 3000 && !HasFailure(); ++k) {
            // Short and long stretches alike: the length's order of magnitude is random.
            const size_t length = std::min<size_t>(n, random() % (size_t{1} << (random() % 18)));
            const size_t first = random() % (n - length + 1);
            check(first, first + length);
        }
    }
}

// The store's columns over a window of many samples per column, against columns cut
// the same way from the plain pass: the summary must tell "ok" as the columns do.
TEST(TrendSummary, StoreColumnsMatchThePlainPass) {
    TTrendStore store;
    std::mt19937_64 random(7);
    const char* texts[] = {"ok", "ok", "ok", "timeout", "", "error"};
    int64_t t = 1000;
    for (int i = 0; i < 120000; ++i) {
        t += int64_t(random() % 20);
        const double value = random() % 50 == 0 ? kNoTrendValue : double(random() % 1000);
        store.Add("10", t, value, texts[random() % 6]);
        if (i == 30000)
            store.DropBefore(t - 100000);
    }
    const TTrendSeries& s = *store.Find("10");
    const uint16_t ok = store.StateCode(STrendStateOk);
    for (int32_t width : {1, 7, 100, 1000}) {
        SCOPED_TRACE(width);
        const int64_t from = s.Times.front() - 5000, to = t + 5000, end = t - 30000;
        const TTrendFrame frame = store.Window({"10"}, from, to, width, end);
        const TTrendColumns& got = frame.Entries.at(0);
        const double step = double(to - from) / width;
        for (int32_t c = 0; c < width; ++c) {
            const auto start = from + int64_t(step * c), stop = from + int64_t(step * (c + 1));
            const auto holding = std::upper_bound(s.Times.begin(), s.Times.end(), start);
            const auto first = size_t(std::max<std::ptrdiff_t>(holding - s.Times.begin() - 1, 0));
            const auto last =
                size_t(std::lower_bound(s.Times.begin(), s.Times.end(), stop) - s.Times.begin());
            const bool known = start <= end && first < last;
            const TTrendSpan want =
                known ? TrendSpanOf(s.Values.data(), s.States.data(), ok, first, last)
                      : TTrendSpan();
            const auto i = size_t(c);
            EXPECT_EQ(std::isnan(got.Min[i]), !want.AnyOk()) << c;
            if (want.AnyOk()) {
                EXPECT_EQ(got.Min[i], want.Low) << c;
                EXPECT_EQ(got.Max[i], want.High) << c;
            }
            const uint16_t state = want.NotOk > 0 ? uint16_t(want.NotOk) : (known ? ok : 0);
            EXPECT_EQ(got.State[i], state) << c;
        }
    }
}
