// The trend's own logic: which captured requests cover a register, the exchanges found
// behind a point, how value and state changes become samples, recorded and ended, and
// the columns as the bytes the trend page reads.
#include "capturelookup.h"
#include "recordfile.h"
#include "tempdir.h"
#include "trend.h"
#include "trendcolumncases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int64_t kT0 = 1714651200000; // 2024-05-02T12:00:00Z

// One JSON line of a capture file, with a fixed port, station 1, an empty answer and a latency of
// 1.250. Only the time, request and outcome vary.
std::string CaptureLine(const char* Time, const char* Request, const char* Outcome) {
    return std::string("{\"time\":\"") + Time + "\",\"port\":\"TCP 127.0.0.1:502\",\"station\":1," +
           "\"request\":\"" + Request + "\",\"answer\":\"\",\"latency_ms\":1.250,\"outcome\":\"" +
           Outcome + "\"}\n";
}

// A number of type T at byte Offset of Bytes.
template <class T> T At(const std::string& Bytes, size_t Offset) {
    // memcpy reads the number at any offset without needing alignment, in the host's byte order.
    T value{};
    std::memcpy(&value, Bytes.data() + Offset, sizeof value);
    return value;
}

size_t RoundUp8(size_t Size) {
    // Rounds up to the next multiple of 8: 13 gives 20/8*8 = 16, and 16 stays 16.
    return (Size + 7) / 8 * 8;
}

// Where the columns begin in Bytes of EncodeTrendColumns: after the magic, the
// header's size, the header and blanks up to a multiple of 8.
size_t ColumnsStart(const std::string& Bytes) {
    // The header's length is the uint32 at bytes 4..7. A 5-byte header gives 8+5 = 13, which
    // rounds to 16, leaving three blanks.
    return RoundUp8(8 + At<uint32_t>(Bytes, 4));
}

} // namespace

// The layout checked here is a time row of 16 bytes per column (start, midpoint), then one
// 16-byte-per-column row of min and max for each entry, then a uint16 state per entry per column,
// then zeros up to a multiple of 8.
TEST(TrendColumns, EncodedWindowsReadBackWithTheirEdges) {
    for (const TTrendColumnsCase& c : TrendColumnsCases()) {
        SCOPED_TRACE(c.Name);
        const TTrendFrame& f = c.Frame;
        const std::string bytes = EncodeTrendColumns(f, c.EndMs);
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(bytes.substr(0, 4), STrendColumnsMagic);
        const size_t headSize = At<uint32_t>(bytes, 4), at = ColumnsStart(bytes);
        EXPECT_EQ(bytes.substr(8, headSize), c.Header);
        EXPECT_EQ(bytes.substr(8 + headSize, at - 8 - headSize),
                  std::string(at - 8 - headSize, ' '));
        const auto w = size_t(f.Width), n = f.Entries.size();
        // The time row plus n entry rows take 16*w*(n+1) bytes before the states. With w = 3 and n
        // = 2, states = at+144 and end = states+12.
        const size_t states = at + 16 * w * (n + 1), end = states + 2 * w * n;
        ASSERT_EQ(bytes.size(), RoundUp8(end));
        EXPECT_EQ(bytes.substr(end), std::string(bytes.size() - end, '\0'));
        for (size_t col = 0; col < w; ++col) {
            SCOPED_TRACE("column " + std::to_string(col));
            // Whole milliseconds, as the store cuts the columns.
            const int64_t start = f.From + int64_t(col) * (f.To - f.From) / f.Width;
            const int64_t next = f.From + int64_t(col + 1) * (f.To - f.From) / f.Width;
            EXPECT_EQ(At<double>(bytes, at + 16 * col), double(start));
            EXPECT_EQ(At<double>(bytes, at + 16 * col + 8),
                      double(start) + double(next - start) / 2);
            for (size_t e = 0; e < n; ++e) {
                const size_t y = at + 16 * w * (e + 1) + 16 * col;
                for (const auto& [offset, value] : {std::pair{y, f.Entries[e].Min[col]},
                                                    std::pair{y + 8, f.Entries[e].Max[col]}}) {
                    const double read = At<double>(bytes, offset);
                    // NaN never equals itself, so it is matched by isnan. signbit also tells -0
                    // from 0, which EXPECT_EQ on doubles treats as equal.
                    EXPECT_EQ(std::isnan(read), std::isnan(value));
                    EXPECT_EQ(std::signbit(read), std::signbit(value));
                    if (!std::isnan(value)) {
                        EXPECT_EQ(read, value);
                    }
                }
                // States follow all the double rows, 2 bytes each, entry by entry.
                EXPECT_EQ(At<uint16_t>(bytes, states + 2 * w * e + 2 * col),
                          f.Entries[e].State[col]);
            }
        }
    }
}

// The entry's name sets the header's length from 1 to 8 bytes, and the set collects how many
// blanks each length needed.
TEST(TrendColumns, TheArraysStartAtAMultipleOf8WhateverTheHeaderIsLong) {
    std::set<size_t> blanks;
    for (size_t length = 1; length <= 8; ++length) {
        SCOPED_TRACE(length);
        // There is one column from 0 to 10 and one entry with min 1, max 2 and state 1, so the
        // arrays are as small as they can be.
        const TTrendFrame f{0,
                            10,
                            1,
                            {"", "ok"},
                            {TrendColumnsOf(std::string(length, 'e').c_str(), {1}, {2}, {1})}};
        const std::string bytes = EncodeTrendColumns(f, 10);
        const size_t at = ColumnsStart(bytes);
        blanks.insert(at - 8 - At<uint32_t>(bytes, 4));
        // The time row and the entry row take 16 bytes each, and the single 2-byte state is padded
        // to 8.
        ASSERT_EQ(bytes.size(), at + 16 * 2 + 8);
        EXPECT_EQ(At<double>(bytes, at + 16), 1);
        EXPECT_EQ(At<double>(bytes, at + 24), 2);
        EXPECT_EQ(At<uint16_t>(bytes, at + 32), 1);
    }
    // Eight lengths in a row land on every remainder mod 8, so each padding must appear once.
    EXPECT_EQ(blanks.size(), 8u) << "every padding from none to seven blanks";
}

TEST(CaptureLookup, RequestsThatReadOrWriteTheEntrysRegistersAtItsStation) {
    struct TCase {
        const char* Port;
        const char* Request;
        const char* Entry; // of station 1 unless it names one
        bool Covers;
    } cases[] = {
        {"TCP h:502", "0001000000060103000A0002", "10", true}, // read 10..11
        {"TCP h:502", "0001000000060103000A0002", "11", true},
        {"TCP h:502", "0001000000060103000A0002", "12", false},
        {"TCP h:502", "0001000000060103000A0002", "9", false},
        {"TCP h:502", "0001000000060103000A0002", "2/10", false},         // another station
        {"TCP h:502", "0001000000060104000A0002", "10", false},           // input registers
        {"TCP h:502", "0001000000060106000A04D2", "10", true},            // write one
        {"TCP h:502", "00010000000B0110000A000204000100020", "11", true}, // write two
        {"RTU /dev/ttyUSB0", "070303E80001xxxx", "7/1000", true},
        {"RTU /dev/ttyUSB0", "070303E8", "7/1000", false}, // cut short
        {"TCP h:502", "", "0", false},
        // Typed entries: every register of the value counts, in the entry's table.
        {"TCP h:502", "0001000000060104001F0001", "ir30:f32", true},  // reads 31 only
        {"TCP h:502", "0001000000060104001E0001", "ir30:f32", true},  // reads 30 only
        {"TCP h:502", "0001000000060104001C0002", "ir30:f32", false}, // 28..29
        {"TCP h:502", "0001000000060103001E0002", "ir30:f32", false}, // holding
        {"TLS h:802", "0001000000060203001E0002", "2/hr30:u32", true},
        {"TLS h:802", "0001000000060103001E0002", "2/hr30:u32", false},
        {"TCP h:502", "0001000000060103006F0001", "hr100:str24", true}, // 100..111
        {"TCP h:502", "000100000006010300700001", "hr100:str24", false},
        {"TCP h:502", "000100000006010300280001", "hr40.3", true},
        // Coils and discrete inputs: reads and writes of bits.
        {"TCP h:502", "000100000006010100000008", "co5", true},
        {"TCP h:502", "000100000006010500050000", "co5", true},
        {"TCP h:502", "000100000006010500060000", "co5", false},
        {"TCP h:502", "000100000008010F0004000201", "co5", true},
        {"TCP h:502", "000100000006010200000008", "co5", false}, // discrete inputs
        {"TCP h:502", "000100000006010200000008", "di7", true},
        {"TCP h:502", "000100000006010200000007", "di7", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Port) + " " + c.Request + " " + c.Entry);
        TEntryWire wire;
        // ASSERT ends the test on any entry that fails to parse, so RequestCovers is only judged
        // on a wire that EntryWire accepted.
        ASSERT_TRUE(EntryWire(c.Entry, 1, wire));
        EXPECT_EQ(RequestCovers(c.Port, c.Request, wire), c.Covers);
    }
    TEntryWire wire;
    // The station passed in applies when the entry names none, and 65535 is still accepted as a
    // register.
    EXPECT_TRUE(EntryWire("65535", 3, wire));
    EXPECT_EQ(wire.First, 65535u);
    EXPECT_EQ(wire.Station, 3);
    // Each of these texts is refused, from one past 65535 to an empty or negative entry.
    for (const char* entry : {"65536", "ir30:f33", "", "-1", "hr65535:u32"})
        EXPECT_FALSE(EntryWire(entry, 1, wire)) << entry;
}

TEST(CaptureLookup, TheExchangesBeforeAPointLatestFirst) {
    TTempDir dir;
    // Two captures, the older one first in time.
    dir.Write("webhmi-capture-20240502-120000.jsonl",
              CaptureLine("2024-05-02T12:00:00.100Z", "0001000000060103000A0001", "ok") +
                  CaptureLine("2024-05-02T12:00:01.100Z", "000200000006010300140001", "ok"));
    dir.Write(
        "webhmi-capture-20240502-120002.jsonl",
        CaptureLine("2024-05-02T12:00:02.100Z", "0003000000060103000A0001", "timeout") +
            CaptureLine("2024-05-02T12:00:03.100Z", "0004000000060103000A0001", "exception 2") +
            CaptureLine("2024-05-02T12:00:09.100Z", "0005000000060103000A0001", "ok"));
    // CaptureFilesIn orders the files newest first by the time in their names.
    const auto files = CaptureFilesIn(dir.Path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].find("120002"), std::string::npos) << "newest first";

    TEntryWire register10, register20;
    ASSERT_TRUE(EntryWire("10", 1, register10));
    ASSERT_TRUE(EntryWire("20", 1, register20));
    // The window is kT0 to kT0+5000 and the limit is 5. The exchange at kT0+9100 falls outside,
    // and the one at kT0+1100 reads another register. That leaves three, latest first, taken
    // across both files.
    const auto found = FindExchanges(files, register10, kT0, kT0 + 5000, 5);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].Outcome, "exception 2");
    EXPECT_EQ(found[1].Outcome, "timeout");
    EXPECT_EQ(found[2].Time, "2024-05-02T12:00:00.100Z");
    EXPECT_EQ(found[2].Latency, "1.250");
    // The limit caps how many exchanges come back.
    EXPECT_EQ(FindExchanges(files, register10, kT0, kT0 + 5000, 1).size(), 1u);
    // Register 20's only exchange, at kT0+1100, lies before the window's start.
    EXPECT_TRUE(FindExchanges(files, register20, kT0 + 1500, kT0 + 5000, 5).empty());
    // The JSON carries the capture line's fields except the station.
    EXPECT_EQ(CaptureExchangesJson({found[0]}),
              "[{\"time\":\"2024-05-02T12:00:03.100Z\",\"port\":\"TCP 127.0.0.1:502\","
              "\"request\":\"0004000000060103000A0001\",\"answer\":\"\",\"latency_ms\":1.250,"
              "\"outcome\":\"exception 2\"}]");
}

TEST(Trend, ChangesBecomeSamplesOnceAndARecordingEndsMarked) {
    TTempDir dir;
    TTrend trend;
    // A value given before recording starts only reaches the live series.
    trend.Value("10", 5, kT0);
    // An empty result means the recording started. It lists registers 10 and 11.
    EXPECT_EQ(trend.StartRecording(dir.File("data"), "10|11", kT0 + 10), "");
    // An unchanged value adds no live sample, and neither does the unchanged state at +30. The
    // change to timeout at +40 does, keeping value 5.
    trend.Value("10", 5, kT0 + 20);         // the same register listed twice: told twice
    trend.State("10", "ok", kT0 + 30);      // no change
    trend.State("10", "timeout", kT0 + 40); // keeps its value
    // A state before any value is recorded with a NaN value, as checked further down.
    trend.State("11", "no link", kT0 + 50); // before any value
    trend.Value("12", 7, kT0 + 60);         // not recorded
    trend.Value("10", 6, kT0 + 70);
    // The file name is taken while the recording is still running, before StopRecording.
    const std::string file = trend.Recorder().FileName();
    trend.StopRecording(kT0 + 100);

    const TTrendSeries* s10 = trend.Live().Find("10");
    ASSERT_NE(s10, nullptr);
    // Live samples come only from changes: the first value, the timeout and the new value.
    EXPECT_EQ(s10->Times, (std::vector<int64_t>{kT0, kT0 + 40, kT0 + 70}));
    EXPECT_EQ(s10->Values, (std::vector<double>{5, 5, 6}));

    TTrendStore opened;
    ASSERT_EQ(ReadRecording(file, opened).Refused, 0u);
    EXPECT_EQ(opened.Entries(), (std::vector<std::string>{"10", "11"}));
    const TTrendSeries* r10 = opened.Find("10");
    ASSERT_NE(r10, nullptr);
    // Where it stood at the start, its changes, and the end of the recording.
    EXPECT_EQ(r10->Times, (std::vector<int64_t>{kT0 + 10, kT0 + 40, kT0 + 70, kT0 + 100}));
    // The last sample, at the stop time, carries the stopped state and keeps the last value.
    EXPECT_EQ(opened.StateTexts()[r10->States.back()], SStateRecordingStopped);
    EXPECT_EQ(r10->Values.back(), 6);
    EXPECT_TRUE(std::isnan(opened.Find("11")->Values.front()));

    // Opened, the view shows the recording; none chosen: its own entries.
    EXPECT_EQ(trend.OpenRecording(file), "");
    EXPECT_EQ(trend.Shown(), (std::vector<std::string>{"10", "11"}));
    // Blanks are trimmed, and empty and repeated names are dropped, keeping the first order, so
    // the result is 11|10.
    trend.SetEntries(" 11 | 10 ||11");
    EXPECT_EQ(trend.EntriesList(), "11|10");
    // A file that cannot be opened returns a non-empty message.
    EXPECT_NE(trend.OpenRecording(dir.File("missing.csv")), "");
    EXPECT_TRUE(trend.RecordingOpen()) << "a failed open leaves the view as it was";
}
