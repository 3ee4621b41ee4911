// Capture of a Modbus link: one line per exchange in a file, in JSON Lines, with the
// time the request went out, the link, the station, the request and every answer
// byte in hexadecimal, the answer's latency and what the exchange came to. The
// simulator can play a capture back as the device (mbsim --replay), so a problem met
// in the field can be reproduced at a desk. docs/capture-format.md describes the line.
//
// Threads: Write may be called from any thread (the scan threads of the drivers that
// share the capture); each line reaches the file with one write, so lines never
// interleave. A capture that cannot be written stops and keeps the reason.
#pragma once

#include "commtypes.h"
#include "crossfile.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// One exchange as the capture keeps it.
struct TCaptureRecord {
    static constexpr uint32_t kNoLatency = UINT32_MAX;
    // When the request went out.
    std::chrono::system_clock::time_point Time;
    // The link: the framing and where it goes ("TCP 127.0.0.1:502", "RTU /dev/ttyUSB0").
    std::string Port;
    uint8_t Station = 0;
    TBytes Request;
    // Every byte that came after the request went out, in arrival order: the answer,
    // and what came with or instead of it (frames of earlier transactions, the rest of
    // a line that was out of step).
    TBytes Answer;
    // Input that was already waiting when the request went out (dropped unread).
    TBytes Stale;
    // From the request having gone out to the start of its answer; kNoLatency when no
    // answer started in time.
    uint32_t LatencyUs = kNoLatency;
    // LinkOutcomeText: "ok", "timeout", "exception 2", "foreign", "broken", "lost".
    std::string Outcome;
};

// The record as one line of the capture file, "\n" included:
// {"time":"2024-05-02T14:03:21.250+02:00","port":"TCP 127.0.0.1:502","station":1,
//  "request":"0001000000060103000A0002","answer":"...","latency_ms":1.25,"outcome":"ok"}
// ("stale" follows "answer" only when input was waiting; latency_ms is null when no
// answer started in time.)
std::string CaptureLine(const TCaptureRecord& Record);
// Upper-case hexadecimal digits of Bytes, two per byte, nothing between them.
std::string HexBytes(const TBytes& Bytes);
// Local time with milliseconds and the offset from UTC: "2024-05-02T14:03:21.250+02:00".
std::string CaptureTimeText(std::chrono::system_clock::time_point Time);

// The name of a new capture file in Folder for the time Now:
// Folder/webhmi-capture-20240502-140321.jsonl
std::string CaptureFileName(const std::string& Folder, std::chrono::system_clock::time_point Now);

class TModbusCapture {
public:
    // Opens FileName for appending (made when missing). Raises Exception with the
    // system's reason when it cannot be opened.
    explicit TModbusCapture(const std::string& FileName);
    ~TModbusCapture();
    TModbusCapture(const TModbusCapture&) = delete;
    TModbusCapture& operator=(const TModbusCapture&) = delete;

    // Appends the record's line. A failing write stops the capture (GetError says why).
    void Write(const TCaptureRecord& Record);

    const std::string& GetFileName() const { return FFileName; }
    // Why the capture stopped by itself, empty while it runs.
    std::string GetError() const;
    // Lines written so far.
    uint64_t GetLines() const;

private:
    const std::string FFileName;
    mutable std::mutex FCS;
    TAppendFile FFile; // guarded by FCS
    std::string FError;
    uint64_t FLines = 0;
};
