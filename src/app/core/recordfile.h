// The recording file, as the recorder writes it and the trend view reads it back: CSV
// that a spreadsheet opens, a header line "time,entry,value,state", then one line per
// sample: the moment (ISO 8601, local time with milliseconds and the offset from UTC),
// the entry as the page wrote it, its value (empty while none was read) and its state
// ("ok", "timeout", "exception 2", ...). Fields holding a comma, a double quote or a
// line end are quoted, quotes doubled. A line may carry blanks after its state: the
// recorder pads a line so that no line ever crosses a 4 KiB boundary of the file
// (docs/recording-format.md says why); readers drop them.
//
// Threads: plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TTrendStore;

inline constexpr const char* SRecordHeader = "time,entry,value,state\n";
// The longest line the recorder writes, padding included: longer entries or states
// are refused.
inline constexpr size_t kMaxRecordLine = 512;
inline constexpr size_t kMaxRecordEntry = 256;
inline constexpr size_t kMaxRecordState = 64;

// One sample as a line of the file, its line end included.
std::string RecordLine(int64_t TimeMs, const std::string& Entry, double Value,
                       const std::string& State);

struct TRecordSample {
    int64_t TimeMs = 0;
    std::string Entry;
    double Value = 0;
    std::string State;
};
// Reads one line (without its line end); false when it is not a sample line.
bool ParseRecordLine(const char* Begin, const char* End, TRecordSample& Sample);

// What reading a recording found.
struct TRecordingRead {
    size_t Samples = 0;
    // Lines that were no sample (neither the header nor a blank line): their count
    // and the number of the first.
    size_t Refused = 0;
    size_t FirstRefused = 0;
    // The system's reason when the file could not be read, else empty.
    std::string Error;
};
// Adds every sample of the file to Store.
TRecordingRead ReadRecording(const std::string& FileName, TTrendStore& Store);
