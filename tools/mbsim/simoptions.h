// Command line of mbsim.
#pragma once

#include "simstate.h"
#include "simtls.h"

#include <string>
#include <utility>
#include <vector>

namespace mbsim {

struct TSimOptions {
    bool Rtu = false;
    // RTU frames (station, data unit, CRC) over the TCP connections, as a serial
    // gateway passes them through (--rtu-over-tcp).
    bool RtuOverTcp = false;
    std::string Host = "127.0.0.1"; // TCP
    int Port = 502;
    std::string Device; // RTU
    int Baud = 19200;
    char Parity = 'E';
    int DataBits = 8;
    int StopBits = 1;
    std::vector<int> Units;
    int Size = 10000;
    std::vector<TValueBlock> Values;
    std::vector<TLiveRange> Live;
    int LivePeriodMs = 500;
    int ControlPort = -1;                                    // -1: no control channel
    std::vector<std::pair<std::string, std::string>> Faults; // name, value
    std::string Replay;                                      // a capture to play back
    int PaceBaud = 0;                                        // 0: answer at once
    int PaceBits = 11;
    bool Verbose = false;
    bool Help = false;
    // Modbus/TCP Security (--tls with --tls-cert, --tls-key, --tls-ca).
    bool Tls = false;
    TTlsOptions TlsFiles;
};

// Whether the links carry RTU frames: the serial line, or RTU over TCP.
inline bool RtuFraming(const TSimOptions& Options) {
    return Options.Rtu || Options.RtuOverTcp;
}

// Reads the command line; throws TSimError with a clear text on a wrong option.
TSimOptions ParseOptions(int argc, char** argv);

// The usage text for --help.
const char* UsageText();

} // namespace mbsim
