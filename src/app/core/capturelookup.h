// The way from a point of the trend to the wire: the exchanges of a capture file
// (docs/capture-format.md) that read or wrote a register, at or before the moment a
// value or state was seen, latest first. An entry is a plain holding register ("10")
// of the list's station; the requests that cover it are reads of holding registers
// (function 3) and writes (functions 6 and 16).
//
// Threads: plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One exchange as the capture wrote it.
struct TCaptureExchange {
    int64_t TimeMs = 0;
    std::string Time, Port, Request, Answer, Latency, Outcome;
};

// The capture files of Folder, newest first.
std::vector<std::string> CaptureFilesIn(const std::string& Folder);
// The register of an entry: true with its address for a plain register entry.
bool EntryRegister(const std::string& Entry, uint16_t& Address);
// Whether the request (the whole frame, hexadecimal, on a port "TCP ..." or "RTU ...")
// is for Station and reads or writes holding register Address.
bool RequestCovers(const std::string& Port, const std::string& RequestHex, int32_t Station,
                   uint16_t Address);
// The exchanges of the capture files (newest first) that cover Address of Station, from
// FromMs up to ToMs, the latest first, at most Count.
std::vector<TCaptureExchange> FindExchanges(const std::vector<std::string>& Files, int32_t Station,
                                            uint16_t Address, int64_t FromMs, int64_t ToMs,
                                            size_t Count);
// As the trend page reads them: [{"time":..,"port":..,"request":..,"answer":..,
// "latency_ms":..,"outcome":..}, ...].
std::string CaptureExchangesJson(const std::vector<TCaptureExchange>& Exchanges);
