/*
 * Loads a webhmi capture and answers live requests from it. LoadCapture reads the file line by
 * line and drops lines of the other framing. ParseCaptureLine turns each flat JSON object into a
 * TCaptureLine through TLineReader, Field, HexToBytes and ParseCaptureTime. TReplay keys every
 * line by its request bytes and splits the lines into parts at the writes. Under the mutex, Take
 * sends a read through ReadLine within the current part and a write forward to its part bound, and
 * Use turns the chosen line into a TReplayStep. Use also maps recorded transaction identifiers to
 * live ones, so answers and stale input carry the live identifiers.
 */
#include "simreplay.h"

#include "civildays.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

namespace mbsim {

namespace {

// A value of a capture line: a string, a number or null.
struct TJsonValue {
    // Only the member that matches Kind holds a value: Text for strings, Number for numbers,
    // neither for null.
    enum TKind { jString, jNumber, jNull } Kind = jNull;
    std::string Text;
    double Number = 0;
};

// Reads the flat JSON object of a capture line: string, number and null values.
class TLineReader {
public:
    // Holds a reference to text, so the string must outlive the reader; ParseCaptureLine uses it
    // within one expression.
    explicit TLineReader(const std::string& text) : text_(text) {}

    // A repeated key keeps its last value, and "{}" gives an empty map. Anything but blanks after
    // the closing brace throws. Nested objects, arrays and booleans are not values here and throw
    // "no value".
    std::map<std::string, TJsonValue> Object() {
        std::map<std::string, TJsonValue> fields;
        Expect('{');
        if (Peek() == '}') {
            ++at_;
        } else {
            do {
                const std::string key = String();
                Expect(':');
                fields[key] = Value();
            } while (Take(','));
            Expect('}');
        }
        SkipBlanks();
        if (at_ != text_.size()) {
            throw TSimError("text after the object");
        }
        return fields;
    }

private:
    // Newlines are not skipped because getline has already removed them; '\r' is skipped for files
    // with CRLF line ends.
    void SkipBlanks() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    // Returns '\0' at the end of the text, so Expect then fails with a column one past the last
    // character.
    char Peek() {
        SkipBlanks();
        return at_ < text_.size() ? text_[at_] : '\0';
    }
    bool Take(char c) {
        if (Peek() != c) {
            return false;
        }
        ++at_;
        return true;
    }
    void Expect(char c) {
        if (!Take(c)) {
            throw TSimError(std::string("expected '") + c + "' at column " +
                            std::to_string(at_ + 1));
        }
    }
    // A backslash at the very end stops the loop, and the closing Expect then throws.
    std::string String() {
        Expect('"');
        std::string out;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (c == '\\') {
                if (at_ >= text_.size()) {
                    break;
                }
                const char e = text_[at_++];
                switch (e) {
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'u': {
                    if (at_ + 4 > text_.size()) {
                        throw TSimError("short \\u escape");
                    }
                    const unsigned code =
                        unsigned(std::strtoul(text_.substr(at_, 4).c_str(), nullptr, 16));
                    at_ += 4;
                    // Names in a capture are ASCII apart from what was escaped here.
                    c = char(code < 0x80 ? code : '?');
                    break;
                }
                default:
                    c = e; // \" \\ \/
                }
            }
            out += c;
        }
        Expect('"');
        return out;
    }
    TJsonValue Value() {
        TJsonValue value;
        const char c = Peek();
        if (c == '"') {
            value.Kind = TJsonValue::jString;
            value.Text = String();
        } else if (text_.compare(at_, 4, "null") == 0) {
            at_ += 4;
        } else {
            // strtod reads the number in place, and end shows how far it went; nothing consumed
            // means there is no value.
            const char* start = text_.c_str() + at_;
            char* end = nullptr;
            value.Number = std::strtod(start, &end);
            if (end == start) {
                throw TSimError("no value at column " + std::to_string(at_ + 1));
            }
            value.Kind = TJsonValue::jNumber;
            at_ += size_t(end - start);
        }
        return value;
    }

    const std::string& text_;
    size_t at_ = 0;
};

// Turns each pair of hexadecimal digits into one byte, "0103" giving {0x01, 0x03}. An empty string
// gives no bytes, which is how an absent "stale" becomes an empty vector.
std::vector<uint8_t> HexToBytes(const std::string& hex, const char* field) {
    if (hex.size() % 2 != 0) {
        throw TSimError(std::string(field) + ": an odd number of hexadecimal digits");
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        char* end = nullptr;
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) {
            throw TSimError(std::string(field) + ": not hexadecimal: '" + pair + "'");
        }
        bytes.push_back(uint8_t(value));
    }
    return bytes;
}

// A missing nullable field returns a static null value with empty Text. A present field of another
// kind throws, unless it is null and nullable allows that. The returned reference stays valid
// while fields does.
const TJsonValue& Field(const std::map<std::string, TJsonValue>& fields, const char* name,
                        TJsonValue::TKind kind, bool nullable = false) {
    static const TJsonValue none;
    const auto it = fields.find(name);
    if (it == fields.end()) {
        if (nullable) {
            return none;
        }
        throw TSimError(std::string("no \"") + name + "\"");
    }
    if (it->second.Kind != kind && !(nullable && it->second.Kind == TJsonValue::jNull)) {
        throw TSimError(std::string("\"") + name + "\" has the wrong kind of value");
    }
    return it->second;
}

// When input that waited before the request of Next is sent, in ms after the request
// of Line. After an answer: halfway between the answer and the next request. Without
// one it came after the program had given up on Line (an answer sent while the
// program still waited would be taken as Line's own): shortly before the next
// request, which follows the end of the time limit and the program's pause.
int64_t StaleAfterMs(const TCaptureLine& line, const TCaptureLine& next) {
    // Worked numbers: a 40 ms answer and a next request 1000 ms later give (40 + 1000) / 2 = 520.
    // With no answer and a 1000 ms gap the result is 1000 - 250 = 750, and a 400 ms gap gives 400
    // - 100 = 300. Taking the larger of the gap and the answer time keeps the result from falling
    // before the answer.
    const int64_t answered = std::max<int64_t>(line.LatencyUs, 0) / 1000;
    const int64_t gap = std::max<int64_t>(next.TimeMs - line.TimeMs, answered);
    if (line.LatencyUs >= 0) {
        return (answered + gap) / 2;
    }
    constexpr int64_t kBeforeNextMs = 250;
    return gap - std::min(gap / 4, kBeforeNextMs);
}

// The big-endian 16-bit value of the bytes at at and at + 1, as Modbus sends it.
uint16_t Word(const std::vector<uint8_t>& bytes, size_t at) {
    return uint16_t(bytes[at] << 8 | bytes[at + 1]);
}

} // namespace

// Reads "YYYY-MM-DDTHH:MM:SS", where %n records how many characters that part took, then an
// optional fraction and offset. The offset is subtracted, so "14:03:21+02:00" counts as 12:03:21
// at offset zero. Without a '+' or '-' after the seconds, the offset is zero.
int64_t ParseCaptureTime(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &consumed) != 6 ||
        month < 1 || month > 12 || day < 1 || day > 31) {
        throw TSimError("not a capture time: '" + text + "'");
    }
    size_t at = size_t(consumed);
    int64_t ms = 0;
    if (at < text.size() && text[at] == '.') {
        // Fraction digits weigh 100, 10 and 1 ms, so ".25" gives 250 ms; digits past the third add
        // nothing because the scale has reached 0.
        int64_t scale = 100;
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
            ms += (text[at] - '0') * scale;
            scale /= 10;
        }
    }
    int64_t offsetMin = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2) {
            throw TSimError("not a capture time: '" + text + "'");
        }
        offsetMin = (text[at] == '-' ? -1 : 1) * (int64_t{oh} * 60 + om);
    }
    const int64_t days = DaysFromCivil(year, unsigned(month), unsigned(day));
    const int64_t seconds =
        days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offsetMin * 60;
    return seconds * 1000 + ms;
}

// time, port, request, answer and outcome are required; stale and latency_ms may be absent or
// null.
TCaptureLine ParseCaptureLine(const std::string& text) {
    const auto fields = TLineReader(text).Object();
    TCaptureLine line;
    line.TimeMs = ParseCaptureTime(Field(fields, "time", TJsonValue::jString).Text);
    line.Port = Field(fields, "port", TJsonValue::jString).Text;
    line.Request = HexToBytes(Field(fields, "request", TJsonValue::jString).Text, "request");
    line.Answer = HexToBytes(Field(fields, "answer", TJsonValue::jString).Text, "answer");
    const TJsonValue& stale = Field(fields, "stale", TJsonValue::jString, true);
    line.Stale = HexToBytes(stale.Text, "stale");
    const TJsonValue& latency = Field(fields, "latency_ms", TJsonValue::jNumber, true);
    if (latency.Kind == TJsonValue::jNumber) {
        // Latency is recorded in ms and kept in µs, rounded, with negatives clamped to 0. An
        // absent or null value leaves -1, meaning no answer started in time.
        line.LatencyUs = std::max<int64_t>(0, std::llround(latency.Number * 1000));
    }
    line.Outcome = Field(fields, "outcome", TJsonValue::jString).Text;
    // An empty request is refused, since the request bytes are what a live request is matched
    // against.
    if (line.Request.empty()) {
        throw TSimError("an empty request");
    }
    return line;
}

std::vector<TCaptureLine> LoadCapture(const std::string& fileName, bool rtu) {
    std::ifstream in(fileName);
    if (!in) {
        throw TSimError("cannot read the capture " + fileName);
    }
    const std::string framing = rtu ? "RTU" : "TCP";
    std::vector<TCaptureLine> lines;
    std::string text;
    // Blank lines are skipped but still counted, so error messages and LineNumber use the file's
    // own line numbers.
    for (int number = 1; std::getline(in, text); ++number) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        TCaptureLine line;
        try {
            line = ParseCaptureLine(text);
        } catch (const TSimError& error) {
            throw TSimError(fileName + " line " + std::to_string(number) + ": " + error.what());
        }
        line.LineNumber = number;
        // Only the exchanges of this framing: a capture may hold both devices.
        if (line.Port.rfind(framing, 0) == 0) {
            lines.push_back(std::move(line));
        }
    }
    if (lines.empty()) {
        throw TSimError(fileName + " holds no " + framing + " exchanges");
    }
    return lines;
}

TReplay::TReplay(std::vector<TCaptureLine> lines, bool rtu)
    : lines_(std::move(lines)), rtu_(rtu), used_(lines_.size(), false) {
    for (size_t i = 0; i < lines_.size(); ++i) {
        keys_.push_back(KeyOf(lines_[i].Request.data(), lines_[i].Request.size()));
        if (IsWrite(keys_.back())) {
            bounds_.push_back(i);
        }
    }
    bounds_.push_back(lines_.size());
    unusedHere_ = lines_.size();
}

std::string TReplay::KeyOf(const uint8_t* request, size_t length) const {
    // On TCP the first two bytes, the transaction identifier, are left out, and min guards a frame
    // shorter than two bytes. RTU keys keep the whole frame, CRC included.
    const size_t from = rtu_ ? 0 : std::min<size_t>(2, length);
    return std::string(reinterpret_cast<const char*>(request) + from, length - from);
}

bool TReplay::IsWrite(const std::string& key) const {
    // The function code: after the station (RTU), after the rest of the header (TCP).
    const size_t at = rtu_ ? 1 : 5;
    if (key.size() <= at) {
        return false;
    }
    const uint8_t function = uint8_t(key[at]);
    return function == 5 || function == 6 || function == 15 || function == 16;
}

void TReplay::EnterPart(size_t part) {
    part_ = part;
    next_.clear();
    unusedHere_ = 0;
    // The part starts after its write line. Clearing next_ makes every read start again at the
    // part's first line. unusedHere_ counts the unused lines from there to the end of the capture,
    // later parts included.
    const size_t first = part == 0 ? 0 : bounds_[part - 1] + 1;
    for (size_t i = first; i < lines_.size(); ++i) {
        if (!used_[i]) {
            ++unusedHere_;
        }
    }
}

long TReplay::ReadLine(const std::string& key) {
    const size_t first = part_ == 0 ? 0 : bounds_[part_ - 1] + 1;
    const size_t end = bounds_[part_];
    // The next one of this part, else the last one of it again.
    const auto it = next_.find(key);
    const size_t from = it == next_.end() ? first : it->second;
    long last = -1;
    for (size_t i = first; i < end; ++i) {
        if (keys_[i] != key) {
            continue;
        }
        if (i >= from) {
            next_[key] = i + 1;
            return long(i);
        }
        last = long(i);
    }
    if (last >= 0) {
        return last;
    }
    // Not read in this part: the nearest earlier line, else the next later one.
    for (size_t i = first; i-- > 0;) {
        if (keys_[i] == key) {
            return long(i);
        }
    }
    for (size_t i = end; i < lines_.size(); ++i) {
        if (keys_[i] == key) {
            return long(i);
        }
    }
    return -1;
}

TReplayStep TReplay::Use(size_t index, const uint8_t* request, size_t length) {
    const TCaptureLine& line = lines_[index];
    TReplayStep step;
    step.Found = true;
    step.Line = size_t(line.LineNumber);
    step.LatencyUs = line.LatencyUs;
    step.Close = line.Outcome == "lost";
    // Maps the recorded line's transaction identifier to the live request's, so this answer and
    // later stale input that carry the recorded identifier get the live one.
    if (!rtu_ && length >= 2) {
        transactions_[Word(line.Request, 0)] = uint16_t(request[0] << 8 | request[1]);
    }
    step.Answer = line.Answer;
    if (!rtu_) {
        MakeTransactionsLive(step.Answer);
    }
    // Only the first use of a line counts toward replayed_ and unusedHere_. Lines before the
    // current part are not in unusedHere_, so using one leaves that count as it is.
    const bool first = !used_[index];
    if (first) {
        used_[index] = true;
        ++replayed_;
        const size_t partStart = part_ == 0 ? 0 : bounds_[part_ - 1] + 1;
        if (index >= partStart && unusedHere_ > 0) {
            --unusedHere_;
        }
    }
    // Last is set only on the use that brings unusedHere_ to zero, so it is reported at most once
    // per part entered.
    step.Last = first && unusedHere_ == 0;
    const size_t after = index + 1;
    // The next line's stale input is offered only on this line's first use and only while that
    // next line is unused, so it goes out at most once.
    if (first && after < lines_.size() && !lines_[after].Stale.empty() && !used_[after]) {
        step.StaleNext = lines_[after].Stale;
        if (!rtu_) {
            MakeTransactionsLive(step.StaleNext);
        }
        step.StaleAfterMs = StaleAfterMs(line, lines_[after]);
    }
    return step;
}

TReplayStep TReplay::Take(const uint8_t* request, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = KeyOf(request, length);
    if (!IsWrite(key)) {
        const long index = ReadLine(key);
        return index < 0 ? TReplayStep() : Use(size_t(index), request, length);
    }
    // A write: the next line of this write ends the part; the reads after it follow.
    for (size_t part = part_; part + 1 < bounds_.size(); ++part) {
        const size_t bound = bounds_[part];
        if (keys_[bound] == key) {
            EnterPart(part + 1);
            return Use(bound, request, length);
        }
    }
    return TReplayStep();
}

// Both counts are read under the mutex that Take holds while it changes them.
std::string TReplay::Progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return "replayed " + std::to_string(replayed_) + " of " + std::to_string(lines_.size()) +
           (unusedHere_ == 0 ? ", finished" : "");
}

void TReplay::MakeTransactionsLive(std::vector<uint8_t>& answer) const {
    // Walks frames laid end to end, each a 6-byte header plus its length field, so two frames of
    // length 5 start at 0 and 11. A nonzero protocol identifier stops the walk, and identifiers
    // with no recorded mapping are left unchanged.
    for (size_t at = 0; at + 6 <= answer.size();) {
        if (Word(answer, at + 2) != 0) {
            return; // no Modbus TCP header: the rest stays as it was
        }
        const auto live = transactions_.find(Word(answer, at));
        if (live != transactions_.end()) {
            answer[at] = uint8_t(live->second >> 8);
            answer[at + 1] = uint8_t(live->second & 0xFF);
        }
        at += 6 + size_t{Word(answer, at + 4)};
    }
}

} // namespace mbsim
