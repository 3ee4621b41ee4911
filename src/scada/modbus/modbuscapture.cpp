#include "modbuscapture.h"

#include "hsexception.h"
#include "hsstrings.h"
#include "hsutils.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Local time of Time broken down, and its milliseconds.
std::tm LocalTime(std::chrono::system_clock::time_point Time, int& Ms) {
    const auto sinceEpoch = Time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    Ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count());
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::string FileError(const char* Text, const std::string& FileName, int Error) {
    return Text + QuoteScriptString(FileName) + SCaptureErrorSep + SysErrorMessage(Error);
}

} // namespace

std::string HexBytes(const BYTES& Bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    text.reserve(Bytes.size() * 2);
    for (const uint8_t b : Bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string CaptureTimeText(std::chrono::system_clock::time_point Time) {
    int ms = 0;
    const std::tm local = LocalTime(Time, ms);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    // The offset as +hh:mm (strftime's %z has no colon).
    const long offset = local.tm_gmtoff / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", stamp, ms, offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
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
        std::snprintf(latency, sizeof latency, "%.3f", Record.LatencyUs / 1000.0);
        line += latency;
    }
    line += ",\"outcome\":" + QuoteScriptString(Record.Outcome) + "}\n";
    return line;
}

std::string CaptureFileName(const std::string& Folder, std::chrono::system_clock::time_point Now) {
    int ms = 0;
    const std::tm local = LocalTime(Now, ms);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string name = Folder;
    if (!name.empty() && name.back() != '/')
        name += '/';
    return name + SCaptureFilePrefix + stamp + SCaptureFileSuffix;
}

TModbusCapture::TModbusCapture(const std::string& FileName) : FFileName(FileName) {
    FFd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (FFd < 0)
        throw Exception(FileError(SCaptureOpenError, FileName, errno));
}

TModbusCapture::~TModbusCapture() {
    if (FFd >= 0)
        ::close(FFd);
}

void TModbusCapture::Write(const TCaptureRecord& Record) {
    const std::string line = CaptureLine(Record);
    std::lock_guard<std::mutex> guard(FCS);
    if (FFd < 0)
        return;
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(FFd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        FError = FileError(SCaptureWriteError, FFileName, n < 0 ? errno : ENOSPC);
        ::close(FFd);
        FFd = -1;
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
