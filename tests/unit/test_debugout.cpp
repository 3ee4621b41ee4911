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
