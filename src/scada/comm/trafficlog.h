// The traffic log of a port: every transfer as lines of text appended to a file, one
// line for the bytes written and one for the bytes received (time stamp, command,
// result, the bytes in hexadecimal), in the order the command runs its halves. The
// file is held exclusively while open, so a second writer (another port or program)
// is kept out; readers are not affected.
//
// Threads: the port opens, closes and writes its log under its I/O mutex, so one
// transfer's lines are written whole and never between another's. The text helpers
// hold no state and may be used from any thread.
#pragma once

#include "commtypes.h"
#include "crossfile.h"

#include <string>

class TTrafficLog {
public:
    // Opens FileName for appending (an open log is closed first); fails with an
    // Exception that names the file and the system's reason.
    void Open(const std::string& FileName);
    void Close() { FFile.Close(); }
    bool IsOpen() const { return FFile.IsOpen(); }
    // Appends the lines of one finished transfer in one write. Returns 0, or the
    // system's error code when the file was removed meanwhile or could not be written.
    int Write(TIOCommand Cmd, const TIOPacket& Packet);

    // The parts of a line: the command's name, a result's name, the bytes.
    static std::string CmdName(TIOCommand Cmd);
    static std::string ResultName(TIOResult Res);
    static std::string BufferToHex(const TBytes& Buf);

private:
    TAppendFile FFile;
};
