/*
 * Finds the Modbus exchanges behind a trend point. CaptureFilesIn lists a folder's capture files,
 * EntryWire turns a page entry into a station, a table and a register span, and RequestCovers
 * matches one hexadecimal request frame against that span. FindExchanges reads the files line by
 * line and keeps the covering exchanges inside a time window, latest first, and
 * CaptureExchangesJson writes them for the page. Capture lines are read by plain text search for
 * each quoted key, not by a JSON parser.
 */
#include "capturelookup.h"

#include "crossdatetime.h"
#include "modbuscapture.h"
#include "modbuscodes.h"
#include "pagebridge.h"
#include "pathtext.h"
#include "textutils.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The capture files' names (CaptureFileName of modbuscapture.h): this, the date and
// time the capture was begun, and the suffix.
constexpr const char* SCaptureFilePrefix = "webhmi-capture-";
constexpr const char* SCaptureFileSuffix = ".jsonl";

// The text of the string field Name of a capture line ("" when it has none); the
// capture's texts hold no escapes but those of odd port names, kept as they are.
std::string StringField(const std::string& Line, const char* Name) {
    const std::string key = std::string("\"") + Name + "\":\"";
    const size_t at = Line.find(key);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = at + key.size();
    size_t end = begin;
    // A backslash steps over the next character too, so an escaped quote does not end the field;
    // the min below keeps a trailing backslash from reaching past the line's end.
    while (end < Line.size() && Line[end] != '"')
        end += Line[end] == '\\' ? size_t{2} : size_t{1};
    return Line.substr(begin, std::min(end, Line.size()) - begin);
}

// The text of a number (or null) field Name.
std::string RawField(const std::string& Line, const char* Name) {
    const std::string key = std::string("\"") + Name + "\":";
    const size_t at = Line.find(key);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = at + key.size();
    // The value ends at the next comma or closing brace, or at the line's end when neither
    // follows; e.g. "latency_ms":12,... gives "12" and "latency_ms":null} gives "null".
    const size_t end = Line.find_first_of(",}", begin);
    return Line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The byte at Index of a hexadecimal text (read as the page's numbers are), -1 beyond it.
int ByteAt(const std::string& Hex, size_t Index) {
    int32_t value = 0;
    // Byte Index is made of hex digits 2*Index and 2*Index+1, e.g. Index 1 of "0103" reads "03" as
    // 3; a text too short or a pair that is not hex gives -1.
    if (2 * Index + 2 > Hex.size())
        return -1;
    std::string digits(1, '$');
    digits.append(Hex, 2 * Index, 2);
    return TryStrToInt32(digits, value) ? value : -1;
}

int WordAt(const std::string& Hex, size_t Index) {
    const int hi = ByteAt(Hex, Index), lo = ByteAt(Hex, Index + 1);
    // High byte first, e.g. bytes 0x00 and 0x0A give 10; a missing byte gives -1.
    return hi < 0 || lo < 0 ? -1 : hi * 256 + lo;
}

} // namespace

std::vector<std::string> CaptureFilesIn(const std::string& Folder) {
    std::vector<std::string> files;
    std::error_code error;
    // With the error_code overload a missing or unreadable folder gives an empty list instead of
    // an exception.
    for (const auto& item : fs::directory_iterator(PathOfText(Folder), error)) {
        const std::string name = TextOfPath(item.path().filename());
        if (name.rfind(SCaptureFilePrefix, 0) == 0 &&
            name.size() > std::strlen(SCaptureFileSuffix) &&
            name.compare(name.size() - std::strlen(SCaptureFileSuffix), std::string::npos,
                         SCaptureFileSuffix) == 0)
            files.push_back(TextOfPath(item.path()));
    }
    // Sorted by descending path text; in one folder with the shared prefix this orders the files
    // by the date-and-time part of their names.
    std::sort(files.rbegin(), files.rend());
    return files;
}

bool EntryWire(const std::string& Entry, int32_t CurrentStation, TEntryWire& Wire) {
    const TEntryParse parsed = ParseRegisterEntry(Entry);
    if (!parsed.Ok)
        return false;
    const TRegisterEntry& entry = parsed.Entry;
    Wire.Station = entry.Station == kCurrentStation ? CurrentStation : entry.Station;
    Wire.Table = entry.Table;
    Wire.First = entry.Address;
    // A bit entry covers one bit; a register entry covers its whole width, e.g. address 30 with
    // width 2 covers 30 and 31.
    Wire.Count = entry.BitTable() ? 1 : entry.Width();
    return true;
}

namespace {

// The table a request's function reads or writes, and where in its PDU (after the
// function code) the first address and the count are; a single write takes one.
struct TRequestShape {
    TEntryTable Table;
    bool Single;
};

bool ShapeOf(int Function, TRequestShape& Shape) {
    switch (Function) {
    case mfReadCoils:
    case mfWriteMultipleCoils:
        Shape = {TEntryTable::Coil, false};
        return true;
    case mfWriteSingleCoil:
        Shape = {TEntryTable::Coil, true};
        return true;
    case mfReadDiscreteInputs:
        Shape = {TEntryTable::Discrete, false};
        return true;
    case mfReadHoldingRegisters:
    case mfWriteMultipleRegisters:
        Shape = {TEntryTable::Holding, false};
        return true;
    case mfWriteSingleRegister:
        Shape = {TEntryTable::Holding, true};
        return true;
    case mfReadInputRegisters:
        Shape = {TEntryTable::Input, false};
        return true;
    default:
        return false;
    }
}

} // namespace

bool RequestCovers(const std::string& Port, const std::string& RequestHex, const TEntryWire& Wire) {
    // Modbus TCP: the unit after the 6 bytes of the MBAP header; RTU: the first byte.
    const size_t unit = Port.rfind("TCP", 0) == 0 || Port.rfind("TLS", 0) == 0 ? 6 : 0;
    TRequestShape shape{};
    if (ByteAt(RequestHex, unit) != Wire.Station || !ShapeOf(ByteAt(RequestHex, unit + 1), shape) ||
        shape.Table != Wire.Table)
        return false;
    const int64_t start = WordAt(RequestHex, unit + 2);
    // A single write (functions 5 and 6) carries a value after its address, not a count, so it is
    // taken as one.
    const int64_t count = shape.Single ? 1 : WordAt(RequestHex, unit + 4);
    // The ranges [start, start+count) and [First, First+Count) must overlap; e.g. with First 10
    // and Count 2, a read of 8 at 5 covers it (5 < 12 and 10 < 13), a read of 4 at 5 does not.
    // int64 keeps the sums from wrapping.
    return start >= 0 && count > 0 && start < int64_t{Wire.First} + Wire.Count &&
           int64_t{Wire.First} < start + count;
}

std::vector<TCaptureExchange> FindExchanges(const std::vector<std::string>& Files,
                                            const TEntryWire& Wire, int64_t FromMs, int64_t ToMs,
                                            size_t Count) {
    std::vector<TCaptureExchange> found;
    for (const std::string& file : Files) {
        std::ifstream in(PathOfText(file));
        std::vector<TCaptureExchange> inFile;
        bool before = false; // the file began before FromMs
        std::string line;
        while (std::getline(in, line)) {
            TCaptureExchange e;
            e.Time = StringField(line, "time");
            if (!ParseIsoTime(e.Time.data(), e.Time.size(), e.TimeMs))
                continue;
            // Once a line is at or before FromMs, the older files are not searched after this one.
            before = before || e.TimeMs <= FromMs;
            // The file's lines are taken to be in time order: after the first one later than ToMs
            // the rest of the file is skipped.
            if (e.TimeMs > ToMs)
                break;
            e.Port = StringField(line, "port");
            e.Request = StringField(line, "request");
            if (e.TimeMs < FromMs || !RequestCovers(e.Port, e.Request, Wire))
                continue;
            e.Answer = StringField(line, "answer");
            e.Latency = RawField(line, "latency_ms");
            e.Outcome = StringField(line, "outcome");
            inFile.push_back(std::move(e));
        }
        // Reversed so each file adds its latest exchanges first, as the files are read newest
        // first.
        found.insert(found.end(), inFile.rbegin(), inFile.rend());
        // Each file is still read whole, so the last file may add more than Count; the cut comes
        // below.
        if (found.size() >= Count || before)
            break;
    }
    // The stable sort orders exchanges from all files by time, keeping the read order for equal
    // times, before only the Count latest stay.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.TimeMs > b.TimeMs; });
    if (found.size() > Count)
        found.resize(Count);
    return found;
}

std::string CaptureExchangesJson(const std::vector<TCaptureExchange>& Exchanges) {
    std::string out = "[";
    for (const TCaptureExchange& e : Exchanges) {
        if (out.size() > 1)
            out += ',';
        // Latency is copied as the raw number text, or null when the line had none; every other
        // field is quoted as a script string.
        out += "{\"time\":" + QuoteScriptString(e.Time) + ",\"port\":" + QuoteScriptString(e.Port) +
               ",\"request\":" + QuoteScriptString(e.Request) +
               ",\"answer\":" + QuoteScriptString(e.Answer) +
               ",\"latency_ms\":" + (e.Latency.empty() ? std::string("null") : e.Latency) +
               ",\"outcome\":" + QuoteScriptString(e.Outcome) + "}";
    }
    return out + "]";
}
