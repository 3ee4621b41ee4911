// Tests of the desktop program: an X server shared by the tests of a suite, and one
// run of the program under a test: started on an X display with what the
// browser engine needs there and a DevTools port on 127.0.0.1, its page reached
// through the DevTools protocol, closed the normal way (SIGTERM, as the window's
// close) and stopped by its process id when the object goes. Every wait is bounded.
// Used from the test's own thread only.
#pragma once

#include "childprocess.h"
#include "devtools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// How often a wait on the program looks again: each look asks the page through the
// DevTools protocol (or reads what the program wrote), so not every millisecond.
constexpr uint32_t kPageCheckStepMs = 100;

class TWebhmiSession {
public:
    TWebhmiSession() = default;
    ~TWebhmiSession();
    TWebhmiSession(const TWebhmiSession&) = delete;
    TWebhmiSession& operator=(const TWebhmiSession&) = delete;

    // Starts Args (Args[0] the program, a full path) in Folder on Display, the
    // environment plus Env, output appended to LogFile, and connects to its first
    // page whose URL starts with UrlPrefix. Returns an empty text, or what failed.
    std::string Start(const std::vector<std::string>& Args, const std::string& Display,
                      const std::string& Folder, const std::string& LogFile,
                      const std::map<std::string, std::string>& Env = {},
                      const std::string& UrlPrefix = "file://");

    // Evaluates a boolean expression in the page until it holds, at most TimeoutMs.
    bool WaitFor(const std::string& Expression, int TimeoutMs = 10000);
    // The value of a string expression in the page (starting "!" on failure).
    std::string Eval(const std::string& Expression);

    // Sends SIGTERM Signals times and waits at most TimeoutMs for the program to end.
    // True when it ended; ExitCode() then tells how.
    bool Close(int Signals = 1, int TimeoutMs = 30000);
    int ExitCode() const { return FProcess.ExitCode(); }
    bool Running() { return FProcess.Running(); }

    TDevToolsClient& DevTools() { return FDevTools; }
    // The program's DevTools port on 127.0.0.1 (another of its pages can be reached
    // there with a client of its own).
    int DebugPort() const { return FDebugPort; }

private:
    int FDebugPort = 0;
    TChildProcess FProcess;
    TDevToolsClient FDevTools;
};

// A suite of tests that share one X server, started before the first test and
// stopped after the last; XvfbError says why there is none.
class TXvfbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static TXvfb* Xvfb;
    static std::string XvfbError;
};
