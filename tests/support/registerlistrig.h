// TRegisterListRig: the page's register list as the program sets it up (its tags owned by
// Owner, station 1), with the Modbus TCP driver the program uses and no port open,
// for benchmarks and fuzz targets that drive the list alone. Header only: users link
// the program's library (webhmiapp_core). Main thread.
#pragma once

#include "modbustcp.h"
#include "registerlist.h"

struct TRegisterListRig {
    TComponent Owner{nullptr}; // owns the driver and the tags
    TModBusTCPDriver* Driver = new TModBusTCPDriver(&Owner);
    TRegisterList List;

    TRegisterListRig() {
        List.SetPLCStation(1);
        List.SetProtocolDriver(Driver);
    }
};
