// Programs of the Linux host started from a test under Wine: they run, report their
// output and exit status, are stopped by their id, and end by themselves at their limit.
#include "hostprocess.h"
#include "winehost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(HostProcess, RunsReportsAndEnds) {
    if (!RunsUnderWine())
        GTEST_SKIP() << "starts programs of a Linux host: Wine only";
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        int LimitS;
        bool Stop;    // stopped by the test, else waited for
        int ExitCode; // as the host shell saw it
        std::string Output;
    };
    const TCase cases[] = {
        {"ends by itself", {"sh", "-c", "echo \"it's here\"; exit 3"}, 60, false, 3, "it's here\n"},
        {"stopped by its id", {"sleep", "60"}, 60, true, 128 + 15, ""},
        {"ended at its limit", {"sleep", "60"}, 1, false, 124, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        THostProcess process;
        ASSERT_EQ(process.Start(c.Args, c.LimitS), "");
        EXPECT_GT(process.Pid(), 0);
        int code = -1;
        if (c.Stop) {
            EXPECT_TRUE(process.Running());
            code = process.Stop();
        } else {
            ASSERT_TRUE(process.WaitExit(10000));
            code = process.ExitCode();
        }
        EXPECT_EQ(code, c.ExitCode);
        EXPECT_FALSE(process.Running());
        EXPECT_EQ(process.Output(), c.Output);
    }
}
