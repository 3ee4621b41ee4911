// The traffic log of a port: the exact bytes of its lines, which transfers it logs,
// appending, switching files and the failures of opening one.
#include "exception.h"
#include "tempdir.h"
#include "testport.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "winehost.h"
#endif

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace {

#ifdef _WIN32
// Why a removed log cannot be told under Wine: a file that is still open loses its
// name only when its last handle closes, and the other handles are not told it is
// to be deleted (Windows marks them delete-pending, or removes the name at once).
constexpr const char* WineKeepsRemovedOpenFiles =
    "Wine keeps the name of a removed file until its last handle closes and does not "
    "mark the other handles delete-pending";
#endif

std::string ReadWholeFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteWholeFile(const std::string& Path, const std::string& Text) {
    std::ofstream(Path, std::ios::binary) << Text;
}

// Splits the log text into lines, each kept with its CR LF end.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = Text.find("\r\n", start)) != std::string::npos) {
        lines.push_back(Text.substr(start, end + 2 - start));
        start = end + 2;
    }
    EXPECT_EQ(start, Text.size()) << "text after the last line end";
    return lines;
}

// Whether Text has the shape of a time stamp: 'A' an upper-case letter, 'a' a lower-case
// one, '9' a digit, any other character itself. (No std::regex: GCC 12 warns inside it
// under the sanitizers.)
bool HasShape(const std::string& Text, const std::string& Shape) {
    if (Text.size() != Shape.size())
        return false;
    for (size_t i = 0; i < Text.size(); ++i) {
        const auto c = static_cast<unsigned char>(Text[i]);
        const bool fits = Shape[i] == 'A'   ? std::isupper(c)
                          : Shape[i] == 'a' ? std::islower(c)
                          : Shape[i] == '9' ? std::isdigit(c)
                                            : Text[i] == Shape[i];
        if (!fits)
            return false;
    }
    return true;
}

// Line without its time stamp ("Mmm-dd hh:mm:ss.zzz, "); the stamp goes to Stamp.
std::string Unstamped(const std::string& Line, std::string* Stamp = nullptr) {
    const std::string shape = "Aaa-99 99:99:99.999";
    const std::string stamp = Line.substr(0, shape.size());
    if (!HasShape(stamp, shape) || Line.compare(shape.size(), 2, ", ") != 0) {
        ADD_FAILURE() << "no time stamp: " << Line;
        return Line;
    }
    if (Stamp)
        *Stamp = stamp;
    return Line.substr(shape.size() + 2);
}

class CommLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.File("io.log");
        port = std::make_unique<TTestPort>();
        port->SetLogFile(path);
        port->SetActive(true);
        port->SetLogActions(true);
    }
    TTempDir dir;
    std::string path;
    std::unique_ptr<TTestPort> port;
};

} // namespace

TEST_F(CommLogTest, WriteReadExchangeWritesTheRequestLineThenTheAnswerLine) {
    port->QueueAnswer({0x01, 0x03, 0x02, 0x00, 0x2A});
    ASSERT_NE(port->IOCommandSync(iocWriteRead, 4, {0x01, 0x03, 0x00, 0x10}, 5, 1, 0, nullptr), 0u);
    const auto lines = Lines(ReadWholeFile(path));
    ASSERT_EQ(lines.size(), 2u);
    std::string stamp1, stamp2;
    EXPECT_EQ(Unstamped(lines[0], &stamp1),
              "iocWriteRead, Result=iorOK, Written:    01 03 00 10 \r\n");
    EXPECT_EQ(Unstamped(lines[1], &stamp2),
              "iocWriteRead, Result=iorOK, Received: 01 03 02 00 2A \r\n");
    EXPECT_EQ(stamp1, stamp2);
}

TEST_F(CommLogTest, PartialReadLogsTheWholeBufferWithMissingBytesAsZero) {
    port->Feed({0xAA, 0xBB, 0xCC});
    ASSERT_NE(port->IOCommandSync(iocRead, 0, {}, 7, 1, 0, nullptr), 0u);
    const auto lines = Lines(ReadWholeFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Unstamped(lines[0]),
              "iocRead     , Result=iorTimeOut, Received: AA BB CC 00 00 00 00 \r\n");
}

TEST_F(CommLogTest, EachCommandLogsItsHalvesInTheirOrder) {
    struct TCase {
        TIOCommand Cmd;
        std::vector<std::string> Expected;
    };
    const TCase cases[] = {
        {iocNone, {}},
        {iocRead, {"iocRead     , Result=iorOK, Received: 05 \r\n"}},
        {iocReadWrite,
         {"iocReadWrite, Result=iorOK, Received: 05 \r\n",
          "iocReadWrite, Result=iorOK, Written:    FF \r\n"}},
        {iocWrite, {"iocWrite    , Result=iorOK, Written:    FF \r\n"}},
        {iocWriteRead,
         {"iocWriteRead, Result=iorOK, Written:    FF \r\n",
          "iocWriteRead, Result=iorOK, Received: 05 \r\n"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(TTrafficLog::CmdName(c.Cmd));
        const size_t before = ReadWholeFile(path).size();
        // A request with an answer starts on a quiet line: its answer comes with it.
        if (c.Cmd == iocWriteRead)
            port->QueueAnswer({0x05});
        else
            port->Feed({0x05});
        ASSERT_NE(port->IOCommandSync(c.Cmd, 1, {0xFF}, 1, 1, 0, nullptr), 0u);
        std::vector<std::string> got;
        for (const auto& line : Lines(ReadWholeFile(path).substr(before)))
            got.push_back(Unstamped(line));
        EXPECT_EQ(got, c.Expected);
        port->IOCommandSync(iocRead, 0, {}, 8, 1, 0, nullptr); // drain what is left
        port->SetLogActions(false);
        WriteWholeFile(path, "");
        port->SetLogActions(true);
    }
}

TEST_F(CommLogTest, NamesOfCommandsAndResults) {
    const std::pair<TIOResult, const char*> results[] = {{iorOK, "iorOK"},
                                                         {iorTimeOut, "iorTimeOut"},
                                                         {iorNotReady, "iorNotReady"},
                                                         {iorNone, "iorNone"},
                                                         {iorPortError, "iorPortError"}};
    for (const auto& [res, name] : results)
        EXPECT_EQ(TTrafficLog::ResultName(res), name);
    EXPECT_EQ(TTrafficLog::CmdName(iocNone), "iocNone     ");
    EXPECT_EQ(TTrafficLog::BufferToHex({0x00, 0x0F, 0xA0, 0xFF}), "00 0F A0 FF ");
    EXPECT_EQ(TTrafficLog::BufferToHex({}), "");
}

TEST_F(CommLogTest, TransferOnAClosedPortIsNotLogged) {
    port->SetActive(false);
    EXPECT_EQ(port->IOCommandSync(iocWriteRead, 1, {1}, 1, 1, 0, nullptr), 0u);
    EXPECT_EQ(ReadWholeFile(path), "");
}

TEST_F(CommLogTest, SwitchingOnAppendsToWhatTheFileHolds) {
    port->SetLogActions(false);
    WriteWholeFile(path, "earlier line\r\n");
    port->SetLogActions(true);
    port->IOCommandSync(iocWrite, 1, {0x42}, 0, 1, 0, nullptr);
    const auto lines = Lines(ReadWholeFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line\r\n");
    EXPECT_EQ(Unstamped(lines[1]), "iocWrite    , Result=iorOK, Written:    42 \r\n");
}

TEST_F(CommLogTest, ChangingTheFileMovesLoggingAndTheSamePathDoesNotReopen) {
    const std::string other = dir.File("other.log");
    port->SetLogFile(other);
    EXPECT_TRUE(port->GetLogIOActions());
    EXPECT_EQ(port->GetLogFile(), other);
    port->IOCommandSync(iocWrite, 1, {1}, 0, 1, 0, nullptr);
    EXPECT_EQ(ReadWholeFile(path), "");
    EXPECT_EQ(Lines(ReadWholeFile(other)).size(), 1u);

    // With the file unlinked, a reopen would create it again; the same path keeps the
    // open file, so the next lines go to the unlinked one.
#ifdef _WIN32
    if (RunsUnderWine())
        GTEST_SKIP() << WineKeepsRemovedOpenFiles;
#endif
    ASSERT_TRUE(std::filesystem::remove(other));
    port->SetLogFile(other);
    port->IOCommandSync(iocWrite, 1, {1}, 0, 1, 0, nullptr);
    EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(CommLogTest, AFileThatCannotBeOpenedRaisesAndLeavesLoggingOff) {
    for (const std::string& bad : {dir.File("missing/io.log"), std::string()}) {
        SCOPED_TRACE(bad);
        port->SetLogActions(true);
        EXPECT_THROW(port->SetLogFile(bad), Exception);
        EXPECT_FALSE(port->GetLogIOActions());
        EXPECT_THROW(port->SetLogActions(true), Exception);
        EXPECT_FALSE(port->GetLogIOActions());
        port->SetLogFile(path);
    }
    // A second port cannot write into a log another port holds.
    TTestPort second;
    second.SetLogFile(path);
    port->SetLogActions(true);
    EXPECT_THROW(second.SetLogActions(true), Exception);
    EXPECT_FALSE(second.GetLogIOActions());
}

// A log that cannot be written costs the log, never the transfer: the transfer's result
// is what the line gave, logging stops once with the reason on the debug output and in
// GetLogError, and OnLogError runs (on the main thread: here, at once).
TEST_F(CommLogTest, AFailingLogStopsLoggingAndNeverFailsTheTransfer) {
#ifdef _WIN32
    if (RunsUnderWine()) // the one way to break a log here is removing it
        GTEST_SKIP() << WineKeepsRemovedOpenFiles;
#endif
    struct TEventCount {
        int Count = 0;
        void LogError(TObject*) { ++Count; }
    };
    const struct {
        const char* name;
        std::function<void(TTestPort&, const std::string&)> breakLog;
        const char* reason;
    } cases[] = {
#ifndef _WIN32 // Windows has no device that is always full.
        {"DiskFull", [](TTestPort& p, const std::string&) { p.SetLogFile("/dev/full"); },
         "/dev/full: No space left on device"},
#endif
        {"FileRemoved",
         [](TTestPort&, const std::string& Path) { ASSERT_TRUE(std::filesystem::remove(Path)); },
         ": No such file or directory"},
    };
    const std::string brokenPath = dir.File("broken.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTestPort p;
        p.SetLogFile(brokenPath);
        p.SetActive(true);
        p.SetLogActions(true);
        TEventCount events;
        p.SetOnLogError(MakeHandler<&TEventCount::LogError>(&events));
        c.breakLog(p, brokenPath);
        ASSERT_TRUE(p.GetLogIOActions());
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 3; i++) {
            p.QueueAnswer({0x01, 0x02});
            TIOPacket packet;
            EXPECT_NE(p.IOCommandSync(iocWriteRead, 1, {0x09}, 2, 1, 0, &packet), 0u);
            EXPECT_EQ(packet.WriteIOResult, iorOK);
            EXPECT_EQ(packet.ReadIOResult, iorOK);
            EXPECT_EQ(packet.BufferToRead, (TBytes{0x01, 0x02}));
        }
        const std::string debug = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(p.GetLogIOActions());
        EXPECT_EQ(events.Count, 1);
        EXPECT_NE(p.GetLogError().find("Cannot write the log file "), std::string::npos)
            << p.GetLogError();
        EXPECT_NE(p.GetLogError().find(c.reason), std::string::npos) << p.GetLogError();
        EXPECT_NE(p.GetLogError().find("; traffic logging stopped"), std::string::npos);
        EXPECT_EQ(debug, p.GetLogError() + "\n"); // one debug line
        // Switching logging on again (to a sound file) starts afresh.
        p.SetLogFile(dir.File("fresh.log"));
        p.SetLogActions(true);
        EXPECT_TRUE(p.GetLogIOActions());
        EXPECT_EQ(p.GetLogError(), "");
        p.SetLogActions(false);
        std::error_code ignored;
        std::filesystem::remove(brokenPath, ignored);
    }
}

TEST_F(CommLogTest, LoggingGivenWhileLoadingStartsWhenLoadingEnds) {
    TTestPort loading;
    loading.SetLogFile(dir.File("loaded.log"));
    loading.BeginLoading();
    loading.SetActive(true);
    loading.SetLogActions(true);
    EXPECT_FALSE(loading.GetLogIOActions());
    loading.EndLoading();
    EXPECT_TRUE(loading.GetLogIOActions());
    loading.IOCommandSync(iocWrite, 1, {1}, 0, 1, 0, nullptr);
    EXPECT_EQ(Lines(ReadWholeFile(dir.File("loaded.log"))).size(), 1u);
}
