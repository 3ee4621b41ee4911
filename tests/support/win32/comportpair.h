// Serial ports for tests of the Windows build under Wine: a pair of connected
// pseudo-terminals on the Linux host (socat), mapped to two COM ports of the Wine
// prefix. socat makes the links itself in the prefix's dosdevices folder
// (com200 -> /dev/pts/N); Wine looks there whenever a program opens \\.\COM200, so the
// mapping holds at once. (The registry's HKLM\Software\Wine\Ports is read only when a
// Wine server starts, too late for a pair made by a running test.)
//
// Port numbers come from COM200..COM255, far above those Wine gives the host's own
// serial devices (/dev/ttyS0 becomes COM1, ...): a test must never open a COM port it
// did not map. Each number is reserved by a lock file held open while it is in use, so
// tests in parallel processes never share a port; a crashed test frees its numbers
// with its handles. One object per test, used from one thread.
//
//   TComPortPair pair;
//   ASSERT_EQ(pair.Start(), "");
//   HANDLE port = CreateFileW(Widen(pair.PortA()).c_str(), ...);   // \\.\COM200
//   HANDLE peer = pair.OpenB();                                   // the far end
#pragma once

#include "hostprocess.h"

#include <windows.h>

#include <string>

// One COM port number reserved for a test, mapped to nothing by itself.
class TComNumber {
public:
    TComNumber() = default;
    ~TComNumber() { Release(); }
    TComNumber(const TComNumber&) = delete;
    TComNumber& operator=(const TComNumber&) = delete;

    // Reserves a number that no other test holds and that names no device. Returns an
    // empty text, or what went wrong.
    std::string Reserve();
    void Release();
    int Number() const { return FNumber; }
    // "COM200".
    std::string Name() const { return "COM" + std::to_string(FNumber); }
    // "\\.\COM200", the form CreateFile takes for every port number.
    std::string Path() const { return "\\\\.\\" + Name(); }
    // Host path of the port's link in the prefix's dosdevices folder.
    std::string HostLink() const;
    // Whether the port's link leads to something that exists. (Wine's QueryDosDevice
    // knows only the ports of its own device manager, not links made on the host.)
    bool Mapped() const { return Mapped(FNumber); }
    static bool Mapped(int Number);

private:
    int FNumber = 0;
    HANDLE FLock = INVALID_HANDLE_VALUE;
};

class TComPortPair {
public:
    TComPortPair() = default;
    ~TComPortPair() { Stop(); }
    TComPortPair(const TComPortPair&) = delete;
    TComPortPair& operator=(const TComPortPair&) = delete;

    // Reserves two numbers, starts socat and waits at most TimeoutMs until both ports
    // are mapped. Returns an empty text, or what went wrong (then nothing is left).
    std::string Start(int TimeoutMs = 5000);
    // Ends socat (which removes its links) and frees the numbers.
    void Stop();

    // "\\.\COM200" and "\\.\COM201".
    std::string PortA() const { return FA.Path(); }
    std::string PortB() const { return FB.Path(); }
    // The host's pseudo-terminals behind them ("/dev/pts/3").
    const std::string& DeviceA() const { return FDeviceA; }
    const std::string& DeviceB() const { return FDeviceB; }

    // Opens end B for a peer (no overlapped I/O); INVALID_HANDLE_VALUE on failure.
    // The caller closes it.
    HANDLE OpenB() const;

private:
    TComNumber FA;
    TComNumber FB;
    THostProcess FSocat;
    std::string FDeviceA;
    std::string FDeviceB;
};

// Peer helpers on a port handle opened without overlapped I/O; they set the handle's
// time limits. Reads up to Count bytes within TimeoutMs and returns what arrived.
std::string ComRead(HANDLE Port, size_t Count, int TimeoutMs);
// Writes all of Bytes; false on error.
bool ComWrite(HANDLE Port, const std::string& Bytes);
