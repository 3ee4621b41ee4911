// The capture file: its line as documented (docs/capture-format.md), the time in local
// time with its offset, the file's name, and a file that cannot be opened.
#include "capturefile.h"
#include "exception.h"
#include "modbuscapture.h"
#include "tempdir.h"
#include "timezone.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 2024-05-02 12:03:21.250 UTC.
std::chrono::system_clock::time_point Moment() {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1714651401250));
}

TEST(CaptureLine, AsDocumented) {
    TTimeZone utc("UTC0");
    TCaptureRecord r;
    r.Time = Moment();
    r.Port = "TCP 127.0.0.1:502";
    r.Station = 1;
    r.Request = {0x00, 0x07, 0, 0, 0, 6, 1, 3, 0, 0x0A, 0, 2};
    r.Answer = {0x00, 0x07, 0, 0, 0, 7, 1, 3, 4, 0x12, 0x34, 0xAB, 0xCD};
    r.LatencyUs = 1250;
    r.Outcome = "ok";
    EXPECT_EQ(CaptureLine(r),
              "{\"time\":\"2024-05-02T12:03:21.250+00:00\",\"port\":\"TCP 127.0.0.1:502\","
              "\"station\":1,\"request\":\"000700000006010300"
              "0A0002\",\"answer\":"
              "\"00070000000701030412"
              "34ABCD\",\"latency_ms\":1.250,\"outcome\":\"ok\"}\n");

    // No answer in time: no latency; input that waited is kept apart; names escaped.
    r.Port = "RTU /dev/odd\"name";
    r.Answer.clear();
    r.Stale = {0x01, 0x83};
    r.LatencyUs = TCaptureRecord::kNoLatency;
    r.Outcome = "timeout";
    const TCaptureFields fields =
        ParseCaptureFields(CaptureLine(r).substr(0, CaptureLine(r).size() - 1));
    EXPECT_EQ(fields.at("port"), "RTU /dev/odd\"name");
    EXPECT_EQ(fields.at("answer"), "");
    EXPECT_EQ(fields.at("stale"), "0183");
    EXPECT_EQ(fields.at("latency_ms"), "null");
    EXPECT_EQ(fields.at("outcome"), "timeout");
    EXPECT_NE(CaptureLine(r).find("\"answer\":\"\",\"stale\":\"0183\",\"latency_ms\":null"),
              std::string::npos);
}

TEST(CaptureLine, TimeIsLocalWithItsOffset) {
    // Zones in the form both C runtimes read: a three-letter name and the offset west
    // of UTC.
    const struct {
        const char* Zone;
        const char* Text;
    } cases[] = {
        {"UTC0", "2024-05-02T12:03:21.250+00:00"},
        {"IST-5:30", "2024-05-02T17:33:21.250+05:30"},
        {"BRT3", "2024-05-02T09:03:21.250-03:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Zone);
        TTimeZone zone(c.Zone);
        EXPECT_EQ(CaptureTimeText(Moment()), c.Text);
    }
    TTimeZone utc("UTC0");
    EXPECT_EQ(CaptureFileName("/home/op/.config/webhmi", Moment()),
              "/home/op/.config/webhmi/webhmi-capture-20240502-120321.jsonl");
    EXPECT_EQ(CaptureFileName("dir/", Moment()), "dir/webhmi-capture-20240502-120321.jsonl");
    EXPECT_EQ(HexBytes({}), "");
    EXPECT_EQ(HexBytes({0x00, 0x0F, 0xA0, 0xFF}), "000FA0FF");
}

TEST(CaptureFile, AppendsLinesAndRefusesAMissingFolder) {
    TTempDir dir;
    TCaptureRecord r;
    r.Time = Moment();
    r.Port = "TCP x";
    r.Request = {1, 2};
    r.Outcome = "ok";
    {
        TModbusCapture capture(dir.File("c.jsonl"));
        capture.Write(r);
        r.Outcome = "timeout";
        capture.Write(r);
        EXPECT_EQ(capture.GetLines(), 2u);
        EXPECT_EQ(capture.GetError(), "");
    }
    {
        TModbusCapture again(dir.File("c.jsonl")); // appends to what is there
        again.Write(r);
    }
    EXPECT_EQ(CaptureColumn(ReadCaptureFile(dir.File("c.jsonl")), "outcome"),
              (std::vector<std::string>{"ok", "timeout", "timeout"}));

    // A folder that is not there: refused at once, with the reason.
    try {
        TModbusCapture missing(dir.File("no/such/folder/c.jsonl"));
        ADD_FAILURE() << "opened a file in a missing folder";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot open the capture file \"", 0), 0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
    }
}

// A capture that cannot be written stops at the first failed line and says why; the
// writes after it are dropped without trying the file again.
TEST(CaptureFile, AFailedWriteStopsTheCaptureWithTheReason) {
    TCaptureRecord r;
    r.Time = Moment();
    r.Outcome = "ok";
    TModbusCapture capture("/dev/full");
    EXPECT_EQ(capture.GetError(), "");
    capture.Write(r);
    capture.Write(r);
    EXPECT_EQ(capture.GetLines(), 0u);
    EXPECT_EQ(capture.GetError(),
              "Capture stopped, cannot write \"/dev/full\": No space left on device");
}

} // namespace
