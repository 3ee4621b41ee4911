/*
 * Writes samples as CSV lines to a recording file. Record turns each sample into a line and queues
 * it in FPending. Tick, or a 64 KiB backlog, hands the queue to Flush. Flush pads it with Padded
 * so that no line crosses a 4 KiB boundary, then Write appends it in one call. FBytes follows the
 * file's size, so Record can switch to a fresh file before a line would pass FileBytes; OpenFile
 * opens that file and Rotate fills it first from FCurrent. A failed append closes the file and
 * leaves its reason in FError, and from then on queued lines are dropped until Start is called
 * again.
 */
#include "recorder.h"

#include "crossdatetime.h"
#include "pathtext.h"
#include "recordfile.h"
#include "textutils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace {

namespace fs = std::filesystem;

// The file system's page: a write of a killed program stops only at its boundaries.
constexpr uint64_t kPageBytes = 4096;
// Lines waiting beyond this are written at once.
constexpr size_t kMaxPendingBytes = size_t{64} << 10;

constexpr const char* SRecordTooLongFmt = "Not recorded: the entry or state of \"%s\" is too long";
constexpr const char* SRecordCannotOpenFmt = "Cannot record in %s: %s";
constexpr const char* SRecordWriteFailedFmt = "Recording stopped, %s cannot be written: %s";

// The name of a recording file begun at NowMs in Folder, and the Nth of that second.
std::string RecordFileName(const std::string& Folder, int64_t NowMs, int N) {
    const TLocalTime t = LocalTimeOf(NowMs / 1000);
    char stamp[48];
    // The stamp's fixed-width digits make names sort in time order, which RemoveOldFiles relies
    // on.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour,
                  t.Minute, t.Second);
    std::string name = SRecordFilePrefix + std::string(stamp);
    if (N > 1) {
        char more[16];
        // N of 2 gives "_002"; the first file of a second has no number.
        std::snprintf(more, sizeof more, "_%03d", N);
        name += more;
    }
    return TextOfPath(PathOfText(Folder) / (name + SRecordFileSuffix));
}

bool IsRecordFile(const std::string& Name) {
    const std::string prefix = SRecordFilePrefix, suffix = SRecordFileSuffix;
    // Strictly longer, so a name made of the prefix and suffix alone does not count.
    return Name.size() > prefix.size() + suffix.size() &&
           Name.compare(0, prefix.size(), prefix) == 0 &&
           Name.compare(Name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

TRecorder::TRecorder(TRecorderLimits Limits) : FLimits(Limits) {}

TRecorder::~TRecorder() {
    Stop();
}

std::string TRecorder::Start(const std::string& Folder, int64_t NowMs) {
    Stop();
    FFolder = Folder;
    FError.clear();
    FCurrent.clear();
    std::error_code error;
    // A failure here is left to the open in OpenFile, which reports it.
    fs::create_directories(PathOfText(Folder), error);
    return OpenFile(NowMs);
}

std::string TRecorder::OpenFile(int64_t NowMs) {
    std::string name;
    // Counts up from 1 until a name is free; an error from exists counts as free.
    for (int n = 1;; ++n) {
        name = RecordFileName(FFolder, NowMs, n);
        std::error_code error;
        if (!fs::exists(PathOfText(name), error))
            break;
    }
    if (const int err = FFile.Open(name, TAppendFile::afExclusive))
        return FormatText(SRecordCannotOpenFmt, FFolder.c_str(), SysErrorMessage(err).c_str());
    FFileName = name;
    FBytes = 0;
    // The header goes straight to the file, unpadded, so FBytes counts it before any queued line
    // is placed.
    Write(SRecordHeader);
    // Runs once the new file exists, so that file counts among the kept ones.
    RemoveOldFiles();
    // Empty unless the header write failed, which Write records in FError.
    return FError;
}

void TRecorder::Stop() {
    if (!FFile.IsOpen())
        return;
    Flush();
    FFile.Close();
    FFileName.clear();
}

std::string TRecorder::Record(int64_t TimeMs, const std::string& Entry, double Value,
                              const std::string& State) {
    // Checked before anything is queued or remembered, so a refused sample leaves no trace; the
    // message shows at most the entry's first 32 bytes.
    if (Entry.size() > kMaxRecordEntry || State.size() > kMaxRecordState)
        return FormatText(SRecordTooLongFmt, Entry.substr(0, 32).c_str());
    if (FFile.IsOpen()) {
        const std::string line = RecordLine(TimeMs, Entry, Value, State);
        const uint64_t size = FBytes + FPending.size();
        // A full file ends before the line; the next begins where every entry stood.
        if (size + line.size() > FLimits.FileBytes && size > std::strlen(SRecordHeader)) {
            Flush();
            Rotate(TimeMs);
        }
        Queue(TimeMs, line);
    }
    // Updated after queueing, so a snapshot Rotate just wrote holds the entry's previous value;
    // kept even while no file is open.
    FCurrent[Entry] = {Value, State};
    if (FPending.size() >= kMaxPendingBytes)
        Flush();
    return std::string();
}

void TRecorder::Queue(int64_t TimeMs, const std::string& Line) {
    if (FPending.empty())
        FPendingSince = TimeMs;
    FPending += Line;
    FPendingLengths.push_back(static_cast<uint16_t>(Line.size()));
}

void TRecorder::Tick(int64_t NowMs) {
    // Example: first line queued at 1000, FlushMs 250: a Tick at 1249 waits, one at 1250 writes.
    if (!FPending.empty() && NowMs - FPendingSince >= FLimits.FlushMs)
        Flush();
}

void TRecorder::Flush() {
    // Without an open file the lines are dropped, not kept for later.
    if (FPending.empty() || !FFile.IsOpen()) {
        FPending.clear();
        FPendingLengths.clear();
        return;
    }
    const std::string text = Padded(FPending, FPendingLengths);
    // Cleared before Write, so a failed append does not leave them to be written again.
    FPending.clear();
    FPendingLengths.clear();
    Write(text);
}

std::string TRecorder::Padded(const std::string& Text, const std::vector<uint16_t>& Lengths) const {
    std::string out;
    out.reserve(Text.size() + Text.size() / 8);
    // at follows the file offset each byte of out will land on.
    uint64_t at = FBytes;
    size_t from = 0;
    for (const uint16_t length : Lengths) {
        const uint64_t room = kPageBytes - at % kPageBytes;
        // The line would cross a boundary: the line before it ends there instead.
        if (length > room && !out.empty()) {
            out.insert(out.size() - 1, room, ' ');
            at += room;
        }
        out.append(Text, from, length);
        from += length;
        at += length;
    }
    // The next write's first line always fits before the boundary. At the boundary
    // itself the room is a whole page, more than any line, so nothing is added there.
    static_assert(kMaxRecordLine < kPageBytes);
    const uint64_t room = kPageBytes - at % kPageBytes;
    if (room < kMaxRecordLine && !out.empty())
        out.insert(out.size() - 1, room, ' ');
    return out;
}

void TRecorder::Rotate(int64_t NowMs) {
    // No Flush here: Record has flushed already.
    FFile.Close();
    // On failure the file stays closed, so Running turns false and later lines are dropped.
    if (std::string error = OpenFile(NowMs); !error.empty()) {
        FError = std::move(error);
        return;
    }
    for (const auto& [entry, sample] : FCurrent)
        Queue(NowMs, RecordLine(NowMs, entry, sample.first, sample.second));
}

void TRecorder::RemoveOldFiles() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(PathOfText(FFolder), error)) {
        const std::string name = TextOfPath(item.path().filename());
        if (IsRecordFile(name))
            names.push_back(name);
    }
    // Oldest first; a "_002" name sorts after the plain one of its second, since '.' comes before
    // '_'.
    std::sort(names.begin(), names.end());
    const size_t keep = static_cast<size_t>(std::max(FLimits.KeepFiles, 1));
    // Removes all but the last keep names; a KeepFiles below 1 still keeps one. Errors are
    // ignored.
    for (size_t i = 0; i + keep < names.size(); ++i) {
        const fs::path path = PathOfText(FFolder) / PathOfText(names[i]);
        if (TextOfPath(path) != FFileName)
            fs::remove(path, error);
    }
}

void TRecorder::Write(const std::string& Text) {
    if (!FFile.IsOpen())
        return;
    // FBytes grows only on success; on failure FFileName is cleared too, so FileName and Running
    // both show that nothing is recorded.
    if (const int err = FFile.Append(Text)) {
        FError = FormatText(SRecordWriteFailedFmt, FFileName.c_str(), SysErrorMessage(err).c_str());
        FFile.Close();
        FFileName.clear();
        return;
    }
    FBytes += Text.size();
}
