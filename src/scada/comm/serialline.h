// The serial line's operating-system side, private to the serial port: the device
// name and mode string checks, opening a device for this program alone with the
// mode's settings, reads and writes that do not wait, the output queue, purging, and
// noticing a device that hung up. The platform's folder implements what is declared
// here; waits on a line go through WaitReady (wakeup.h).
//
// Threads: the functions keep no state; the serial port calls them under its I/O
// mutex. A TSerialLine belongs to one port.
#pragma once

#include "wakeup.h"

#include <cstdint>
#include <memory>
#include <string>

// Whether Name is a serial device name, by its text (the device is not opened).
bool SerialDeviceNameValid(const std::string& Name);
// Whether the mode string ("baud=19200 parity=N stop=1 data=8") is valid; false with
// errno EINVAL when it is not.
bool SerialModeValid(const std::string& Mode);

// The settings a mode string names; 0 where it names none (the device's own stays).
struct TSerialMode {
    int32_t Baud = 0;     // bits per second, one SerialSpeedOffered accepts
    char Parity = 0;      // 'N', 'O' or 'E'
    int32_t StopBits = 0; // 1 or 2
    int32_t DataBits = 0; // 5 .. 8
};
// Whether the system's serial driver offers Speed bits per second, so a mode string
// may name it. Provided by the platform folder (posix: the termios speed constants
// this system defines; win32: the rates of the communication functions' table).
bool SerialSpeedOffered(int32_t Speed);
// Parses a mode string (fields separated by spaces, keys baud, parity N/O/E, stop 1/2,
// data 5..8, each optional; keys in any case). Returns false, with errno EINVAL and
// Out unchanged, when the string is not valid.
bool ParseSerialMode(const std::string& Mode, TSerialMode& Out);

// What one open line needs kept until it is closed: the device's settings found on
// opening (put back on closing when asked) and those applied.
class TSerialLine {
public:
    TSerialLine();
    ~TSerialLine();
    TSerialLine(const TSerialLine&) = delete;
    TSerialLine& operator=(const TSerialLine&) = delete;

    // Opens the device Name for this program alone, without waiting on reads and
    // writes, and applies Mode; keeps the settings it found when KeepSaved. Returns
    // the line's handle, or NoWaitHandle with errno set (nothing stays open).
    TWaitHandle Open(const std::string& Name, const std::string& Mode, bool KeepSaved);
    // Drops RTS and DTR (where the device has them), puts back the kept settings when
    // RestoreSaved, gives up the exclusive use and closes the handle.
    void Close(TWaitHandle Line, bool RestoreSaved);

private:
    struct TRecords;
    std::unique_ptr<TRecords> FRecords;
};

// Reads what is waiting, at most Size bytes, without waiting: the byte count, 0 when
// the device hung up, MoveWouldBlock, MoveGone (errno tells why) or MoveFailed (an
// error that leaves the device in place).
int64_t SerialLineRead(intptr_t Line, uint8_t* Buffer, uint32_t Size);
// Writes at most Size bytes, what the line takes within WaitMs ms (0: what fits now;
// a platform whose writes do not wait takes only what fits now) or until Wake (when
// given) is signalled: the byte count, MoveWouldBlock when nothing was taken, MoveGone
// or MoveFailed as for reading. A write still under way then is cancelled, so a line
// that cannot take the bytes never holds the caller beyond the time it was given, nor a
// port being closed.
int64_t SerialLineWrite(intptr_t Line, const uint8_t* Buffer, uint32_t Size, int64_t WaitMs,
                        const TWakeHandle* Wake);
// Bytes written but not yet sent by the device; 0 when it cannot tell.
uint32_t SerialLineOutputQueued(TWaitHandle Line);
// Discards what waits in both directions.
void SerialLinePurge(TWaitHandle Line);
// The device hung up or the handle broke: nothing more will pass.
bool SerialLineHungUp(TWaitHandle Line);
