// A serial line pair a test owns: two connected ends, bytes written to one arrive at the
// other. End A is opened by the serial port under test by its name; end B belongs to the
// test (a TSerialPeer) or to the device simulator, a program of the Linux host that
// opens B's pseudo-terminal there. On Linux the pair is a pseudo-terminal pair made by
// socat (ptypair.h), A named by its /dev/pts/N; on Windows (tests under Wine) it is such
// a pair with both ends mapped to COM ports of the Wine prefix (comportpair.h), A named
// \\.\COMn. posix/serialpair_posix.cpp and win32/serialpair_win32.cpp make them.
//
// Threads: a pair is made, started and stopped on one thread; a peer is used by one
// thread at a time (a peer thread of the test, say), every wait of it bounded.
//
//   TSerialPair pair;
//   ASSERT_EQ(pair.Start(), "");
//   port->SetComPort(pair.PortA());
//   TSerialPeer peer = pair.OpenB();
//   TBytes request = peer.ReadSome(8, 3000);
#pragma once

#include "commtypes.h"

#include <cstdint>
#include <memory>
#include <string>

// The test's end B of a pair, open until the object goes.
class TSerialPeer {
public:
    TSerialPeer() = default;
    ~TSerialPeer() { Close(); }
    TSerialPeer(TSerialPeer&& Other) noexcept : FHandle(Other.FHandle) { Other.FHandle = -1; }
    TSerialPeer& operator=(TSerialPeer&& Other) noexcept {
        if (this != &Other) {
            Close();
            FHandle = Other.FHandle;
            Other.FHandle = -1;
        }
        return *this;
    }
    TSerialPeer(const TSerialPeer&) = delete;
    TSerialPeer& operator=(const TSerialPeer&) = delete;

    bool Valid() const { return FHandle != -1; }
    // Reads up to Count bytes, waiting at most TimeoutMs for the first and up to GapMs
    // between later ones. Returns what arrived.
    TBytes ReadSome(size_t Count, int TimeoutMs, int GapMs = 20);
    // Writes all bytes within TimeoutMs. False on error or time-out.
    bool WriteAll(const TBytes& Bytes, int TimeoutMs = 1000);
    void Close();

private:
    friend class TSerialPair;
    explicit TSerialPeer(intptr_t Handle) : FHandle(Handle) {}
    intptr_t FHandle = -1; // a descriptor, or a HANDLE on Windows
};

class TSerialPair {
public:
    TSerialPair();
    ~TSerialPair();
    TSerialPair(const TSerialPair&) = delete;
    TSerialPair& operator=(const TSerialPair&) = delete;

    // Makes the pair, waiting at most TimeoutMs. Returns an empty text, or what went
    // wrong (nothing is left then).
    std::string Start(int TimeoutMs = 5000);
    // Ends the pair: whoever has an end open sees it hang up.
    void Stop();

    // The name the serial port under test opens for end A ("/dev/pts/3", "\\.\COM200");
    // empty while the pair is not started.
    const std::string& PortA() const { return FPortA; }
    // End B's pseudo-terminal on the Linux host, for the simulator ("/dev/pts/4").
    const std::string& DeviceB() const { return FDeviceB; }
    // Opens end B for the test; not Valid() when that failed.
    TSerialPeer OpenB() const;

private:
    struct TEnds; // the platform's pair
    std::unique_ptr<TEnds> FEnds;
    std::string FPortA;
    std::string FDeviceB;
};
