// What the core takes from the C++ runtime of the Windows build (MinGW-w64, posix
// thread model, linked statically), checked where it runs: threads and their
// hand-offs, time limits, exceptions across threads, thread-local objects, number
// formatting, and files (replacing by rename, UTF-8 names).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A folder of its own under the temporary folder, removed with its content.
class TScratchDir {
public:
    TScratchDir() {
        Path = fs::temp_directory_path() /
               ("webhmi-toolchain-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(Path);
    }
    ~TScratchDir() {
        std::error_code error;
        fs::remove_all(Path, error);
    }
    fs::path Path;
};

void WriteText(const fs::path& File, const std::string& Text) {
    std::ofstream out(File, std::ios::binary);
    out << Text;
}

std::string ReadText(const fs::path& File) {
    std::ifstream in(File, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::atomic<int> ThreadLocalsEnded{0};

struct TPerThread {
    ~TPerThread() { ++ThreadLocalsEnded; }
    int Value = 0;
};

thread_local TPerThread PerThreadAtNamespaceScope;

TPerThread& PerThreadInFunction() {
    static thread_local TPerThread perThread;
    return perThread;
}

} // namespace

TEST(Toolchain, ThreadsHandOverEveryItemUnderTheMutex) {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<int> queue;
    bool done = false;
    long long sum = 0;
    int received = 0;

    std::thread consumer([&] {
        std::unique_lock guard(lock);
        for (;;) {
            if (!changed.wait_for(guard, seconds(10), [&] { return done || !queue.empty(); }))
                return; // a lost wake-up shows as a short count below
            while (!queue.empty()) {
                sum += queue.front();
                queue.pop_front();
                ++received;
            }
            if (done)
                return;
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            for (int i = 1; i <= 1000; ++i) {
                std::lock_guard guard(lock);
                queue.push_back(p * 1000 + i);
                changed.notify_one();
            }
        });
    for (auto& t : producers)
        t.join();
    {
        std::lock_guard guard(lock);
        done = true;
    }
    changed.notify_one();
    consumer.join();

    EXPECT_EQ(received, 4000);
    // Sum of p*1000+i over p = 0..3, i = 1..1000.
    EXPECT_EQ(sum, 4LL * 500500 + 1000LL * 1000 * (0 + 1 + 2 + 3));
}

TEST(Toolchain, ConditionWaitHonoursItsLimit) {
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock guard(lock);
    for (int limitMs : {1, 20, 100}) {
        SCOPED_TRACE(limitMs);
        const auto start = steady_clock::now();
        EXPECT_EQ(never.wait_for(guard, milliseconds(limitMs)), std::cv_status::timeout);
        EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - start).count(), limitMs - 1);
    }
}

TEST(Toolchain, AnExceptionCrossesThreadsWithItsText) {
    // A background thread catches what a cycle throws and hands it on.
    std::exception_ptr caught;
    std::thread worker([&] {
        try {
            throw std::runtime_error("device not answering");
        } catch (...) {
            caught = std::current_exception();
        }
    });
    worker.join();
    ASSERT_TRUE(caught);
    try {
        std::rethrow_exception(caught);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "device not answering");
    }
}

TEST(Toolchain, ThreadLocalObjectsEndWithTheirThread) {
    ThreadLocalsEnded = 0;
    for (int i = 0; i < 2; ++i) {
        std::thread worker([] {
            PerThreadAtNamespaceScope.Value = 1;
            PerThreadInFunction().Value = 1;
        });
        worker.join();
    }
    // Two of each, destroyed before join returned.
    EXPECT_EQ(ThreadLocalsEnded.load(), 4);
}

TEST(Toolchain, NumbersFormatAsOnLinux) {
    // The MinGW runtime formats through its own printf (not the old msvcrt one, which
    // does not know %zu or %lld).
    struct TCase {
        std::string Got;
        std::string Expected;
    };
    auto format = [](const char* Format, auto... Args) {
        char text[128];
        std::snprintf(text, sizeof(text), Format, Args...);
        return std::string(text);
    };
    const TCase cases[] = {
        {format("%zu", static_cast<size_t>(SIZE_MAX)), "18446744073709551615"},
        {format("%lld", LLONG_MIN), "-9223372036854775808"},
        {format("%llx", 0xdeadbeefcafeULL), "deadbeefcafe"},
        {format("%.3f", 2.0005), "2.001"},
        {format("%g", 1e-5), "1e-05"},
        {format("%5.1f", 3.14159), "  3.1"},
        {format("%04X", 0x1a), "001A"},
        {std::to_string(-42), "-42"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Got, c.Expected);
}

TEST(Toolchain, ReplacingAFileByRename) {
    // A file written whole under a second name and renamed over the first (as the INI
    // file is saved) must replace it. std::filesystem::rename and MoveFileExW with
    // MOVEFILE_REPLACE_EXISTING do; C's rename refuses on Windows when the target
    // exists, so code meant for Windows must not use it for this.
    TScratchDir dir;
    const fs::path target = dir.Path / "settings.ini";
    const fs::path fresh = dir.Path / "settings.ini.tmp";

    WriteText(target, "old");
    WriteText(fresh, "by filesystem");
    std::error_code error;
    fs::rename(fresh, target, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(ReadText(target), "by filesystem");

    WriteText(fresh, "by MoveFileExW");
    EXPECT_TRUE(MoveFileExW(fresh.wstring().c_str(), target.wstring().c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(ReadText(target), "by MoveFileExW");

    WriteText(fresh, "by rename");
    EXPECT_NE(std::rename(fresh.string().c_str(), target.string().c_str()), 0);
    EXPECT_EQ(ReadText(target), "by MoveFileExW");
}

TEST(Toolchain, Utf8FileNamesRoundTrip) {
    // The core keeps text in UTF-8; a path made from UTF-8 must name the same file
    // for the runtime's streams and for the folder listing.
    TScratchDir dir;
    const std::u8string name = u8"M\u00fcller-\u914d\u7f6e.ini";
    const fs::path file = dir.Path / fs::path(name);
    WriteText(file, "[SETUP]\n");
    EXPECT_EQ(ReadText(file), "[SETUP]\n");

    std::vector<std::u8string> listed;
    for (const auto& entry : fs::directory_iterator(dir.Path))
        listed.push_back(entry.path().filename().u8string());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0] == name);
}
