/*
 * Turns each Modbus exchange into one JSON Lines text line and appends it to a capture file.
 * CaptureLine builds the line from the record, with HexBytes for the byte fields and
 * CaptureTimeText for the local time with milliseconds and UTC offset. CaptureFileName names a new
 * file from the local time it was begun. TModbusCapture opens the file in its constructor. Write
 * then appends under FCS; the first failed append closes the file and keeps the reason in FError,
 * and every later Write returns without writing.
 */
#include "modbuscapture.h"

#include "crossdatetime.h"
#include "exception.h"
#include "textutils.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The capture file beside the settings file: the date and time it was begun.
constexpr const char* SCaptureFileFmt = "webhmi-capture-%04d%02d%02d-%02d%02d%02d.jsonl";
// A file that cannot be opened or written: the file name in double quotes, the
// system's reason.
constexpr const char* SCaptureOpenErrorFmt = "Cannot open the capture file %s: %s";
constexpr const char* SCaptureWriteErrorFmt = "Capture stopped, cannot write %s: %s";

// Local time of Time broken down, and its milliseconds.
TLocalTime LocalTime(std::chrono::system_clock::time_point Time, int& Ms) {
    // Ms is the part below the whole second, and floor keeps it non-negative even before the
    // epoch: 1.250 s gives 1 second and Ms 250.
    const auto sinceEpoch = Time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    Ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count());
    return LocalTimeOf(static_cast<int64_t>(seconds.count()));
}

std::string FileError(const char* Format, const std::string& FileName, int Error) {
    return FormatText(Format, QuoteScriptString(FileName).c_str(), SysErrorMessage(Error).c_str());
}

} // namespace

std::string HexBytes(const TBytes& Bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    text.reserve(Bytes.size() * 2);
    for (const uint8_t b : Bytes) {
        // The high nibble comes first, so byte 0x3A gives '3' then 'A'.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string CaptureTimeText(std::chrono::system_clock::time_point Time) {
    int ms = 0;
    const TLocalTime local = LocalTime(Time, ms);
    // The offset as +hh:mm, in whole minutes.
    const int offset = local.UtcOffsetSeconds / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", local.Year,
                  local.Month, local.Day, local.Hour, local.Minute, local.Second, ms,
                  offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
    return text;
}

std::string CaptureLine(const TCaptureRecord& Record) {
    std::string line = "{\"time\":\"" + CaptureTimeText(Record.Time) + "\"";
    line += ",\"port\":" + QuoteScriptString(Record.Port);
    line += ",\"station\":" + std::to_string(Record.Station);
    line += ",\"request\":\"" + HexBytes(Record.Request) + "\"";
    line += ",\"answer\":\"" + HexBytes(Record.Answer) + "\"";
    if (!Record.Stale.empty())
        line += ",\"stale\":\"" + HexBytes(Record.Stale) + "\"";
    line += ",\"latency_ms\":";
    if (Record.LatencyUs == TCaptureRecord::kNoLatency) {
        line += "null";
    } else {
        char latency[32];
        // Microseconds become milliseconds with three decimals, so LatencyUs 1250 is written
        // 1.250.
        std::snprintf(latency, sizeof latency, "%.3f", Record.LatencyUs / 1000.0);
        line += latency;
    }
    line += ",\"outcome\":" + QuoteScriptString(Record.Outcome) + "}\n";
    return line;
}

std::string CaptureFileName(const std::string& Folder, std::chrono::system_clock::time_point Now) {
    int ms = 0;
    const TLocalTime local = LocalTime(Now, ms);
    std::string name = Folder;
    // A separator is added only when Folder lacks a trailing slash; an empty Folder gives the bare
    // file name.
    if (!name.empty() && name.back() != '/')
        name += '/';
    return name + FormatText(SCaptureFileFmt, local.Year, local.Month, local.Day, local.Hour,
                             local.Minute, local.Second);
}

TModbusCapture::TModbusCapture(const std::string& FileName) : FFileName(FileName) {
    if (const int err = FFile.Open(FileName, TAppendFile::afShared))
        throw Exception(FileError(SCaptureOpenErrorFmt, FileName, err));
}

TModbusCapture::~TModbusCapture() = default;

void TModbusCapture::Write(const TCaptureRecord& Record) {
    const std::string line = CaptureLine(Record);
    // The line is formatted before the lock is taken, so only the append itself is serialized
    // between threads.
    std::lock_guard<std::mutex> guard(FCS);
    if (!FFile.IsOpen())
        return;
    if (const int err = FFile.Append(line)) {
        FError = FileError(SCaptureWriteErrorFmt, FFileName, err);
        FFile.Close();
        return;
    }
    ++FLines;
}

std::string TModbusCapture::GetError() const {
    std::lock_guard<std::mutex> guard(FCS);
    return FError;
}

uint64_t TModbusCapture::GetLines() const {
    std::lock_guard<std::mutex> guard(FCS);
    return FLines;
}
