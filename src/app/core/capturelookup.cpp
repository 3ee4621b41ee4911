#include "capturelookup.h"

#include "crossdatetime.h"
#include "modbuscapture.h"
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
    const size_t end = Line.find_first_of(",}", begin);
    return Line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The byte at Index of a hexadecimal text (read as the page's numbers are), -1 beyond it.
int ByteAt(const std::string& Hex, size_t Index) {
    int32_t value = 0;
    if (2 * Index + 2 > Hex.size())
        return -1;
    std::string digits(1, '$');
    digits.append(Hex, 2 * Index, 2);
    return TryStrToInt32(digits, value) ? value : -1;
}

int WordAt(const std::string& Hex, size_t Index) {
    const int hi = ByteAt(Hex, Index), lo = ByteAt(Hex, Index + 1);
    return hi < 0 || lo < 0 ? -1 : hi * 256 + lo;
}

} // namespace

std::vector<std::string> CaptureFilesIn(const std::string& Folder) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(PathOfText(Folder), error)) {
        const std::string name = TextOfPath(item.path().filename());
        if (name.rfind(SCaptureFilePrefix, 0) == 0 &&
            name.size() > std::strlen(SCaptureFileSuffix) &&
            name.compare(name.size() - std::strlen(SCaptureFileSuffix), std::string::npos,
                         SCaptureFileSuffix) == 0)
            files.push_back(TextOfPath(item.path()));
    }
    std::sort(files.rbegin(), files.rend());
    return files;
}

bool EntryRegister(const std::string& Entry, uint16_t& Address) {
    int32_t address = 0;
    if (Entry.empty() || Entry.find_first_not_of("0123456789") != std::string::npos ||
        !TryStrToInt32(Entry, address) || address < 0 || address > 65535)
        return false;
    Address = static_cast<uint16_t>(address);
    return true;
}

bool RequestCovers(const std::string& Port, const std::string& RequestHex, int32_t Station,
                   uint16_t Address) {
    // Modbus TCP: the unit after the 6 bytes of the MBAP header; RTU: the first byte.
    const size_t unit = Port.rfind("TCP", 0) == 0 ? 6 : 0;
    if (ByteAt(RequestHex, unit) != Station)
        return false;
    const int function = ByteAt(RequestHex, unit + 1);
    const int start = WordAt(RequestHex, unit + 2);
    int count = 0;
    if (function == 3 || function == 16)
        count = WordAt(RequestHex, unit + 4);
    else if (function == 6)
        count = 1;
    return start >= 0 && count > 0 && Address >= start && Address < start + count;
}

std::vector<TCaptureExchange> FindExchanges(const std::vector<std::string>& Files, int32_t Station,
                                            uint16_t Address, int64_t FromMs, int64_t ToMs,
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
            before = before || e.TimeMs <= FromMs;
            if (e.TimeMs > ToMs)
                break;
            e.Port = StringField(line, "port");
            e.Request = StringField(line, "request");
            if (e.TimeMs < FromMs || !RequestCovers(e.Port, e.Request, Station, Address))
                continue;
            e.Answer = StringField(line, "answer");
            e.Latency = RawField(line, "latency_ms");
            e.Outcome = StringField(line, "outcome");
            inFile.push_back(std::move(e));
        }
        found.insert(found.end(), inFile.rbegin(), inFile.rend());
        if (found.size() >= Count || before)
            break;
    }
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
        out += "{\"time\":" + QuoteScriptString(e.Time) + ",\"port\":" + QuoteScriptString(e.Port) +
               ",\"request\":" + QuoteScriptString(e.Request) +
               ",\"answer\":" + QuoteScriptString(e.Answer) +
               ",\"latency_ms\":" + (e.Latency.empty() ? std::string("null") : e.Latency) +
               ",\"outcome\":" + QuoteScriptString(e.Outcome) + "}";
    }
    return out + "]";
}
