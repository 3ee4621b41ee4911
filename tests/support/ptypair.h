// A pair of connected pseudo-terminals for serial tests, made by `socat -d -d
// pty,raw,echo=0,link=A pty,raw,echo=0,link=B` in a temporary folder: bytes written
// to one end arrive at the other. Start waits (bounded) until both links exist;
// Stop (and the destructor) ends socat by its process id.
//
//   TPtyPair pair;
//   ASSERT_EQ(pair.Start(), "");
//   port->SetComPort(pair.DeviceA());   // "/dev/pts/N", accepted as a device name
//   int peer = pair.OpenB();           // raw, non-blocking end for a peer thread
#pragma once

#include "commtypes.h"
#include "tempdir.h"

#include <memory>
#include <string>
#include <sys/types.h>

class TPtyPair {
public:
    TPtyPair() = default;
    ~TPtyPair();
    TPtyPair(const TPtyPair&) = delete;
    TPtyPair& operator=(const TPtyPair&) = delete;

    // Starts socat and waits at most TimeoutMs for both ends. Returns an empty text
    // on success, else what went wrong (socat is then stopped again).
    std::string Start(int TimeoutMs = 5000);
    // Ends socat: SIGTERM, at most TimeoutMs, then SIGKILL; always reaped.
    void Stop(int TimeoutMs = 2000);
    bool Running() const { return FPid > 0; }
    pid_t Pid() const { return FPid; }

    // The links socat made in the temporary folder.
    std::string LinkA() const { return FDir.File("ptyA"); }
    std::string LinkB() const { return FDir.File("ptyB"); }
    // The device nodes the links point to (/dev/pts/N).
    const std::string& DeviceA() const { return FDeviceA; }
    const std::string& DeviceB() const { return FDeviceB; }

    // Opens end B raw and non-blocking for a peer; -1 on failure. The caller closes it.
    int OpenB() const;

private:
    TTempDir FDir;
    pid_t FPid = -1;
    std::string FDeviceA;
    std::string FDeviceB;
};

// A USB serial adapter that can be unplugged and plugged in again, for replug tests:
// a pseudo-terminal pair, end A reached through a symbolic link that stands for the
// adapter's stable name (as /dev/serial/by-id/... does). Unplug ends socat (the
// program's end hangs up) and removes the link; Plug makes a new pair, which the
// system may give other numbers, and points the link at its end A.
class TUnpluggableAdapter {
public:
    TUnpluggableAdapter() = default;
    TUnpluggableAdapter(const TUnpluggableAdapter&) = delete;
    TUnpluggableAdapter& operator=(const TUnpluggableAdapter&) = delete;

    // Returns an empty text, or what failed.
    std::string Plug();
    void Unplug();
    // The stable name (the link) the program opens.
    std::string StableName() const { return FDir.File("usb-Test_Adapter_A1-if00-port0"); }
    // The pair while plugged in; its end B is the device's side.
    TPtyPair& Pair() { return *FPair; }

private:
    TTempDir FDir;
    std::unique_ptr<TPtyPair> FPair;
};

// Peer helpers on a raw non-blocking descriptor; every wait is bounded.
// Reads up to Count bytes, waiting at most TimeoutMs for the first and up to
// GapMs between later ones. Returns what arrived.
TBytes PtyReadSome(int Fd, size_t Count, int TimeoutMs, int GapMs = 20);
// Writes all bytes within TimeoutMs. False on error or time-out.
bool PtyWriteAll(int Fd, const TBytes& Bytes, int TimeoutMs = 1000);
