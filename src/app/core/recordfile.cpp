/*
 * Turns recording samples into CSV lines and back, and loads a whole recording file into a trend
 * store. RecordLine writes time, entry, value and state, quoting the text fields where needed.
 * ParseRecordLine undoes this and accepts the blank padding that can stand before a line end.
 * ReadRecording splits the file into lines in large blocks, hands each parsed sample to the store,
 * and counts the lines it refuses.
 */
#include "recordfile.h"

#include "crossdatetime.h"
#include "modbuscapture.h"
#include "trendstore.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string_view>

namespace {

// A field as CSV writes it: quoted when it holds a delimiter, a quote, a line end or
// blanks at its ends.
void AppendField(std::string& Line, const std::string& Field) {
    // Example: a "b" is written as "a ""b""", its quotes doubled; " x" is quoted for its leading
    // blank.
    const bool quote = Field.find_first_of(",\"\r\n") != std::string::npos ||
                       (!Field.empty() && (Field.front() == ' ' || Field.back() == ' '));
    if (!quote) {
        Line += Field;
        return;
    }
    Line += '"';
    for (const char c : Field) {
        if (c == '"')
            Line += '"';
        Line += c;
    }
    Line += '"';
}

// Reads the field at Pos (quoted or not) into Field; Pos ends after its delimiter.
// False when a quoted field is not closed.
bool NextField(const char*& Pos, const char* End, std::string& Field) {
    Field.clear();
    // Quoted: runs to the closing quote, where a doubled quote stands for one quote.
    if (Pos < End && *Pos == '"') {
        for (++Pos;; ++Pos) {
            if (Pos >= End)
                return false;
            if (*Pos == '"') {
                if (Pos + 1 < End && Pos[1] == '"') {
                    Field += '"';
                    ++Pos;
                    continue;
                }
                ++Pos;
                break;
            }
            Field += *Pos;
        }
        // Padding may follow the closing quote of the last field.
        while (Pos < End && *Pos == ' ')
            ++Pos;
    } else {
        // Unquoted: everything up to the next comma or the end; at the end the field is empty and
        // Pos stays.
        const char* comma = static_cast<const char*>(std::memchr(Pos, ',', size_t(End - Pos)));
        const char* stop = comma ? comma : End;
        Field.assign(Pos, stop);
        Pos = stop;
    }
    // After the field only a comma, which is consumed, or the line's end may follow: "ab"x is
    // refused.
    if (Pos < End && *Pos == ',')
        ++Pos;
    else if (Pos != End)
        return false;
    return true;
}

} // namespace

std::string RecordLine(int64_t TimeMs, const std::string& Entry, double Value,
                       const std::string& State) {
    std::string line =
        CaptureTimeText(std::chrono::system_clock::time_point(std::chrono::milliseconds(TimeMs)));
    line += ',';
    AppendField(line, Entry);
    line += ',';
    // A NaN value gives an empty field, which ParseRecordLine reads back as kNoTrendValue;
    // to_chars writes the shortest text that reads back as the same double.
    if (!std::isnan(Value)) {
        char text[32];
        line.append(text, std::to_chars(text, text + sizeof text, Value).ptr);
    }
    line += ',';
    AppendField(line, State);
    line += '\n';
    return line;
}

bool ParseRecordLine(const char* Begin, const char* End, TRecordSample& Sample) {
    // A CRLF line end is accepted.
    if (End > Begin && End[-1] == '\r')
        --End;
    const char* comma = static_cast<const char*>(std::memchr(Begin, ',', size_t(End - Begin)));
    // The time field is never quoted, so it runs to the first comma.
    if (!comma || !ParseIsoTime(Begin, size_t(comma - Begin), Sample.TimeMs))
        return false;
    const char* pos = comma + 1;
    std::string value;
    // pos >= End after the value means the state field is missing; pos != End after the state
    // means an extra field; an empty entry is refused too.
    if (!NextField(pos, End, Sample.Entry) || !NextField(pos, End, value) || pos >= End ||
        !NextField(pos, End, Sample.State) || pos != End || Sample.Entry.empty())
        return false;
    // The padding after the state.
    while (!Sample.State.empty() && Sample.State.back() == ' ')
        Sample.State.pop_back();
    if (value.empty()) {
        Sample.Value = kNoTrendValue;
        return true;
    }
    // The whole text must be a number: "1.5x" is refused.
    const auto result = std::from_chars(value.data(), value.data() + value.size(), Sample.Value);
    return result.ec == std::errc() && result.ptr == value.data() + value.size();
}

TRecordingRead ReadRecording(const std::string& FileName, TTrendStore& Store) {
    TRecordingRead read;
    std::ifstream in(FileName, std::ios::binary);
    if (!in) {
        read.Error = std::strerror(errno);
        return read;
    }
    // Whole lines are taken from large blocks; a last line without its line end is
    // taken as it is.
    constexpr size_t kBlock = size_t{4} << 20;
    std::string buffer;
    TRecordSample sample;
    size_t lineNumber = 0;
    auto takeLine = [&](const char* begin, const char* end) {
        ++lineNumber;
        const std::string_view header(SRecordHeader, std::strlen(SRecordHeader) - 1);
        if (begin == end || std::string_view(begin, size_t(end - begin)) == header)
            return;
        if (ParseRecordLine(begin, end, sample)) {
            Store.Add(sample.Entry, sample.TimeMs, sample.Value, sample.State);
            ++read.Samples;
        } else if (read.Refused++ == 0) {
            read.FirstRefused = lineNumber;
        }
    };
    std::string block(kBlock, '\0');
    // A short read sets eof and ends the loop, but only after its bytes are taken.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        buffer.append(block.data(), static_cast<size_t>(in.gcount()));
        const char* pos = buffer.data();
        const char* end = pos + buffer.size();
        while (const char* nl =
                   static_cast<const char*>(std::memchr(pos, '\n', size_t(end - pos)))) {
            takeLine(pos, nl);
            pos = nl + 1;
        }
        // Only the unfinished last line stays, to be joined by the next block.
        buffer.erase(0, size_t(pos - buffer.data()));
    }
    if (!buffer.empty())
        takeLine(buffer.data(), buffer.data() + buffer.size());
    return read;
}
