/*
 * Starts the program with a DevTools port and the environment the engine needs on the X display,
 * then drives its page. WaitFor polls a boolean expression through DevTools, and Eval fetches a
 * string. Close or the destructor drop the DevTools connection before ending the process.
 * TXvfbTest keeps one X server in a static for the whole suite.
 */
#include "webhmisession.h"

#include "waits.h"

#include <signal.h>

#include <algorithm>

TWebhmiSession::~TWebhmiSession() {
    FDevTools.Close();
    if (FProcess.Running())
        FProcess.Stop(10000);
}

std::string TWebhmiSession::Start(const std::vector<std::string>& Args, const std::string& Display,
                                  const std::string& Folder, const std::string& LogFile,
                                  const std::map<std::string, std::string>& Env,
                                  const std::string& UrlPrefix) {
    const int debugPort = FreeLoopbackPort();
    if (debugPort == 0)
        return "no free port on 127.0.0.1 for the DevTools";
    FDebugPort = debugPort;
    // Xvfb has no GPU; as root the engine refuses its sandbox.
    std::map<std::string, std::string> env{
        {"DISPLAY", Display},
        {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(debugPort)},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
        {"QT_LOGGING_RULES", "qt.webenginecontext.debug=false"}};
    // Entries of Env replace the defaults of the same name, so a test can override any of them.
    for (const auto& [name, value] : Env)
        env[name] = value;
    std::string error = FProcess.Start(Args, env, LogFile, Folder);
    if (!error.empty())
        return error;
    return FDevTools.Connect(debugPort, UrlPrefix, 60000);
}

bool TWebhmiSession::WaitFor(const std::string& Expression, int TimeoutMs) {
    // Wrapping in !!() turns any value into a boolean; a failed evaluation or a non-boolean result
    // counts as not yet.
    const std::string check = "!!(" + Expression + ")";
    // A negative TimeoutMs is clamped to 0, which still gives Done one look.
    return WaitUntil(
        [&] {
            TJson value;
            return FDevTools.Evaluate(check, value).empty() && value.Kind == TJson::jBool &&
                   value.Bool;
        },
        uint32_t(std::max(TimeoutMs, 0)), kPageCheckStepMs);
}

std::string TWebhmiSession::Eval(const std::string& Expression) {
    return FDevTools.EvaluateString(Expression);
}

bool TWebhmiSession::Close(int Signals, int TimeoutMs) {
    FDevTools.Close();
    for (int i = 0; i < Signals; ++i)
        FProcess.Signal(SIGTERM);
    return FProcess.WaitExit(TimeoutMs);
}

TXvfb* TXvfbTest::Xvfb = nullptr;
std::string TXvfbTest::XvfbError;

void TXvfbTest::SetUpTestSuite() {
    Xvfb = new TXvfb;
    // The server object is kept even when Start fails; the reason is then in XvfbError.
    XvfbError = Xvfb->Start(1024, 768);
}

void TXvfbTest::TearDownTestSuite() {
    delete Xvfb;
    Xvfb = nullptr;
}
