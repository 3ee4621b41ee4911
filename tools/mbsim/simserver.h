// Serving one link: a TCP client connection or the serial line. libmodbus builds the answer
// to each request; the answer is captured, the configured faults are applied to the raw bytes
// and the result is written to the link.
#pragma once

#include "simreplay.h"
#include "simstate.h"

#include <modbus/modbus.h>

namespace mbsim {

struct TLinkOptions {
    bool Rtu = false;
    bool Verbose = false;
    int PaceBaud = 0; // RTU: answer at the pace of this baud rate, 0 = at once
    int PaceBits = 11;
    // Answers come from this capture instead of the memory (mbsim --replay).
    TReplay* Replay = nullptr;
};

enum TLinkEnd {
    leStopped,  // the stop descriptor became readable
    lePeerLeft, // the TCP client closed or broke its connection, or a fault dropped it
    leFailed    // the serial line hung up or failed for good
};

// Applies the libmodbus time limits the simulator needs to a fresh context.
void ConfigureContext(modbus_t* ctx);

// Serves the requests arriving on the socket or serial line of `ctx` until the peer leaves or
// `stopFd` becomes readable. Does not close the link.
TLinkEnd ServeLink(TSimState& state, modbus_t* ctx, const TLinkOptions& options, int stopFd);

} // namespace mbsim
