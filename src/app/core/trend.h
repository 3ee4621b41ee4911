// The trend: what the page's registers did over time, the recorder, and an opened
// recording, for the trend view. Every value and state change of an activated
// register arrives here (TPageRegisters tells it) as a sample of its entry (the text
// the page wrote for it) and is kept for the last eight hours (the live history); the
// recorder writes those of the recorded entries to a recording file in the user's data
// folder. The view asks for a window of the live history or of an opened recording as
// columns (trendstore.h), and for the capture's exchanges behind a point.
//
// Threads: the main thread only.
#pragma once

#include "recorder.h"
#include "trendstore.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The longest window the view shows, and how much live history is kept.
inline constexpr int64_t kTrendHistoryMs = int64_t{8} * 3600 * 1000;
inline constexpr size_t kDefaultEntries = 200;
// The state of the last sample of each entry of a recording that was stopped.
inline constexpr const char* SStateRecordingStopped = "recording stopped";

class TTrend {
public:
    explicit TTrend(TRecorderLimits Limits = {});
    // The recorder's limits for the recordings started from here on.
    void SetLimits(const TRecorderLimits& Limits) { FLimits = Limits; }

    // The entries the view shows, from a list like the page's ("10|11"); none chosen
    // (an empty list) shows the first kDefaultEntries entries of the history.
    void SetEntries(const std::string& List);
    std::vector<std::string> Shown() const;
    // The entries chosen, as a list ("10|11"; empty when none was chosen).
    std::string EntriesList() const;

    // A value or a state of Entry changed at NowMs.
    void Value(const std::string& Entry, double Value, int64_t NowMs);
    void State(const std::string& Entry, const std::string& State, int64_t NowMs);

    // Records the entries of List ("" for every entry) into a new file in Folder; the
    // file begins with where each of them stands. Returns an empty text, or what failed.
    std::string StartRecording(const std::string& Folder, const std::string& List, int64_t NowMs);
    // Ends the recording: every recorded entry gets a last sample with the state
    // "recording stopped" (a gap from there on when the file is opened).
    void StopRecording(int64_t NowMs);
    const TRecorder& Recorder() const { return FRecorder; }
    // Writes what waited long enough and forgets history older than eight hours.
    // Returns why recording stopped by itself, once, else an empty text.
    std::string Tick(int64_t NowMs);

    // Opens a recording: the view shows it instead of the live history until closed.
    // Returns an empty text, or what failed (the view stays as it was).
    std::string OpenRecording(const std::string& FileName);
    void CloseRecording();
    bool RecordingOpen() const { return FOpened != nullptr; }

    // The shown entries in [From, To) as Width columns: of the opened recording, else
    // of the live history (known up to NowMs); EndMs: the time they are known up to.
    TTrendFrame Window(int64_t From, int64_t To, int32_t Width, int64_t NowMs,
                       int64_t& EndMs) const;
    // The same as the trend page reads it (EncodeTrendColumns).
    std::string WindowColumns(int64_t From, int64_t To, int32_t Width, int64_t NowMs) const;
    // What the view shows, as JSON: {"entries":[..],"recording":FILE,"opened":FILE,
    // "first":MS,"last":MS,"error":TEXT} (first and last: the opened recording's span).
    std::string StatusJson() const;

    const TTrendStore& Live() const { return FLive; }

private:
    void Sample(const std::string& Entry, double Value, const std::string& State, int64_t NowMs);
    bool Recorded(const std::string& Entry) const;

    TTrendStore FLive;
    std::unique_ptr<TTrendStore> FOpened;
    std::string FOpenedFile;
    std::vector<std::string> FEntries;
    TRecorderLimits FLimits;
    TRecorder FRecorder;
    // The entries recorded; all of them when FRecordAll.
    std::set<std::string> FRecorded;
    bool FRecordAll = false;
    std::string FError;
    int64_t FLastDrop = 0;
};

// The pieces of a list like the page's register list ("10|11"), blanks around them
// and empty ones left out, each once.
std::vector<std::string> TrendEntryList(const std::string& List);
