#include "trafficlog.h"

#include "crossdatetime.h"
#include "exception.h"
#include "textutils.h"

#include <cstdio>

namespace {

// A log file that cannot be opened: the file name, the system's reason.
constexpr const char* SLogOpenFailedFmt = "Cannot open the log file %s: %s";
// The lines of a transfer's halves, one format each, whose columns are the time stamp
// (SLogTimeStampPattern), the command's name, the result's name and the bytes (each
// SLogByteFmt).
constexpr const char* SLogWrittenLineFmt = "%s, %s, Result=%s, Written:    %s\r\n";
constexpr const char* SLogReceivedLineFmt = "%s, %s, Result=%s, Received: %s\r\n";
// Abbreviated month, "-", day, " ", hour ":" minute ":" second "." milliseconds.
constexpr const char* SLogTimeStampPattern = "mmm-dd hh:nn:ss.zzz";
constexpr const char* SLogByteFmt = "%02X "; // one byte: two hex digits, space
// Command names, each padded with spaces to 12 characters.
constexpr const char* SLogCmdNone = "iocNone     ";
constexpr const char* SLogCmdRead = "iocRead     ";
constexpr const char* SLogCmdReadWrite = "iocReadWrite";
constexpr const char* SLogCmdWrite = "iocWrite    ";
constexpr const char* SLogCmdWriteRead = "iocWriteRead";
// Result names.
constexpr const char* SLogResOK = "iorOK";
constexpr const char* SLogResTimeOut = "iorTimeOut";
constexpr const char* SLogResNotReady = "iorNotReady";
constexpr const char* SLogResNone = "iorNone";
constexpr const char* SLogResPortError = "iorPortError";

} // namespace

void TTrafficLog::Open(const std::string& FileName) {
    if (const int err = FFile.Open(FileName, TAppendFile::afExclusive))
        throw Exception(
            FormatText(SLogOpenFailedFmt, FileName.c_str(), SysErrorMessage(err).c_str()));
}

std::string TTrafficLog::CmdName(TIOCommand Cmd) {
    switch (Cmd) {
    case iocNone:
        return SLogCmdNone;
    case iocRead:
        return SLogCmdRead;
    case iocReadWrite:
        return SLogCmdReadWrite;
    case iocWrite:
        return SLogCmdWrite;
    case iocWriteRead:
        return SLogCmdWriteRead;
    }
    return std::to_string(static_cast<int32_t>(Cmd));
}

std::string TTrafficLog::ResultName(TIOResult Res) {
    switch (Res) {
    case iorOK:
        return SLogResOK;
    case iorTimeOut:
        return SLogResTimeOut;
    case iorNotReady:
        return SLogResNotReady;
    case iorNone:
        return SLogResNone;
    case iorPortError:
        return SLogResPortError;
    }
    return std::to_string(static_cast<int32_t>(Res));
}

std::string TTrafficLog::BufferToHex(const TBytes& Buf) {
    std::string text;
    text.reserve(Buf.size() * 3);
    char item[8];
    for (uint8_t byte : Buf) {
        std::snprintf(item, sizeof(item), SLogByteFmt, static_cast<unsigned>(byte));
        text += item;
    }
    return text;
}

int TTrafficLog::Write(TIOCommand Cmd, const TIOPacket& Packet) {
    const std::string stamp = FormatDateTime(SLogTimeStampPattern, CrossNow());
    const std::string command = CmdName(Cmd);
    auto line = [&](const char* Format, TIOResult Result, const TBytes& Bytes) {
        return FormatText(Format, stamp.c_str(), command.c_str(), ResultName(Result).c_str(),
                          BufferToHex(Bytes).c_str());
    };
    auto readLine = [&] {
        return line(SLogReceivedLineFmt, Packet.ReadIOResult, Packet.BufferToRead);
    };
    auto writeLine = [&] {
        return line(SLogWrittenLineFmt, Packet.WriteIOResult, Packet.BufferToWrite);
    };
    std::string lines;
    switch (Cmd) {
    case iocRead:
        lines = readLine();
        break;
    case iocReadWrite:
        lines = readLine() + writeLine();
        break;
    case iocWrite:
        lines = writeLine();
        break;
    case iocWriteRead:
        lines = writeLine() + readLine();
        break;
    default:
        return 0;
    }
    // A file removed while open would take the lines where nobody can read them.
    if (const int err = FFile.CheckNotRemoved())
        return err;
    // One write per transfer.
    return FFile.Append(lines);
}
