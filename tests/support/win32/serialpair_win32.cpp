// The serial line pair under Wine: a socat pseudo-terminal pair of the host with both
// ends mapped to COM ports (comportpair.h), end A named \\.\COMn, the test's end B that
// port opened without overlapped I/O, its waits kept with the port's time limits.
#include "comportpair.h"
#include "serialpair.h"

#include <windows.h>

namespace {

HANDLE Port(intptr_t Handle) {
    return reinterpret_cast<HANDLE>(Handle);
}

// One read of at most Count bytes that ends as soon as any have arrived, or after
// WaitMs without any (the documented MAXDWORD form of the read limits).
DWORD ReadArrived(HANDLE Peer, uint8_t* Buffer, size_t Count, int WaitMs) {
    COMMTIMEOUTS limits{};
    limits.ReadIntervalTimeout = MAXDWORD;
    limits.ReadTotalTimeoutMultiplier = MAXDWORD;
    limits.ReadTotalTimeoutConstant = static_cast<DWORD>(WaitMs > 0 ? WaitMs : 1);
    DWORD done = 0;
    if (!SetCommTimeouts(Peer, &limits) ||
        !ReadFile(Peer, Buffer, static_cast<DWORD>(Count), &done, nullptr))
        return 0;
    return done;
}

} // namespace

struct TSerialPair::TEnds {
    TComPortPair Pair;
};

TBytes TSerialPeer::ReadSome(size_t Count, int TimeoutMs, int GapMs) {
    TBytes got;
    if (!Valid())
        return got;
    int waitMs = TimeoutMs;
    while (got.size() < Count) {
        uint8_t buffer[256];
        const DWORD n = ReadArrived(Port(FHandle), buffer,
                                    std::min(sizeof(buffer), Count - got.size()), waitMs);
        if (n == 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
        // After the first bytes, only a short gap is waited for.
        waitMs = GapMs;
    }
    return got;
}

bool TSerialPeer::WriteAll(const TBytes& Bytes, int TimeoutMs) {
    if (!Valid())
        return false;
    COMMTIMEOUTS limits{};
    limits.WriteTotalTimeoutConstant = static_cast<DWORD>(TimeoutMs > 0 ? TimeoutMs : 1);
    DWORD done = 0;
    return SetCommTimeouts(Port(FHandle), &limits) &&
           WriteFile(Port(FHandle), Bytes.data(), static_cast<DWORD>(Bytes.size()), &done,
                     nullptr) &&
           done == Bytes.size();
}

void TSerialPeer::Close() {
    if (Valid())
        CloseHandle(Port(FHandle));
    FHandle = -1;
}

TSerialPair::TSerialPair() : FEnds(std::make_unique<TEnds>()) {}

TSerialPair::~TSerialPair() = default;

std::string TSerialPair::Start(int TimeoutMs) {
    const std::string error = FEnds->Pair.Start(TimeoutMs);
    if (error.empty()) {
        FPortA = FEnds->Pair.PortA();
        FDeviceB = FEnds->Pair.DeviceB();
    }
    return error;
}

void TSerialPair::Stop() {
    FEnds->Pair.Stop();
    FPortA = FDeviceB = "";
}

TSerialPeer TSerialPair::OpenB() const {
    // INVALID_HANDLE_VALUE is -1, an invalid peer's value too.
    return TSerialPeer(reinterpret_cast<intptr_t>(FEnds->Pair.OpenB()));
}
