#include "mbsim_process.h"

#include "mbsimchild.h"
#include "peersocket.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// More bytes into `pending`, waiting until the deadline; false with `error` when none came.
using TReceive =
    std::function<bool(std::string& pending, Clock::time_point deadline, std::string& error)>;

// Port of a "HOST:PORT" word, 0 when it has none.
int PortOf(const std::string& word) {
    const auto colon = word.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(word.c_str() + colon + 1);
}

// Receives into `pending` until it holds a line end or the deadline passes; gives the line
// without its end, or sets `error`.
bool ReadLine(const TReceive& receive, std::string& pending, Clock::time_point deadline,
              std::string& line, std::string& error) {
    size_t end;
    while ((end = pending.find('\n')) == std::string::npos) {
        if (!receive(pending, deadline, error)) {
            return false;
        }
    }
    line = pending.substr(0, end);
    pending.erase(0, end + 1);
    // CR LF ends a line too: pending "OK\r\nstats" gives the line "OK" and leaves "stats" for the
    // next call.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

int MsLeftOf(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already passed gives 0, so the wait becomes a single check instead of a negative
    // time.
    return left > 0 ? int(left) : 0;
}

// Receives what the control socket has, waiting until the deadline for it.
bool ReceiveControl(TSocket socket, std::string& pending, Clock::time_point deadline,
                    std::string& error) {
    if (!PeerWait(socket, false, MsLeftOf(deadline))) {
        error = "timed out";
        return false;
    }
    char buffer[512];
    const int64_t got = PeerRecv(socket, buffer, sizeof buffer);
    if (got <= 0) {
        // Zero bytes means the simulator closed the channel.
        error = got == 0 ? "closed" : "receive failed";
        return false;
    }
    pending.append(buffer, size_t(got));
    return true;
}

} // namespace

TMbsimProcess::TMbsimProcess() = default;

TMbsimProcess::~TMbsimProcess() {
    Stop();
}

std::string TMbsimProcess::FileForSimulator(const std::string& path) {
    return TMbsimChild::ProgramPath(path);
}

std::string TMbsimProcess::Fail(const std::string& text) {
    Stop();
    return text;
}

std::string TMbsimProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                                 int timeoutMs) {
    if (pid_ > 0) {
        return "mbsim already runs";
    }
    std::vector<std::string> words = {binary};
    words.insert(words.end(), args.begin(), args.end());
    bool haveControl = false;
    for (const auto& arg : args) {
        // Only a word that is exactly "--control" counts.
        haveControl = haveControl || arg == "--control";
    }
    if (!haveControl) {
        words.push_back("--control");
        words.push_back("0");
    }
    // The deadline is taken before the child starts, so its start-up counts against timeoutMs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    child_ = std::make_unique<TMbsimChild>();
    if (std::string error = child_->Start(words); !error.empty()) {
        child_.reset();
        return error;
    }
    pid_ = child_->Pid();

    const TReceive output = [this](std::string& pending, Clock::time_point until,
                                   std::string& error) {
        return child_->ReadOutput(pending, until, error);
    };
    std::string line;
    std::string error;
    while (ReadLine(output, outputPending_, deadline, line, error)) {
        // Only a line starting with "mbsim: serving " counts; earlier output is skipped.
        if (line.rfind("mbsim: serving ", 0) != 0) {
            continue;
        }
        startupLine_ = line;
        std::istringstream in(line);
        std::vector<std::string> parts;
        std::string part;
        while (in >> part) {
            parts.push_back(part);
        }
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            if (parts[i] == "TCP") {
                port_ = PortOf(parts[i + 1]);
            } else if (parts[i] == "control") {
                controlPort_ = PortOf(parts[i + 1]);
            }
        }
        return "";
    }
    // Fail stops the child, so a start that never reports leaves no process behind.
    return Fail("no start-up line from " + binary + ": " + error);
}

long TMbsimProcess::Requests() {
    long requests = -1, accepted = 0, open = 0;
    // requests starts at -1 and stays so when the answer, such as an "ERR" line, does not match
    // the pattern; only requests is returned.
    std::sscanf(Control("stats").c_str(), "requests %ld accepted %ld open %ld", &requests,
                &accepted, &open);
    return requests;
}

std::string TMbsimProcess::Control(const std::string& line, int timeoutMs) {
    if (pid_ <= 0 || controlPort_ == 0) {
        return "ERR no control channel";
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Opened on the first call and kept for later calls until a failure closes it.
    if (control_ == INVALID_SOCKET) {
        control_ = PeerTCPSocket(false);
        // A connect on the loopback interface is answered at once.
        if (control_ == INVALID_SOCKET || PeerConnect(control_, uint16_t(controlPort_)) != 0) {
            CloseControl();
            return "ERR control connect to 127.0.0.1:" + std::to_string(controlPort_) + " failed";
        }
    }
    const std::string text = line + "\n";
    // A short send counts as a failure, the same as an error.
    if (PeerSend(control_, text.data(), text.size()) != int64_t(text.size())) {
        CloseControl();
        return "ERR control send failed";
    }
    const TReceive receive = [this](std::string& pending, Clock::time_point until,
                                    std::string& error) {
        return ReceiveControl(control_, pending, until, error);
    };
    std::string answer;
    std::string error;
    // Bytes after the answer's line end stay in controlPending_; each failure closes the channel
    // so that the next call connects afresh.
    if (!ReadLine(receive, controlPending_, deadline, answer, error)) {
        CloseControl();
        return "ERR control answer: " + error;
    }
    return answer;
}

void TMbsimProcess::CloseControl() {
    if (control_ != INVALID_SOCKET) {
        PeerClose(control_);
    }
    control_ = INVALID_SOCKET;
    // Dropping pending bytes keeps a reply from the broken connection from being read as the next
    // answer.
    controlPending_.clear();
}

int TMbsimProcess::Stop(int timeoutMs) {
    CloseControl();
    // The channel and output buffer are cleared even when no child runs.
    outputPending_.clear();
    if (!child_) {
        return -1;
    }
    const int code = child_->Stop(timeoutMs);
    child_.reset();
    // The ports and start-up line are reset so that the getters read as stopped and Start can run
    // again.
    pid_ = -1;
    port_ = 0;
    controlPort_ = 0;
    startupLine_.clear();
    return code;
}
