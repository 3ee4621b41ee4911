// The scan step's plan: every block of every station offered to a TReqPicker in one
// pass, the chosen block's read request, and, once the read is over, the attempt
// marked on that block. Blocks are planned by when the scanner last read them,
// whatever the outcome: a block whose reads fail takes its turn like the others (and,
// backed off, a longer one) instead of staying the most overdue for ever. The most
// overdue block that is due is read; with none due, ReadSomethingAlways reads ahead
// the one closest to being due, but never a failing one.
//
// Threads: the scan thread, inside the driver's scan step (write lock and read lock
// held); the blocks stay as they are from Pick to Done, since regrouping them needs
// the write lock.
#pragma once

#include "modbusstations.h"
#include "plcmemorymanager.h"
#include "protocoltypes.h"

#include <cstdint>

class TModbusScanStep {
public:
    explicit TModbusScanStep(TModbusStations& Stations) : FStations(Stations) {}

    // Picks the block to read now; false when the step reads nothing. Rec receives the
    // read request of the block.
    bool Pick(bool ReadSomethingAlways, TTagRec& Rec);
    // The read of the picked block ended with Result (ioNullDriver: the port was not
    // active, which says nothing about the block).
    void Done(TProtocolIOResult Result);

private:
    TModbusStations& FStations;
    // The picked block (null when it was not found) and its result stamp at the pick.
    TRegisterRange* FBlock = nullptr;
    uint64_t FStamp = 0;
};
