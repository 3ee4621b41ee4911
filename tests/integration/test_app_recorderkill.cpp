// The recorder killed at any moment: a child process records samples as fast as a busy
// program would and is ended with SIGKILL at seeded random moments. Each time the file
// must read back without repair (every line a whole sample, none torn) and hold every
// sample the child made up to one second before the kill, in order, none twice.
#include "recorder.h"
#include "recordfile.h"
#include "tempdir.h"
#include "testrandom.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the child made, shared with the parent: when each sample was handed to the
// recorder (its value is its number).
struct TShared {
    static constexpr size_t kMaxSamples = size_t{1} << 20;
    std::atomic<int64_t> Made{0};
    int64_t TimeMs[kMaxSamples];
};

// The child: samples of 16 entries with lines of many lengths, about 20 per
// millisecond, flushed every quarter second by the tick as in the program.
[[noreturn]] void RecordUntilKilled(const std::string& Folder, TShared* Shared) {
    TRecorder recorder;
    if (!recorder.Start(Folder, NowMs()).empty())
        _exit(3);
    for (int64_t n = 0; n < int64_t(TShared::kMaxSamples); ++n) {
        const int64_t now = NowMs();
        std::string entry = std::to_string(n % 16);
        entry.append(size_t(n % 23), 'x');
        // The time is logged before the sample is handed over: the recorder may write
        // it at once (a full buffer), and a kill right after must find its time here.
        Shared->TimeMs[n] = now;
        recorder.Record(now, entry, double(n), n % 9 ? "ok" : "exception 2");
        Shared->Made.store(n + 1);
        recorder.Tick(now);
        if (n % 20 == 19)
            std::this_thread::sleep_for(std::chrono::microseconds(900));
    }
    _exit(0);
}

} // namespace

TEST(RecorderKill, EverythingUpToOneSecondBeforeAKillIsInTheFileAndNoLineIsTorn) {
    void* memory =
        ::mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) TShared;
    TRandom32 random(20240502);
    constexpr int kKills = 24;
    for (int k = 0; k < kKills; ++k) {
        const int delayMs = 300 + int(random() % 1700);
        SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(delayMs) + " ms");
        TTempDir dir;
        const std::string folder = dir.File("data");
        shared->Made.store(0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            RecordUntilKilled(folder, shared);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const int64_t killedAt = NowMs();
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

        // The file as the kill left it, read as any reader would.
        std::vector<std::string> files;
        for (const auto& item : fs::directory_iterator(folder))
            files.push_back(item.path().string());
        ASSERT_EQ(files.size(), 1u);
        std::string text;
        {
            FILE* f = std::fopen(files[0].c_str(), "rb");
            ASSERT_NE(f, nullptr);
            char buffer[65536];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                text.append(buffer, n);
            std::fclose(f);
        }
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "the file ends in a torn line";
        int64_t next = 0;
        size_t at = text.find('\n') + 1; // after the header
        EXPECT_EQ(text.substr(0, at), SRecordHeader);
        while (at < text.size()) {
            const size_t nl = text.find('\n', at);
            const size_t end = nl == std::string::npos ? text.size() : nl;
            TRecordSample sample;
            ASSERT_TRUE(ParseRecordLine(text.data() + at, text.data() + end, sample))
                << "line of sample " << next << ": " << text.substr(at, end - at);
            ASSERT_EQ(sample.Value, double(next)) << "a sample lost or repeated";
            ASSERT_EQ(sample.TimeMs, shared->TimeMs[next]);
            ++next;
            at = end + 1;
        }
        // Every sample made up to a second before the kill is there.
        const int64_t made = shared->Made.load();
        ASSERT_LE(next, made);
        for (int64_t n = next; n < made; ++n)
            ASSERT_GT(shared->TimeMs[n], killedAt - 1000)
                << "sample " << n << " of " << made << " made " << killedAt - shared->TimeMs[n]
                << " ms before the kill is missing";
        EXPECT_GT(next, 0);
    }
    ::munmap(memory, sizeof(TShared));
}
