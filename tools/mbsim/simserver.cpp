#include "simserver.h"

#include <modbus/modbus-rtu.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mbsim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// A request that stops in the middle is given up after this silence.
constexpr int RtuByteTimeoutMs = 100;
// The station of the foreign frames of an RTU line that is never quiet: none a device
// on the line may have (1..247).
constexpr uint8_t StreamStation = 0xF8;
// Bytes of one burst of a TCP stream that is never quiet.
constexpr size_t StreamBurst = 16;

uint16_t Crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

// Writes the RTU checksum (low byte first) over the last two bytes of `frame`.
void PutCrc(std::vector<uint8_t>& frame) {
    const uint16_t crc = Crc16(frame.data(), frame.size() - 2);
    frame[frame.size() - 2] = uint8_t(crc & 0xFF);
    frame[frame.size() - 1] = uint8_t(crc >> 8);
}

int Word(const uint8_t* bytes) {
    return (bytes[0] << 8) | bytes[1];
}

// Length of an RTU request (CRC included) as far as its first `have` bytes tell: the
// function code fixes it, or the byte count that follows the addresses of a write.
int RtuRequestLength(const uint8_t* frame, int have) {
    switch (frame[1]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return 8;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return have >= 7 ? 9 + frame[6] : 7;
    case MODBUS_FC_MASK_WRITE_REGISTER:
        return 10;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        return have >= 11 ? 13 + frame[10] : 11;
    default:
        return 4;
    }
}

// The address ranges a request touches; `pdu` starts at the function code.
std::vector<TAddressRange> RequestRanges(const uint8_t* pdu) {
    switch (pdu[0]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return {{Word(pdu + 1), Word(pdu + 3)}};
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_MASK_WRITE_REGISTER:
        return {{Word(pdu + 1), 1}};
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        return {{Word(pdu + 1), Word(pdu + 3)}, {Word(pdu + 5), Word(pdu + 7)}};
    default:
        return {};
    }
}

// Waits up to `timeout` for the stop descriptor; true when the simulator stops.
bool WaitForStop(int stopFd, nanoseconds timeout) {
    if (timeout < nanoseconds(0)) {
        timeout = nanoseconds(0);
    }
    pollfd p{stopFd, POLLIN, 0};
    const timespec limit{time_t(timeout.count() / 1000000000), long(timeout.count() % 1000000000)};
    return ppoll(&p, 1, &limit, nullptr) > 0;
}

class TLink {
public:
    TLink(TSimState& state, modbus_t* ctx, const TLinkOptions& options, int stopFd)
        : state_(state), ctx_(ctx), options_(options), stopFd_(stopFd),
          fd_(modbus_get_socket(ctx)) {}
    ~TLink() {
        for (int fd : capture_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    TLinkEnd Run();

private:
    // Reads one RTU request whose first byte is waiting: its length, 0 when it was dropped
    // (incomplete or bad CRC), -1 when the line failed.
    int ReceiveRtu(uint8_t* frame);
    bool Handle(const uint8_t* request, int length);
    // Answers a request as the capture being replayed says.
    bool HandleReplay(const uint8_t* request, int length);
    // Sends the waiting input a replay is due to send before the next request.
    void SendStale();
    std::vector<uint8_t> Reply(const uint8_t* request, int length, int unit, int exception);
    void ApplyFaults(const TSimFaults& faults, std::vector<uint8_t>& answer) const;
    // The transaction identifier fault: the answer's identifier replaced (TCP only).
    void ApplyTidFault(TSimFaults::TTidFault fault, const uint8_t* request,
                       std::vector<uint8_t>& answer);
    bool Send(const std::vector<uint8_t>& answer);
    bool WriteAll(const uint8_t* data, size_t length);
    // One burst of the stream fault, dropped when the link cannot take it at once.
    void SendBurst();
    void Log(const std::string& text) const;

    TSimState& state_;
    modbus_t* ctx_;
    const TLinkOptions options_;
    const int stopFd_;
    const int fd_;
    // libmodbus writes its answer into capture_[0]; it is read back from capture_[1].
    int capture_[2] = {-1, -1};
    long handled_ = 0;
    // The transaction identifier of the previous request (-1: none yet) and the
    // random identifiers of the tid fault.
    long lastTid_ = -1;
    std::mt19937 tidRandom_{std::random_device{}()};
    // Replay: bytes to send at staleAt_ unless a request comes first.
    std::vector<uint8_t> stale_;
    Clock::time_point staleAt_;
};

TLinkEnd TLink::Run() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, capture_) != 0 ||
        fcntl(capture_[1], F_SETFL, O_NONBLOCK) != 0) {
        Log(std::string("cannot make the answer buffer: ") + strerror(errno));
        return leFailed;
    }
    uint8_t request[MODBUS_MAX_ADU_LENGTH];
    auto nextBurst = Clock::now();
    while (true) {
        // With the stream fault on, a burst goes out every period between requests.
        const int streamMs = state_.GetFaults().StreamMs;
        int timeout = -1;
        if (streamMs > 0) {
            const auto now = Clock::now();
            if (now >= nextBurst) {
                SendBurst();
                nextBurst = now + std::chrono::milliseconds(streamMs);
            }
            timeout = int(std::chrono::ceil<std::chrono::milliseconds>(nextBurst - now).count());
        }
        if (!stale_.empty()) {
            const auto now = Clock::now();
            if (now >= staleAt_) {
                SendStale();
            } else {
                const int left =
                    int(std::chrono::ceil<std::chrono::milliseconds>(staleAt_ - now).count());
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        }
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        const int ready = poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log(std::string("poll failed: ") + strerror(errno));
            return leFailed;
        }
        if (ready == 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            return leStopped;
        }
        if (options_.Rtu && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 &&
            (fds[1].revents & POLLIN) == 0) {
            Log("the serial line hung up");
            return leFailed;
        }
        // RTU requests are read here: the RTU server of libmodbus takes one unit only and, after
        // a request for another unit, swallows the next frame as that unit's answer.
        const int length = options_.Rtu ? ReceiveRtu(request) : modbus_receive(ctx_, request);
        if (length < 0) {
            if (!options_.Rtu) {
                if (errno != ECONNRESET) {
                    Log(std::string("closing the connection: ") + modbus_strerror(errno));
                }
                return lePeerLeft;
            }
            return leFailed;
        }
        if (length == 0) {
            continue;
        }
        if (!Handle(request, length)) {
            return lePeerLeft;
        }
    }
}

int TLink::ReceiveRtu(uint8_t* frame) {
    int have = 0;
    int need = 2;
    while (have < need) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, RtuByteTimeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            Log("request dropped: incomplete after " + std::to_string(have) + " bytes");
            tcflush(fd_, TCIFLUSH);
            return 0;
        }
        const ssize_t got = ready < 0 ? -1 : read(fd_, frame + have, size_t(need - have));
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            Log(std::string("the serial line failed: ") + (got == 0 ? "hung up" : strerror(errno)));
            return -1;
        }
        have += int(got);
        if (have >= 2) {
            need = std::min(RtuRequestLength(frame, have), MODBUS_RTU_MAX_ADU_LENGTH);
        }
    }
    const uint16_t crc = Crc16(frame, size_t(have - 2));
    if (frame[have - 2] != (crc & 0xFF) || frame[have - 1] != (crc >> 8)) {
        Log("request dropped: bad CRC");
        tcflush(fd_, TCIFLUSH);
        return 0;
    }
    return have;
}

void TLink::SendStale() {
    Log("replay: " + std::to_string(stale_.size()) + " bytes that waited before the next request");
    Send(stale_);
    stale_.clear();
}

bool TLink::HandleReplay(const uint8_t* request, int length) {
    const auto arrived = Clock::now();
    state_.CountRequest();
    if (!stale_.empty()) {
        // The request came before the bytes that waited for it: they are left out.
        Log("replay: the request came before " + std::to_string(stale_.size()) +
            " waiting bytes were due; they are left out");
        stale_.clear();
    }
    const TReplayStep step = options_.Replay->Take(request, size_t(length));
    if (!step.Found) {
        Log("replay: a request the capture does not hold, no answer");
        return true;
    }
    Log("replay: line " + std::to_string(step.Line) + ", " + std::to_string(step.Answer.size()) +
        " bytes" +
        (step.LatencyUs >= 0 ? " after " + std::to_string(step.LatencyUs / 1000) + " ms" : "") +
        (step.Close ? ", then the connection closes" : ""));
    if (step.LatencyUs > 0 && WaitForStop(stopFd_, std::chrono::microseconds(step.LatencyUs))) {
        return true;
    }
    if (!step.Answer.empty() && !Send(step.Answer)) {
        return false;
    }
    if (step.Last) {
        std::printf("mbsim: replay finished, %s\n", options_.Replay->Progress().c_str());
        std::fflush(stdout);
    }
    if (!step.StaleNext.empty()) {
        stale_ = step.StaleNext;
        staleAt_ = arrived + std::chrono::milliseconds(step.StaleAfterMs);
    }
    // A lost link: a TCP connection closes (a serial line has nothing to close).
    return !(step.Close && !options_.Rtu);
}

bool TLink::Handle(const uint8_t* request, int length) {
    if (options_.Replay != nullptr) {
        return HandleReplay(request, length);
    }
    const int header = modbus_get_header_length(ctx_);
    const int unit = request[header - 1];
    const uint8_t* pdu = request + header;
    const auto ranges = RequestRanges(pdu);
    state_.CountRequest();
    ++handled_;
    const TSimFaults faults = state_.GetFaults();

    std::string what = "unit " + std::to_string(unit) + " fc " + std::to_string(pdu[0]);
    for (const auto& range : ranges) {
        what += " addr " + std::to_string(range.Address) + " count " + std::to_string(range.Count);
    }
    if (!options_.Rtu && faults.DropAfter > 0 && handled_ > faults.DropAfter) {
        Log(what + ": connection dropped (fault)");
        return false;
    }
    if (options_.Rtu && unit == MODBUS_BROADCAST_ADDRESS) {
        // Every device on the line takes a broadcast and none answers it.
        for (int served : state_.GetUnits()) {
            Reply(request, length, served, 0);
        }
        Log(what + ": broadcast, no answer");
        return true;
    }
    if (!state_.Serves(unit)) {
        Log(what + ": unit not served, no answer");
        return true;
    }
    if (faults.Silent) {
        // A device that has hung: the request is taken and nothing ever comes back.
        Log(what + ": no answer (silent)");
        return true;
    }
    const int exception = faults.ExceptionFor(unit, ranges);
    std::vector<uint8_t> answer = Reply(request, length, unit, exception);
    const size_t full = answer.size();
    ApplyFaults(faults, answer);
    ApplyTidFault(faults.Tid, request, answer);
    std::string outcome = ": answer " + std::to_string(answer.size()) + " bytes";
    if (exception != 0) {
        outcome += ", exception " + std::to_string(exception);
    }
    if (answer.size() != full) {
        outcome += ", cut from " + std::to_string(full);
    }
    if (faults.WrongUnit) {
        outcome += ", wrong unit";
    }
    if (faults.BadCrc) {
        outcome += ", bad CRC";
    }
    // A late answer armed for this request comes instead of the usual delay.
    const int late = state_.TakeLate(unit, ranges);
    const int delayMs = late > 0 ? late : faults.DelayMs;
    if (delayMs > 0) {
        outcome += (late > 0 ? ", late " : ", delay ") + std::to_string(delayMs) + " ms";
    }
    Log(what + outcome);
    if (delayMs > 0 && WaitForStop(stopFd_, std::chrono::milliseconds(delayMs))) {
        return true;
    }
    return Send(answer);
}

void TLink::SendBurst() {
    // RTU: an answer of a station no device has, as another master's exchange would
    // put on the line; TCP: bytes that are no Modbus TCP frame.
    std::vector<uint8_t> burst;
    if (options_.Rtu) {
        burst = {StreamStation, MODBUS_FC_READ_HOLDING_REGISTERS, 2, 0x55, 0xAA, 0, 0};
        PutCrc(burst);
    } else {
        burst.assign(StreamBurst, 0xFF);
    }
    const ssize_t done = options_.Rtu
                             ? write(fd_, burst.data(), burst.size())
                             : send(fd_, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)done; // a full link drops the burst; the stream goes on with the next one
}

std::vector<uint8_t> TLink::Reply(const uint8_t* request, int length, int unit, int exception) {
    modbus_set_socket(ctx_, capture_[0]);
    state_.WithMemory(unit, [&](modbus_mapping_t* memory) {
        if (exception != 0) {
            modbus_reply_exception(ctx_, request, unsigned(exception));
        } else {
            modbus_reply(ctx_, request, length, memory);
        }
    });
    modbus_set_socket(ctx_, fd_);
    std::vector<uint8_t> answer;
    uint8_t buffer[MODBUS_MAX_ADU_LENGTH];
    ssize_t got;
    while ((got = read(capture_[1], buffer, sizeof buffer)) > 0) {
        answer.insert(answer.end(), buffer, buffer + got);
    }
    return answer;
}

void TLink::ApplyFaults(const TSimFaults& faults, std::vector<uint8_t>& answer) const {
    // The unit identifier is the first byte of an RTU frame and byte 6 of a TCP frame.
    const size_t unitAt = options_.Rtu ? 0 : 6;
    const size_t countAt = unitAt + 2;
    const uint8_t function = answer.size() > countAt ? answer[unitAt + 1] : 0;
    if (faults.Short > 0 && function >= MODBUS_FC_READ_COILS &&
        function <= MODBUS_FC_READ_INPUT_REGISTERS) {
        // A gateway that answers with fewer registers than asked, in a sound frame.
        const size_t cut = std::min<size_t>(size_t(faults.Short), answer[countAt]);
        const size_t dataEnd = countAt + 1 + answer[countAt];
        answer.erase(answer.begin() + long(dataEnd - cut), answer.begin() + long(dataEnd));
        answer[countAt] = uint8_t(answer[countAt] - cut);
        if (options_.Rtu) {
            PutCrc(answer);
        } else {
            const size_t length = answer.size() - 6;
            answer[4] = uint8_t(length >> 8);
            answer[5] = uint8_t(length & 0xFF);
        }
    }
    if (faults.WrongUnit && answer.size() > unitAt) {
        answer[unitAt] = uint8_t(answer[unitAt] + 1);
        if (options_.Rtu && answer.size() >= 4) {
            PutCrc(answer); // only the station is wrong, the frame is sound
        }
    }
    if (faults.BadCrc && options_.Rtu && answer.size() >= 2) {
        answer.back() ^= 0xFF;
    }
    answer.resize(answer.size() - std::min(answer.size(), size_t(faults.Truncate)));
}

void TLink::ApplyTidFault(TSimFaults::TTidFault fault, const uint8_t* request,
                          std::vector<uint8_t>& answer) {
    if (options_.Rtu) {
        return;
    }
    const uint16_t own = uint16_t(request[0] << 8 | request[1]);
    uint16_t tid = own;
    if (fault == TSimFaults::tfZero) {
        tid = 0;
    } else if (fault == TSimFaults::tfRandom) {
        do {
            tid = uint16_t(tidRandom_());
        } while (tid == own || tid == 0);
    } else if (fault == TSimFaults::tfStale) {
        // The first answer has no previous request: an identifier no request had.
        tid = lastTid_ >= 0 ? uint16_t(lastTid_) : uint16_t(own ^ 0x8000);
    }
    lastTid_ = own;
    if (answer.size() >= 2) {
        answer[0] = uint8_t(tid >> 8);
        answer[1] = uint8_t(tid & 0xFF);
    }
}

bool TLink::Send(const std::vector<uint8_t>& answer) {
    if (options_.PaceBaud == 0) {
        return WriteAll(answer.data(), answer.size());
    }
    // A pseudo-terminal moves bytes at once; a real line needs 3.5 characters of silence
    // before the answer and one character time per byte.
    const nanoseconds character(1000000000LL * options_.PaceBits / options_.PaceBaud);
    if (WaitForStop(stopFd_, character * 7 / 2)) {
        return true;
    }
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < answer.size()) {
        const auto elapsed = Clock::now() - start;
        const size_t due = std::min(answer.size(), size_t(elapsed / character));
        if (due > sent) {
            if (!WriteAll(answer.data() + sent, due - sent)) {
                return false;
            }
            sent = due;
        } else if (WaitForStop(stopFd_, start + character * long(sent + 1) - Clock::now())) {
            return true;
        }
    }
    return true;
}

bool TLink::WriteAll(const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t done = options_.Rtu ? write(fd_, data, length)
                                          : send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done > 0) {
            data += done;
            length -= size_t(done);
            continue;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 1000) > 0) {
                continue;
            }
        }
        Log(std::string("cannot send the answer: ") + strerror(errno));
        return false;
    }
    return true;
}

void TLink::Log(const std::string& text) const {
    if (options_.Verbose) {
        std::fprintf(stderr, "mbsim: %s\n", text.c_str());
    }
}

} // namespace

void ConfigureContext(modbus_t* ctx) {
    // A TCP request that stops in the middle is given up after 100 ms, so that a stop never
    // waits long. libmodbus sleeps the response time limit before some exception answers;
    // keep that short as this context never waits for responses.
    modbus_set_byte_timeout(ctx, 0, 100000);
    modbus_set_response_timeout(ctx, 0, 20000);
}

TLinkEnd ServeLink(TSimState& state, modbus_t* ctx, const TLinkOptions& options, int stopFd) {
    TLink link(state, ctx, options, stopFd);
    return link.Run();
}

} // namespace mbsim
