// The way from a point of the trend to the wire: the exchanges of a capture file
// (docs/capture-format.md) that read or wrote a register, at or before the moment a
// value or state was seen, latest first. An entry is any entry of the page's list, a
// plain holding register ("10") of the list's station or a typed one ("2/ir30:f32",
// "co5"); the requests that cover it are the reads and writes of its table (holding
// registers: 3, 6, 16; input registers: 4; coils: 1, 5, 15; discrete inputs: 2) at its
// station that take any of the registers (or bits) its value takes.
//
// Threads: plain functions; any thread.
#pragma once

#include "registerentry.h"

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
// Where on the wire an entry's value comes from: its station, its table, and the
// registers (or bits) from First on that the value takes.
struct TEntryWire {
    int32_t Station = 0;
    TEntryTable Table = TEntryTable::Holding;
    uint32_t First = 0;
    uint32_t Count = 1;
};
// The wire of an entry of the page's list; an entry naming no station is of
// CurrentStation. False for a text that is no entry.
bool EntryWire(const std::string& Entry, int32_t CurrentStation, TEntryWire& Wire);
// Whether the request (the whole frame, hexadecimal, on a port "TCP ..." or "RTU ...")
// is for Wire's station and reads or writes any of its registers in its table.
bool RequestCovers(const std::string& Port, const std::string& RequestHex, const TEntryWire& Wire);
// The exchanges of the capture files (newest first) that cover Wire, from FromMs up to
// ToMs, the latest first, at most Count.
std::vector<TCaptureExchange> FindExchanges(const std::vector<std::string>& Files,
                                            const TEntryWire& Wire, int64_t FromMs, int64_t ToMs,
                                            size_t Count);
// As the trend page reads them: [{"time":..,"port":..,"request":..,"answer":..,
// "latency_ms":..,"outcome":..}, ...].
std::string CaptureExchangesJson(const std::vector<TCaptureExchange>& Exchanges);
