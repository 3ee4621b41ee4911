// The serial line pair on Linux: a pseudo-terminal pair of socat (ptypair.h), end A
// named by its device node, the test's end B a raw non-blocking descriptor.
#include "ptypair.h"
#include "serialpair.h"

#include <unistd.h>

struct TSerialPair::TEnds {
    TPtyPair Pair;
};

TBytes TSerialPeer::ReadSome(size_t Count, int TimeoutMs, int GapMs) {
    return Valid() ? PtyReadSome(static_cast<int>(FHandle), Count, TimeoutMs, GapMs) : TBytes();
}

bool TSerialPeer::WriteAll(const TBytes& Bytes, int TimeoutMs) {
    return Valid() && PtyWriteAll(static_cast<int>(FHandle), Bytes, TimeoutMs);
}

void TSerialPeer::Close() {
    if (Valid())
        ::close(static_cast<int>(FHandle));
    FHandle = -1;
}

TSerialPair::TSerialPair() : FEnds(std::make_unique<TEnds>()) {}

TSerialPair::~TSerialPair() = default;

std::string TSerialPair::Start(int TimeoutMs) {
    std::string error = FEnds->Pair.Start(TimeoutMs);
    FPortA = FEnds->Pair.DeviceA();
    FDeviceB = FEnds->Pair.DeviceB();
    return error;
}

void TSerialPair::Stop() {
    FEnds->Pair.Stop();
    FPortA.clear();
    FDeviceB.clear();
}

TSerialPeer TSerialPair::OpenB() const {
    return TSerialPeer(FEnds->Pair.OpenB());
}
