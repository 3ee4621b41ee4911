// Replay of a capture (webhmi's MODBUS_CAPTURE file, docs/capture-format.md): the
// simulator plays the captured device. Each request is matched with the next line
// of the capture, in order, that holds the same request bytes (on Modbus TCP the
// transaction identifier differs from run to run and is left out of the match), and
// is answered as the device answered then: the same bytes after the same latency,
// nothing where the device did not answer, the connection closed where it was lost.
// Transaction identifiers in the recorded answers are given the live request's.
//
// Threads: one TReplay serves every link of the simulator (a TCP client that
// reconnects goes on where it left off); Take and Progress lock it.
#pragma once

#include "simstate.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mbsim {

// One line of a capture, as the replay uses it.
struct TCaptureLine {
    int LineNumber = 0;
    int64_t TimeMs = 0; // when the request went out, ms since the epoch
    std::string Port;
    std::vector<uint8_t> Request;
    std::vector<uint8_t> Answer;
    std::vector<uint8_t> Stale;
    int64_t LatencyUs = -1; // -1: no answer started in time
    std::string Outcome;
};

// The lines of a capture file for one framing (the port starts with "TCP" or "RTU").
// Throws TSimError naming the line that cannot be read.
std::vector<TCaptureLine> LoadCapture(const std::string& fileName, bool rtu);
// One capture line read; throws TSimError with what is wrong.
TCaptureLine ParseCaptureLine(const std::string& text);
// "2024-05-02T14:03:21.250+02:00" as ms since the epoch; throws TSimError.
int64_t ParseCaptureTime(const std::string& text);

// What to do with one request.
struct TReplayStep {
    bool Found = false;          // the capture holds the request
    size_t Line = 0;             // its line number
    std::vector<uint8_t> Answer; // to send, transaction identifiers made live
    int64_t LatencyUs = -1;      // wait before sending; -1: send at once (no answer
                                 // started in time: what came, came early)
    bool Close = false;          // the link was lost: close the connection afterwards
    bool Last = false;           // no line of the capture is left after this one
    // Input that was waiting before the next request was sent: sent StaleAfterMs after
    // this request came, unless the next request comes first.
    std::vector<uint8_t> StaleNext;
    int64_t StaleAfterMs = 0;
};

class TReplay {
public:
    TReplay(std::vector<TCaptureLine> lines, bool rtu);

    // The step for a request (the whole frame as received).
    TReplayStep Take(const uint8_t* request, size_t length);
    // "replayed X of Y"
    std::string Progress() const;
    size_t Size() const { return lines_.size(); }

private:
    // The request bytes that must match (Modbus TCP: without the transaction id).
    bool Matches(const TCaptureLine& line, const uint8_t* request, size_t length) const;
    // Gives each Modbus TCP frame of the answer the live transaction identifier of the
    // recorded one, where it is known.
    void MakeTransactionsLive(std::vector<uint8_t>& answer) const;

    const std::vector<TCaptureLine> lines_;
    const bool rtu_;
    mutable std::mutex mutex_;
    size_t next_ = 0;     // the first line not yet used
    size_t replayed_ = 0; // lines used
    // Recorded transaction identifier -> the live one of the request that matched.
    std::unordered_map<uint16_t, uint16_t> transactions_;
};

} // namespace mbsim
