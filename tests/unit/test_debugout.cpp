// Diagnostic output on standard error: lines written one by one, and a thread's
// batch of lines held until its outermost batch ends, while other threads still write
// at once.
#include "debugout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#include <vector>
#endif

namespace {

// Standard error goes to a file while the fixture lives; Written() is what reached it.
class DebugOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::fflush(stderr);
        saved = ::dup(2);
        ASSERT_GE(saved, 0);
        ASSERT_NE(std::freopen(path.c_str(), "w", stderr), nullptr);
    }
    void TearDown() override {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        std::remove(path.c_str());
    }
    std::string Written() {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string path = ::testing::TempDir() + "debugout-" + std::to_string(::getpid()) + ".txt";
    int saved = -1;
};

TEST_F(DebugOutputTest, ABatchHoldsItsThreadsLinesUntilTheOutermostEnds) {
    DebugOutput("before");
    EXPECT_EQ(Written(), "before\n");
    {
        TDebugOutputBatch outer;
        DebugOutput("one");
        {
            TDebugOutputBatch inner;
            DebugOutput("two");
        }
        std::thread([] { DebugOutput("other thread"); }).join();
        EXPECT_EQ(Written(), "before\nother thread\n");
        DebugOutput("three");
    }
    EXPECT_EQ(Written(), "before\nother thread\none\ntwo\nthree\n");
    { TDebugOutputBatch empty; }
    DebugOutput("after");
    EXPECT_EQ(Written(), "before\nother thread\none\ntwo\nthree\nafter\n");
}

} // namespace

#ifdef _WIN32
namespace {

// The texts handed to the debugger's channel while one lives: OutputDebugString raises
// an exception that a debugger catches, and a vectored handler sees it first.
class DebuggerChannel {
public:
    DebuggerChannel() { FHandler = AddVectoredExceptionHandler(1, &Catch); }
    ~DebuggerChannel() {
        RemoveVectoredExceptionHandler(FHandler);
        std::lock_guard<std::mutex> guard(Lock());
        Texts().clear();
    }
    DebuggerChannel(const DebuggerChannel&) = delete;
    DebuggerChannel& operator=(const DebuggerChannel&) = delete;

    std::vector<std::string> Seen() const {
        std::lock_guard<std::mutex> guard(Lock());
        return Texts();
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Texts() {
        static std::vector<std::string> texts;
        return texts;
    }
    static LONG CALLBACK Catch(EXCEPTION_POINTERS* Info) {
        const EXCEPTION_RECORD& record = *Info->ExceptionRecord;
        if (record.ExceptionCode == DBG_PRINTEXCEPTION_C && record.NumberParameters >= 2) {
            const auto* text = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
            std::lock_guard<std::mutex> guard(Lock());
            Texts().emplace_back(text, static_cast<size_t>(record.ExceptionInformation[0]));
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    PVOID FHandler = nullptr;
};

} // namespace

// On Windows the lines also reach the debugger's channel (a program started from the
// desktop has no standard error to look at): each line, or a batch's lines at once.
TEST_F(DebugOutputTest, OnWindowsTheDebuggerSeesTheLinesToo) {
    DebuggerChannel debugger;
    DebugOutput("one");
    {
        TDebugOutputBatch batch;
        DebugOutput("two");
        DebugOutput("three");
    }
    // The length given with the text counts its terminator.
    std::vector<std::string> seen = debugger.Seen();
    for (std::string& text : seen)
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
    EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "two\nthree\n"}));
    EXPECT_EQ(Written(), "one\ntwo\nthree\n");
}
#endif
