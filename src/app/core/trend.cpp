/*
 * Keeps the trend history of page entries, records it to files on request and shows a recording
 * read back. Value and State drop repeats and pass new samples through Sample into the live store
 * and, while recording an entry, into FRecorder. Tick, called regularly, drives the recorder,
 * trims the live history and reports each new recorder error once. Window and StatusJson read the
 * opened recording while there is one, otherwise the live history.
 */
#include "trend.h"

#include "pageprotocol.h"
#include "recordfile.h"
#include "splittext.h"
#include "textutils.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr const char* SCannotOpenRecordingFmt = "Cannot open the recording %s: %s";
constexpr const char* SNoSamplesInRecordingFmt = "No samples in %s (first line not read: %d)";
// How often history older than the longest window is dropped.
constexpr int64_t kDropEveryMs = int64_t{60} * 1000;

// Only spaces and tabs are trimmed: " 10 " gives "10", and an all-blank text gives an empty one.
std::string Trimmed(const std::string& Text) {
    const size_t begin = Text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    return Text.substr(begin, Text.find_last_not_of(" \t") - begin + 1);
}

} // namespace

std::vector<std::string> TrendEntryList(const std::string& List) {
    std::vector<std::string> entries;
    // Pieces are trimmed, empty ones dropped and repeats kept at their first place only: " 10|
    // 11||10" gives "10", "11".
    for (std::string piece : SplitText(List, SRegListDelimiter)) {
        piece = Trimmed(piece);
        if (!piece.empty() && std::find(entries.begin(), entries.end(), piece) == entries.end())
            entries.push_back(piece);
    }
    return entries;
}

TTrend::TTrend(TRecorderLimits Limits) : FLimits(Limits), FRecorder(Limits) {}

void TTrend::SetEntries(const std::string& List) {
    FEntries = TrendEntryList(List);
}

void TTrend::Value(const std::string& Entry, double Value, int64_t NowMs) {
    const TTrendSeries* series = FLive.Find(Entry);
    // A value comes from a read or write the device confirmed.
    const std::string state = series && !series->States.empty()
                                  ? FLive.StateTexts()[series->States.back()]
                                  : std::string(STrendStateOk);
    // A repeat of the last value with the same state adds no sample.
    if (series && !series->Values.empty() && series->Values.back() == Value &&
        FLive.StateTexts()[series->States.back()] == state)
        return; // the same register listed twice tells every change twice
    Sample(Entry, Value, state, NowMs);
}

void TTrend::State(const std::string& Entry, const std::string& State, int64_t NowMs) {
    const TTrendSeries* series = FLive.Find(Entry);
    // A state change keeps the entry's last value, or kNoTrendValue for an entry without one; the
    // same state again adds nothing.
    const double value = series && !series->Values.empty() ? series->Values.back() : kNoTrendValue;
    if (series && !series->States.empty() && FLive.StateTexts()[series->States.back()] == State)
        return;
    Sample(Entry, value, State, NowMs);
}

void TTrend::Sample(const std::string& Entry, double Value, const std::string& State,
                    int64_t NowMs) {
    FLive.Add(Entry, NowMs, Value, State);
    // Every sample goes to the live history; it is written to the file only while the recorder
    // runs and the entry is selected.
    if (FRecorder.Running() && Recorded(Entry))
        FRecorder.Record(NowMs, Entry, Value, State);
}

bool TTrend::Recorded(const std::string& Entry) const {
    return FRecordAll || FRecorded.count(Entry) > 0;
}

std::string TTrend::StartRecording(const std::string& Folder, const std::string& List,
                                   int64_t NowMs) {
    const std::vector<std::string> entries = TrendEntryList(List);
    FRecorded = std::set<std::string>(entries.begin(), entries.end());
    // An empty list selects every entry, including ones that first appear later.
    FRecordAll = entries.empty();
    // Cleared so that Tick reports an error again even when it repeats the one from an earlier
    // recording.
    FError.clear();
    FRecorder.SetLimits(FLimits);
    if (std::string error = FRecorder.Start(Folder, NowMs); !error.empty())
        return error;
    // Where every recorded entry stands as the file begins.
    for (const std::string& entry : FRecordAll ? FLive.Entries() : entries)
        if (const TTrendSeries* series = FLive.Find(entry); series && !series->Times.empty())
            FRecorder.Record(NowMs, entry, series->Values.back(),
                             FLive.StateTexts()[series->States.back()]);
    return std::string();
}

void TTrend::StopRecording(int64_t NowMs) {
    if (!FRecorder.Running())
        return;
    // Each recorded entry gets a closing row: its last value with SStateRecordingStopped.
    for (const std::string& entry : FLive.Entries())
        if (const TTrendSeries* series = FLive.Find(entry); series && Recorded(entry))
            FRecorder.Record(NowMs, entry, series->Values.back(), SStateRecordingStopped);
    FRecorder.Stop();
}

std::string TTrend::Tick(int64_t NowMs) {
    FRecorder.Tick(NowMs);
    // The live history is trimmed at most once per kDropEveryMs, down to kTrendHistoryMs before
    // now.
    if (NowMs - FLastDrop >= kDropEveryMs) {
        FLastDrop = NowMs;
        FLive.DropBefore(NowMs - kTrendHistoryMs);
    }
    // An error is returned only when it first appears. The same text on later ticks gives an empty
    // text, and a different one is returned once again.
    if (FRecorder.Error().empty() || FRecorder.Error() == FError)
        return std::string();
    FError = FRecorder.Error();
    return FError;
}

std::string TTrend::OpenRecording(const std::string& FileName) {
    // Read into a new store, so a failed open leaves the recording already opened, or the live
    // view, as it was.
    auto store = std::make_unique<TTrendStore>();
    const TRecordingRead read = ReadRecording(FileName, *store);
    if (!read.Error.empty())
        return FormatText(SCannotOpenRecordingFmt, FileName.c_str(), read.Error.c_str());
    if (read.Samples == 0)
        return FormatText(SNoSamplesInRecordingFmt, FileName.c_str(), int(read.FirstRefused));
    FOpened = std::move(store);
    FOpenedFile = FileName;
    return std::string();
}

void TTrend::CloseRecording() {
    FOpened.reset();
    FOpenedFile.clear();
}

std::string TTrend::EntriesList() const {
    std::string list;
    // Joined with the delimiter SetEntries splits on, so SetEntries(EntriesList()) leaves the list
    // unchanged.
    for (const std::string& entry : FEntries) {
        if (!list.empty())
            list += SRegListDelimiter;
        list += entry;
    }
    return list;
}

std::vector<std::string> TTrend::Shown() const {
    if (!FEntries.empty())
        return FEntries;
    // None chosen: the first entries of the history.
    std::vector<std::string> entries = (FOpened ? *FOpened : FLive).Entries();
    if (entries.size() > kDefaultEntries)
        entries.resize(kDefaultEntries);
    return entries;
}

TTrendFrame TTrend::Window(int64_t From, int64_t To, int32_t Width, int64_t NowMs,
                           int64_t& EndMs) const {
    const TTrendStore& store = FOpened ? *FOpened : FLive;
    // A recording still being written is known up to now, like the live history.
    const bool current = FOpened && FOpenedFile == FRecorder.FileName();
    // EndMs goes back to the caller, and WindowColumns encodes it along with the columns.
    EndMs = FOpened && !current ? FOpened->LastTime() : NowMs;
    return store.Window(Shown(), From, To, Width, EndMs);
}

std::string TTrend::WindowColumns(int64_t From, int64_t To, int32_t Width, int64_t NowMs) const {
    int64_t end = 0;
    const TTrendFrame window = Window(From, To, Width, NowMs, end);
    return EncodeTrendColumns(window, end);
}

std::string TTrend::StatusJson() const {
    std::string entries;
    for (const std::string& entry : Shown()) {
        entries += (entries.empty() ? "" : ",");
        entries += QuoteScriptString(entry);
    }
    // "first" and "last" are 0 when no recording is opened; every text goes through
    // QuoteScriptString.
    return "{\"entries\":[" + entries +
           "],\"recording\":" + QuoteScriptString(FRecorder.FileName()) +
           ",\"opened\":" + QuoteScriptString(FOpenedFile) +
           ",\"first\":" + std::to_string(FOpened ? FOpened->FirstTime() : 0) +
           ",\"last\":" + std::to_string(FOpened ? FOpened->LastTime() : 0) +
           ",\"error\":" + QuoteScriptString(FRecorder.Error()) + "}";
}
