#include "trafficlog.h"

#include "crossdatetime.h"
#include "hsexception.h"
#include "hsstrings.h"
#include "hsutils.h"

#include <cstdio>

void TTrafficLog::Open(const std::string& FileName) {
    if (const int err = FFile.Open(FileName, TAppendFile::afExclusive))
        throw Exception(std::string(SLogCannotOpen) + FileName + SLogErrorSep +
                        SysErrorMessage(err));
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

std::string TTrafficLog::BufferToHex(const BYTES& Buf) {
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
    const std::string head = FormatDateTime(SLogTimeStampPattern, CrossNow()) + SLogSeparator +
                             CmdName(Cmd) + SLogResultLabel;
    auto readLine = [&] {
        return head + ResultName(Packet.ReadIOResult) + SLogReceivedLabel +
               BufferToHex(Packet.BufferToRead) + SLogLineEnd;
    };
    auto writeLine = [&] {
        return head + ResultName(Packet.WriteIOResult) + SLogWrittenLabel +
               BufferToHex(Packet.BufferToWrite) + SLogLineEnd;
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
