// Replay of a capture (webhmi's MODBUS_CAPTURE file, docs/capture-format.md): the
// simulator plays the captured device. A request is answered as the device answered
// the same request then (on Modbus TCP the transaction identifier differs from run to
// run and is left out of the match): the same bytes after the same latency, nothing
// where the device did not answer, the connection closed where it was lost.
// Transaction identifiers in the recorded answers are given the live request's.
//
// Which line answers: the program at the desk does not send its requests at exactly
// the moments it did in the field, so each kind of request is matched in order on its
// own, and the writes divide the capture: a read is answered by the next line of the
// same read since the last write, and once those are used up by the last of them
// again (the device did not change meanwhile); a write moves on to the line of that
// write, so the reads after it show what the device showed after it. A read the
// capture holds nowhere since the last write takes the nearest earlier line of it,
// else the next later one; a request the capture does not hold gets no answer.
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
    // "replayed X of Y" (lines used), and ", finished" once no line of the current
    // part and after it is left (lines of earlier parts that were never asked for stay
    // unused).
    std::string Progress() const;
    size_t Size() const { return lines_.size(); }

private:
    // What identifies a request (Modbus TCP: all but the transaction identifier).
    std::string KeyOf(const uint8_t* request, size_t length) const;
    bool IsWrite(const std::string& key) const;
    // The line answering a read of Key in the current part, -1 for none.
    long ReadLine(const std::string& key);
    // Uses line Index: its step, transaction identifiers made live.
    TReplayStep Use(size_t index, const uint8_t* request, size_t length);
    // Makes part `part` (after write line bounds_[part - 1]) the current one.
    void EnterPart(size_t part);
    // Gives each Modbus TCP frame of Answer the live transaction identifier of the
    // recorded one, where it is known.
    void MakeTransactionsLive(std::vector<uint8_t>& answer) const;

    const std::vector<TCaptureLine> lines_;
    const bool rtu_;
    std::vector<std::string> keys_;
    // The write lines, in order, then lines_.size(): part p lies between bound p - 1
    // and bound p.
    std::vector<size_t> bounds_;
    mutable std::mutex mutex_;
    size_t part_ = 0;
    // Next line to look at per read, in the current part.
    std::unordered_map<std::string, size_t> next_;
    std::vector<bool> used_;
    size_t replayed_ = 0;   // lines used at least once
    size_t unusedHere_ = 0; // lines of the current part not used yet, and later lines
    // Recorded transaction identifier -> the live one of the request that matched.
    std::unordered_map<uint16_t, uint16_t> transactions_;
};

} // namespace mbsim
