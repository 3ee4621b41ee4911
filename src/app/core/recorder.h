// The recorder: every sample it is given (a value or state change of a recorded
// entry) goes to a recording file (recordfile.h) in a folder, so that a night's values
// can be looked at in the morning. Samples wait in memory at most FlushMs (a quarter
// second) and then reach the file in one write of whole lines; no line crosses a
// 4 KiB boundary of the file (the shorter line before it is padded with blanks), and
// the system stops a write of a killed program only at such a boundary, so after
// `kill -9` at any moment the file holds every sample up to FlushMs before and ends
// with a whole line. A file that reaches FileBytes is closed and the next one begins
// with the current value and state of every entry recorded so far; of the files in the
// folder only the newest KeepFiles are kept.
//
// Threads: none of its own; one thread uses a recorder at a time (the main thread in
// the program).
#pragma once

#include "crossfile.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct TRecorderLimits {
    uint64_t FileBytes = uint64_t{64} << 20;
    int32_t KeepFiles = 16;
    int64_t FlushMs = 250;
};

// Recording files are named after the moment they begin:
// webhmi-record-20240502-140321.csv (a second file of the same second gets _002, ...).
inline constexpr const char* SRecordFilePrefix = "webhmi-record-";
inline constexpr const char* SRecordFileSuffix = ".csv";

class TRecorder {
public:
    explicit TRecorder(TRecorderLimits Limits = {});
    // Stops (Stop).
    ~TRecorder();
    TRecorder(const TRecorder&) = delete;
    TRecorder& operator=(const TRecorder&) = delete;

    // The limits of the files begun from here on.
    void SetLimits(const TRecorderLimits& Limits) { FLimits = Limits; }
    // Begins a new recording file in Folder (made when missing) at NowMs (ms since
    // 1970-01-01 UTC). Returns an empty text, or what failed (nothing is recorded).
    std::string Start(const std::string& Folder, int64_t NowMs);
    // Writes what waits and closes the file.
    void Stop();
    bool Running() const { return FFile.IsOpen(); }
    // The file being written, empty when none.
    const std::string& FileName() const { return FFileName; }
    // Why recording stopped by itself (a full disk), empty when it did not.
    const std::string& Error() const { return FError; }

    // A sample of Entry (kNoTrendValue: no value yet). Returns an empty text, or why
    // it is refused (an entry or state too long for a line).
    std::string Record(int64_t TimeMs, const std::string& Entry, double Value,
                       const std::string& State);
    // Writes the samples that have waited FlushMs or longer at NowMs.
    void Tick(int64_t NowMs);
    // Writes every waiting sample.
    void Flush();

private:
    // Opens a new file named after NowMs; an empty text or what failed.
    std::string OpenFile(int64_t NowMs);
    // Adds a line to those waiting.
    void Queue(int64_t TimeMs, const std::string& Line);
    // Ends the current file and begins the next, which starts with the current samples.
    void Rotate(int64_t NowMs);
    // Removes the oldest recording files of the folder beyond KeepFiles.
    void RemoveOldFiles();
    // Appends Text whole; a failure stops recording with its reason.
    void Write(const std::string& Text);
    // Text as whole lines of which none crosses a 4 KiB boundary when appended at
    // FBytes.
    std::string Padded(const std::string& Text, const std::vector<uint16_t>& Lengths) const;

    TRecorderLimits FLimits;
    std::string FFolder;
    std::string FFileName;
    std::string FError;
    TAppendFile FFile;
    uint64_t FBytes = 0;
    // The lines waiting, their lengths, and when the first of them came.
    std::string FPending;
    std::vector<uint16_t> FPendingLengths;
    int64_t FPendingSince = 0;
    // The last value and state of every entry recorded, for the start of a new file.
    std::map<std::string, std::pair<double, std::string>> FCurrent;
};
