#include "trendstore.h"

#include "textutils.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

// The page reads the columns as typed arrays, in the machine's byte order.
static_assert(std::endian::native == std::endian::little, "the trend's columns are little-endian");

TTrendStore::TTrendStore() {
    FStates.emplace_back();
    FStateCodes[""] = 0;
}

uint16_t TTrendStore::StateCode(const std::string& State) {
    const auto it = FStateCodes.find(State);
    if (it != FStateCodes.end())
        return it->second;
    // Beyond the codes' range every further text shares the last code.
    if (FStates.size() > UINT16_MAX)
        return UINT16_MAX;
    const auto code = static_cast<uint16_t>(FStates.size());
    FStates.push_back(State);
    FStateCodes.emplace(State, code);
    return code;
}

void TTrendStore::Add(const std::string& Entry, int64_t TimeMs, double Value,
                      const std::string& State) {
    TTrendSeries& series = FSeries[Entry];
    if (!series.Times.empty())
        TimeMs = std::max(TimeMs, series.Times.back());
    const uint16_t code = StateCode(State);
    series.Times.push_back(TimeMs);
    series.Values.push_back(Value);
    series.States.push_back(code);
    series.Summary.Add(Value, State == STrendStateOk && !std::isnan(Value), code);
    FFirst = FSamples == 0 ? TimeMs : std::min(FFirst, TimeMs);
    FLast = FSamples == 0 ? TimeMs : std::max(FLast, TimeMs);
    ++FSamples;
}

const TTrendSeries* TTrendStore::Find(const std::string& Entry) const {
    const auto it = FSeries.find(Entry);
    return it == FSeries.end() ? nullptr : &it->second;
}

std::vector<std::string> TTrendStore::Entries() const {
    std::vector<std::string> names;
    names.reserve(FSeries.size());
    for (const auto& [name, series] : FSeries)
        names.push_back(name);
    return names;
}

void TTrendStore::DropBefore(int64_t TimeMs) {
    for (auto& [name, series] : FSeries) {
        // The last sample before TimeMs still holds at TimeMs: it stays.
        const auto after = std::upper_bound(series.Times.begin(), series.Times.end(), TimeMs);
        const auto drop = std::max<std::ptrdiff_t>(after - series.Times.begin() - 1, 0);
        series.Times.erase(series.Times.begin(), series.Times.begin() + drop);
        series.Values.erase(series.Values.begin(), series.Values.begin() + drop);
        series.States.erase(series.States.begin(), series.States.begin() + drop);
        series.Summary.DropFront(static_cast<size_t>(drop));
        FSamples -= static_cast<size_t>(drop);
    }
}

void TTrendStore::Clear() {
    FSeries.clear();
    FFirst = FLast = 0;
    FSamples = 0;
}

namespace {

// One column of a series from its samples [First, Last): the lowest and highest value
// of the "ok" ones, and the state of the last one not "ok" (or without a value). The
// series' summary serves where "ok" has a code of its own (the summary tells "ok" by its
// text); the cost is then a few blocks per column however many samples it spans.
void ScanColumn(const TTrendSeries& Series, size_t First, size_t Last, uint16_t OkCode,
                TTrendColumns& Out, size_t Column) {
    const double* values = Series.Values.data();
    const uint16_t* states = Series.States.data();
    const TTrendSpan span = OkCode != UINT16_MAX
                                ? Series.Summary.Span(values, states, OkCode, First, Last)
                                : TrendSpanOf(values, states, OkCode, First, Last);
    Out.Min[Column] = span.AnyOk() ? span.Low : kNoTrendValue;
    Out.Max[Column] = span.AnyOk() ? span.High : kNoTrendValue;
    const auto state = static_cast<uint16_t>(std::max(span.NotOk, 0));
    Out.State[Column] = state != 0 ? state : (First < Last ? OkCode : 0);
}

// The first of [First, Last) for which Before is false (Before holds for a leading
// part only), looked for from First in steps that double: the columns of a window move
// along a series a few samples at a time, where a search of the whole rest would cost
// more than the column's samples.
template <class It, class P> It PartitionFrom(It First, It Last, P Before) {
    std::ptrdiff_t step = 1;
    while (Last - First >= step && Before(First[step - 1])) {
        First += step;
        step *= 2;
    }
    return std::partition_point(First, Last - First >= step ? First + step : Last, Before);
}

void ScanSeries(const TTrendSeries& Series, const TTrendFrame& Window, int64_t EndMs,
                uint16_t OkCode, TTrendColumns& Out) {
    const std::vector<int64_t>& times = Series.Times;
    auto next = std::upper_bound(times.begin(), times.end(), Window.From);
    const double step = static_cast<double>(Window.To - Window.From) / Window.Width;
    for (int32_t c = 0; c < Window.Width; ++c) {
        const auto start = Window.From + static_cast<int64_t>(step * c);
        const auto end = Window.From + static_cast<int64_t>(step * (c + 1));
        if (start > EndMs)
            break;
        next = PartitionFrom(next, times.end(), [start](int64_t t) { return t <= start; });
        // From the sample that holds at the column's start to the last one before its end.
        const auto first = static_cast<size_t>(next - times.begin()) - (next > times.begin());
        next = PartitionFrom(next, times.end(), [end](int64_t t) { return t < end; });
        ScanColumn(Series, first, static_cast<size_t>(next - times.begin()), OkCode, Out,
                   static_cast<size_t>(c));
    }
}

// Items as their bytes, in the machine's order (little-endian where the program runs).
template <class T> void AppendBytes(std::string& Out, const T* Items, size_t Count) {
    Out.append(reinterpret_cast<const char*>(Items), Count * sizeof(T));
}

void PadTo8(std::string& Out, char Fill) {
    Out.append((8 - Out.size() % 8) % 8, Fill);
}

// Texts as a JSON array, each quoted.
template <class T, class F>
void AppendTexts(std::string& Out, const std::vector<T>& Items, F Text) {
    Out += '[';
    for (size_t i = 0; i < Items.size(); ++i) {
        if (i > 0)
            Out += ',';
        Out += QuoteScriptString(Text(Items[i]));
    }
    Out += ']';
}

std::string ColumnsHeaderJson(const TTrendFrame& Window, int64_t EndMs) {
    std::string out = "{\"from\":" + std::to_string(Window.From) +
                      ",\"to\":" + std::to_string(Window.To) +
                      ",\"width\":" + std::to_string(Window.Width) +
                      ",\"end\":" + std::to_string(EndMs) + ",\"states\":";
    AppendTexts(out, Window.States, [](const std::string& State) { return State; });
    out += ",\"entries\":";
    AppendTexts(out, Window.Entries, [](const TTrendColumns& Columns) { return Columns.Entry; });
    out += '}';
    return out;
}

} // namespace

TTrendFrame TTrendStore::Window(const std::vector<std::string>& Entries, int64_t From, int64_t To,
                                int32_t Width, int64_t EndMs) const {
    TTrendFrame window;
    window.From = From;
    window.To = std::max(To, From + 1);
    window.Width = std::max(Width, 1);
    window.States = FStates;
    const auto okIt = FStateCodes.find(STrendStateOk);
    const uint16_t okCode = okIt == FStateCodes.end() ? UINT16_MAX : okIt->second;
    for (const std::string& entry : Entries) {
        TTrendColumns columns;
        columns.Entry = entry;
        columns.Min.assign(static_cast<size_t>(window.Width), kNoTrendValue);
        columns.Max.assign(static_cast<size_t>(window.Width), kNoTrendValue);
        columns.State.assign(static_cast<size_t>(window.Width), 0);
        if (const TTrendSeries* series = Find(entry))
            ScanSeries(*series, window, EndMs, okCode, columns);
        window.Entries.push_back(std::move(columns));
    }
    return window;
}

std::string EncodeTrendColumns(const TTrendFrame& Window, int64_t EndMs) {
    const std::string header = ColumnsHeaderJson(Window, EndMs);
    const auto width = static_cast<size_t>(Window.Width);
    std::string out;
    out.reserve(16 + header.size() + (Window.Entries.size() + 1) * width * 18);
    out.append(STrendColumnsMagic, 4);
    const auto headerSize = static_cast<uint32_t>(header.size());
    AppendBytes(out, &headerSize, 1);
    out += header;
    PadTo8(out, ' ');
    // Each column's start and middle, as TTrendStore::Window cut them.
    std::vector<double> points(2 * width);
    const double step = static_cast<double>(Window.To - Window.From) / Window.Width;
    for (size_t c = 0; c < width; ++c) {
        const auto start = Window.From + static_cast<int64_t>(step * double(c));
        const auto end = Window.From + static_cast<int64_t>(step * double(c + 1));
        points[2 * c] = static_cast<double>(start);
        points[2 * c + 1] = static_cast<double>(start) + static_cast<double>(end - start) / 2;
    }
    AppendBytes(out, points.data(), points.size());
    for (const TTrendColumns& columns : Window.Entries) {
        for (size_t c = 0; c < width; ++c) {
            points[2 * c] = columns.Min[c];
            points[2 * c + 1] = columns.Max[c];
        }
        AppendBytes(out, points.data(), points.size());
    }
    for (const TTrendColumns& columns : Window.Entries)
        AppendBytes(out, columns.State.data(), width);
    PadTo8(out, '\0');
    return out;
}
