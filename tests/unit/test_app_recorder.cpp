// The recording file, the recorder and the trend's store: the line format and its
// reading back, the padding that keeps every line within a 4 KiB page of the file,
// the flush within a quarter second, rotation with the files kept, a recording read
// back into the same points, and the trend window's columns, gaps and states.
#include "crossdatetime.h"
#include "recorder.h"
#include "recordfile.h"
#include "tempdir.h"
#include "timezone.h"
#include "trendstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 2024-05-02T12:00:00Z.
constexpr int64_t kT0 = 1714651200000;

// Splits on '\n' and keeps a last line that has no newline; "a\nb\n" gives {"a", "b"}, with no
// empty element for the trailing newline.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < Text.size()) {
        const size_t nl = Text.find('\n', at);
        lines.push_back(Text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? Text.size() : nl + 1;
    }
    return lines;
}

// Returns full paths sorted by name; the continuity check below expects name order to be the order
// the files were written.
std::vector<std::string> RecordFiles(const std::string& Folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(Folder))
        names.push_back(item.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads in 64 KiB chunks in binary mode; a file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& File) {
    std::string text;
    if (FILE* f = std::fopen(File.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

} // namespace

// An offset is required and must have a colon, a fraction must have exactly three digits, and
// nothing may follow. For example, "14:00:00.250+02:00" is 12:00:00.250Z, which is kT0 + 250, and
// "06:30:00.999-05:30" is kT0 + 999.
TEST(RecordFormat, IsoTimesReadBackOrAreRefused) {
    struct TCase {
        const char* Text;
        bool Ok;
        int64_t Ms;
    } cases[] = {
        {"2024-05-02T12:00:00.000Z", true, kT0},
        {"2024-05-02T14:00:00.250+02:00", true, kT0 + 250},
        {"2024-05-02T06:30:00.999-05:30", true, kT0 + 999},
        {"2024-05-02T12:00:01+00:00", true, kT0 + 1000},
        {"2024-05-02T12:00:00", false, 0}, // no offset: which zone is not known
        {"2024-13-02T12:00:00Z", false, 0},
        {"2024-05-02 12:00:00Z", false, 0},
        {"2024-05-02T12:00:00.25Z", false, 0},
        {"2024-05-02T12:00:00+0200", false, 0},
        {"2024-05-02T12:00:00Zx", false, 0},
        {"", false, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        // Set to -1 so a refused parse is also checked to leave ms untouched.
        int64_t ms = -1;
        EXPECT_EQ(ParseIsoTime(c.Text, std::strlen(c.Text), ms), c.Ok);
        EXPECT_EQ(ms, c.Ok ? c.Ms : -1);
    }
}

TEST(RecordFormat, LinesReadBackAsWritten) {
    TTimeZone zone("CET-1CEST");
    struct TCase {
        std::string Entry;
        double Value;
        std::string State;
    } cases[] = {
        {"10", 1234, "ok"},
        {"65535", -0.5, "exception 2"},
        {"ir30:f32", 3.25e-7, "timeout"},
        {"2/hr100:u32", 4294967295.0, "ok"},
        {"odd, \"quoted\" entry", 1, "no link"},
        {"11", kNoTrendValue, "no link"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Entry);
        const std::string line = RecordLine(kT0 + 17, c.Entry, c.Value, c.State);
        ASSERT_EQ(line.back(), '\n');
        // Expects kT0 + 17 written at +02:00, the summer offset of this zone on that date.
        EXPECT_EQ(line.substr(0, 30), "2024-05-02T14:00:00.017+02:00,");
        TRecordSample sample;
        // With the padding blanks a recorder may add, and without.
        for (const std::string& text :
             {line.substr(0, line.size() - 1), line.substr(0, line.size() - 1) + "     "}) {
            ASSERT_TRUE(ParseRecordLine(text.data(), text.data() + text.size(), sample)) << text;
            EXPECT_EQ(sample.TimeMs, kT0 + 17);
            EXPECT_EQ(sample.Entry, c.Entry);
            EXPECT_EQ(sample.State, c.State);
            // NaN never equals itself, so the no-value case is compared with isnan.
            if (std::isnan(c.Value)) {
                EXPECT_TRUE(std::isnan(sample.Value));
            } else {
                EXPECT_EQ(sample.Value, c.Value);
            }
        }
    }
    // Refused: the header itself, three fields, a time that is not ISO, a value with trailing
    // letters, an empty entry, and an unclosed quote.
    for (const std::string bad :
         {"time,entry,value,state", "2024-05-02T14:00:00.017+02:00,10,12", "x,10,12,ok",
          "2024-05-02T14:00:00.017+02:00,10,12a,ok", "2024-05-02T14:00:00.017+02:00,,1,ok",
          "2024-05-02T14:00:00.017+02:00,\"10,1,ok"}) {
        SCOPED_TRACE(bad);
        TRecordSample sample;
        EXPECT_FALSE(ParseRecordLine(bad.data(), bad.data() + bad.size(), sample));
    }
}

class RecorderTest : public ::testing::Test {
protected:
    std::string Folder() const { return dir.File("data"); }
    TTempDir dir;
};

// Batches of 1 to 119 lines, each followed by Flush, give 7140 lines. Entry lengths cycle through
// 1 to 40, so line ends land at many offsets within a page.
TEST_F(RecorderTest, NoLineCrossesAPageAndEveryLineReadsBack) {
    TRecorder recorder;
    // An empty string from Start means it succeeded.
    ASSERT_EQ(recorder.Start(Folder(), kT0), "");
    // Lines of many lengths, written in batches of many sizes.
    int64_t t = kT0;
    int n = 0;
    for (int batch = 1; batch < 120; ++batch) {
        for (int i = 0; i < batch; ++i, ++n)
            recorder.Record(t++, std::string(size_t(1 + n % 40), 'e'), n, n % 5 ? "ok" : "timeout");
        recorder.Flush();
    }
    recorder.Stop();
    const auto files = RecordFiles(Folder());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadAll(files[0]);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    size_t lineStart = 0;
    int expected = 0;
    for (const std::string& line : Lines(text)) {
        SCOPED_TRACE(line);
        // lineEnd is the offset of the line's '\n', so the line and its newline must fall in the
        // same 4096-byte page.
        const size_t lineEnd = lineStart + line.size(); // its '\n'
        EXPECT_EQ(lineStart / 4096, lineEnd / 4096) << "a line crosses a page boundary";
        lineStart = lineEnd + 1;
        // The header line holds no sample.
        if (line == "time,entry,value,state")
            continue;
        TRecordSample sample;
        ASSERT_TRUE(ParseRecordLine(line.data(), line.data() + line.size(), sample));
        EXPECT_EQ(sample.Value, expected++);
    }
    EXPECT_EQ(expected, n);
}

TEST_F(RecorderTest, SamplesReachTheFileWithinTheFlushTime) {
    // The limits are 1 MiB per file, four files kept, and a flush 250 ms after a sample.
    TRecorder recorder(TRecorderLimits{uint64_t{1} << 20, 4, 250});
    ASSERT_EQ(recorder.Start(Folder(), kT0), "");
    const std::string file = recorder.FileName();
    recorder.Record(kT0, "10", 1, "ok");
    // At 249 ms the sample is still buffered; at 250 ms it must be in the file.
    recorder.Tick(kT0 + 249);
    EXPECT_EQ(Lines(ReadAll(file)).size(), 1u) << "only the header yet";
    recorder.Tick(kT0 + 250);
    EXPECT_EQ(Lines(ReadAll(file)).size(), 2u);
    // Refused: too long for a line; nothing is written, recording goes on.
    EXPECT_NE(recorder.Record(kT0, std::string(300, 'x'), 1, "ok"), "");
    recorder.Record(kT0 + 300, "10", 2, "ok");
    recorder.Stop();
    // Header plus two samples: Stop wrote the last sample, and the refused one left nothing.
    EXPECT_EQ(Lines(ReadAll(file)).size(), 3u);
}

TEST_F(RecorderTest, AFullFileIsFollowedByOneThatStartsWhereEveryEntryStood) {
    // 3000-byte files with three kept: 2000 samples rotate many times, and only the newest three
    // files remain.
    TRecorder recorder(TRecorderLimits{3000, 3, 250});
    ASSERT_EQ(recorder.Start(Folder(), kT0), "");
    const int kSamples = 2000;
    for (int i = 0; i < kSamples; ++i)
        recorder.Record(kT0 + i * 10, std::to_string(i % 3), i, i % 7 ? "ok" : "timeout");
    recorder.Stop();
    const auto files = RecordFiles(Folder());
    ASSERT_EQ(files.size(), 3u) << "only the newest files are kept";
    int next = -1;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string text = ReadAll(file);
        EXPECT_LE(text.size(), 3000u + 600u) << "at most the limit and a page's padding";
        const auto lines = Lines(text);
        ASSERT_GT(lines.size(), 4u);
        EXPECT_EQ(lines[0], "time,entry,value,state");
        // Then one line for each entry with its value before this file began.
        std::vector<TRecordSample> samples;
        for (size_t i = 1; i < lines.size(); ++i) {
            TRecordSample s;
            ASSERT_TRUE(ParseRecordLine(lines[i].data(), lines[i].data() + lines[i].size(), s));
            samples.push_back(s);
        }
        const int first = int(samples[3].Value);
        for (int k = 0; k < 3; ++k) {
            // Entry k's last value before the file: the last sample number of its kind.
            EXPECT_EQ(samples[size_t(k)].Entry, std::to_string(k));
            // For first = 100: entry 0 gets 99, entry 1 gets 97 and entry 2 gets 98. The "+ 3) %
            // 3" keeps the remainder in 0..2 even if first - 1 - k is negative.
            EXPECT_EQ(int(samples[size_t(k)].Value), first - 1 - ((first - 1 - k) % 3 + 3) % 3);
        }
        // The files continue each other without a sample lost.
        if (next >= 0) {
            EXPECT_EQ(first, next);
        }
        for (size_t k = 3; k < samples.size(); ++k)
            EXPECT_EQ(int(samples[k].Value), first + int(k) - 3);
        next = int(samples.back().Value) + 1;
    }
    // The last file ends with sample 1999, so no sample was lost at Stop.
    EXPECT_EQ(next, kSamples);
}

TEST_F(RecorderTest, ARecordingReadBackGivesTheSamePoints) {
    TTrendStore live;
    TRecorder recorder;
    ASSERT_EQ(recorder.Start(Folder(), kT0), "");
    // Both stores get identical input: four entries 37 ms apart, every 11th sample without a value
    // and every 13th sample with state "exception 2".
    for (int i = 0; i < 3000; ++i) {
        const std::string entry = std::to_string(10 + i % 4);
        const double value = i % 11 == 0 ? kNoTrendValue : i * 0.5;
        const char* state = i % 13 == 0 ? "exception 2" : "ok";
        live.Add(entry, kT0 + i * 37, value, state);
        recorder.Record(kT0 + i * 37, entry, value, state);
    }
    const std::string file = recorder.FileName();
    recorder.Stop();

    TTrendStore opened;
    const TRecordingRead read = ReadRecording(file, opened);
    EXPECT_EQ(read.Error, "");
    EXPECT_EQ(read.Samples, 3000u);
    EXPECT_EQ(read.Refused, 0u);
    ASSERT_EQ(opened.Entries(), live.Entries());
    const std::vector<std::string> entries = live.Entries();
    // Widths 1, 97 and 2000 give one column, columns that do not divide the span evenly, and 55.5
    // ms columns finer than two samples of one entry.
    for (const int width : {1, 97, 2000}) {
        SCOPED_TRACE(width);
        // The span ends at kT0 + 111000, just after the last sample at kT0 + 110963.
        const int64_t end = kT0 + 3000 * 37;
        EXPECT_EQ(
            EncodeTrendColumns(opened.Window(entries, kT0, end, width, opened.LastTime()), end),
            EncodeTrendColumns(live.Window(entries, kT0, end, width, live.LastTime()), end));
    }
}

TEST(TrendStore, ColumnsHoldTheRangeOfOkValuesAndGapsWithTheirState) {
    TTrendStore store;
    store.Add("10", 1000, 5, "ok");
    store.Add("10", 1500, 9, "ok");
    store.Add("10", 2000, 9, "timeout");
    store.Add("10", 3500, 7, "ok");
    store.Add("11", 2500, kNoTrendValue, "no link");
    // Columns of 500 ms over [0, 5000), known up to 4200.
    const TTrendFrame w = store.Window({"10", "11", "12"}, 0, 5000, 10, 4200);
    ASSERT_EQ(w.Entries.size(), 3u);
    // State codes index into the frame's States table.
    auto text = [&](uint16_t code) { return w.States[code]; };
    struct TCase {
        int Column;
        double Min, Max;
        const char* State;
    } cases[] = {
        {0, NAN, NAN, ""},                         // before the first sample
        {2, 5, 5, "ok"},                           // 1000..1500
        {3, 9, 9, "ok"},                           // 1500..2000
        {4, NAN, NAN, "timeout"},                  // a gap with its state
        {6, NAN, NAN, "timeout"}, {7, 7, 7, "ok"}, // 3500..4000
        {8, 7, 7, "ok"},                           // 4000..4500: known up to 4200
        {9, NAN, NAN, ""},                         // after the end: not known yet
    };
    const TTrendColumns& c10 = w.Entries[0];
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Column);
        const size_t i = size_t(c.Column);
        EXPECT_EQ(std::isnan(c10.Min[i]), std::isnan(c.Min));
        if (!std::isnan(c.Min)) {
            EXPECT_EQ(c10.Min[i], c.Min);
            EXPECT_EQ(c10.Max[i], c.Max);
        }
        EXPECT_EQ(text(c10.State[i]), c.State);
    }
    // One column over everything: the range of the ok values, the state that was not ok.
    const TTrendFrame all = store.Window({"10"}, 0, 5000, 1, 5000);
    EXPECT_EQ(all.Entries[0].Min[0], 5);
    EXPECT_EQ(all.Entries[0].Max[0], 9);
    EXPECT_EQ(all.States[all.Entries[0].State[0]], "timeout");
    // An entry never ok is a gap throughout; one without samples too.
    EXPECT_TRUE(std::all_of(w.Entries[1].Min.begin(), w.Entries[1].Min.end(),
                            [](double v) { return std::isnan(v); }));
    // Entry 11's "no link" from 2500 still holds in column 6, 3000..3500; entry 12 has no samples,
    // so its state is empty.
    EXPECT_EQ(text(w.Entries[1].State[6]), "no link");
    EXPECT_EQ(text(w.Entries[2].State[6]), "");
    const TTrendFrame none = store.Window({"12"}, 0, 10, 2, 10);
    // Code 0 is the empty state; the other states follow in the order the store first saw them,
    // even for an entry that has none.
    EXPECT_EQ(none.States, (std::vector<std::string>{"", "ok", "timeout", "no link"}));
    EXPECT_TRUE(std::isnan(none.Entries[0].Min[1]) && std::isnan(none.Entries[0].Max[1]));
    EXPECT_EQ(none.Entries[0].State, (std::vector<uint16_t>{0, 0}));
}

TEST(TrendStore, DroppingOldSamplesKeepsTheOneThatStillHolds) {
    TTrendStore store;
    for (int i = 0; i < 10; ++i)
        store.Add("10", i * 1000, i, "ok");
    // The samples sit at 0, 1000, ... 9000. The one at 4000 still gives the value at 4500, so it
    // stays, leaving 6 samples.
    store.DropBefore(4500);
    ASSERT_NE(store.Find("10"), nullptr);
    EXPECT_EQ(store.Find("10")->Times.front(), 4000);
    EXPECT_EQ(store.SampleCount(), 6u);
    const TTrendFrame w = store.Window({"10"}, 4500, 5000, 1, 10000);
    EXPECT_EQ(w.Entries[0].Min[0], 4);
}
