// Request/answer round trips on loopback: 12 bytes out, 13 back, against an
// echo-style peer, through the network port (TNetworkPort::IOCommandSync) and
// through a plain blocking socket doing the same exchange. BM_TCPPortVsPlainSocket
// runs both in turns within one run and reports their ratio.
#include "loopbackpeer.h"
#include "mainthread.h"
#include "networkport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace {

constexpr size_t RequestSize = 12;
constexpr size_t AnswerSize = 13;

TBytes MakeRequest() {
    TBytes request(RequestSize);
    for (size_t i = 0; i < RequestSize; ++i)
        request[i] = static_cast<uint8_t>(i * 7 + 1);
    return request;
}

// A network port connected to a peer.
class TPortClient {
public:
    explicit TPortClient(uint16_t PeerPort) : FPort(std::make_unique<TNetworkPort>(nullptr)) {
        FPort->SetHostName("127.0.0.1");
        FPort->SetPortNumber(PeerPort);
        FPort->SetTimeout(1000);
        FPort->SetActive(true);
        if (!MainThreadQueue().ProcessUntil([this] { return FPort->ReallyActive(); }, 5000))
            throw std::runtime_error("the port did not connect");
    }
    bool RoundTrip(const TBytes& Request) {
        FPort->IOCommandSync(iocWriteRead, RequestSize, Request, AnswerSize, 1, 0, &FPacket);
        return FPacket.ReadIOResult == iorOK && FPacket.WriteIOResult == iorOK;
    }

private:
    std::unique_ptr<TNetworkPort> FPort;
    TIOPacket FPacket;
};

// A plain blocking socket doing the same exchange.
class TPlainClient {
public:
    explicit TPlainClient(uint16_t PeerPort) {
        FSocket = PeerTCPSocket(false);
        if (FSocket == INVALID_SOCKET || PeerConnect(FSocket, PeerPort) != 0)
            throw std::runtime_error("the plain socket did not connect");
    }
    ~TPlainClient() { PeerClose(FSocket); }
    bool RoundTrip(const TBytes& Request) {
        if (!PeerWriteAll(FSocket, Request.data(), Request.size()))
            return false;
        return PeerReadExactly(FSocket, FAnswer, AnswerSize, 1000);
    }

private:
    TSocket FSocket = INVALID_SOCKET;
    uint8_t FAnswer[AnswerSize];
};

// Both clients, each with a peer of its own.
struct TBenchPeers {
    TLoopbackTCPPeer PortPeer{TLoopbackTCPPeer::RequestAnswer(RequestSize, EchoPlusSum)};
    TLoopbackTCPPeer PlainPeer{TLoopbackTCPPeer::RequestAnswer(RequestSize, EchoPlusSum)};
    TBenchPeers() {
        if (!PortPeer.Listen() || !PlainPeer.Listen())
            throw std::runtime_error("cannot listen on 127.0.0.1");
    }
};

template <class Client> void RunRoundTrips(benchmark::State& state, Client& client) {
    const TBytes request = MakeRequest();
    for (auto _ : state) {
        if (!client.RoundTrip(request)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TCPPortWriteRead(benchmark::State& state) {
    TBenchPeers peers;
    TPortClient client(peers.PortPeer.GetPort());
    RunRoundTrips(state, client);
}
BENCHMARK(BM_TCPPortWriteRead)->UseRealTime();

void BM_PlainSocketWriteRead(benchmark::State& state) {
    TBenchPeers peers;
    TPlainClient client(peers.PlainPeer.GetPort());
    RunRoundTrips(state, client);
}
BENCHMARK(BM_PlainSocketWriteRead)->UseRealTime();

// Both clients take turns round trip by round trip, so that both see the same
// machine state (a slice of many round trips of one client after a pause of the
// other favours whichever runs second); counters give round trips per second of
// each and the ratio port / plain.
void BM_TCPPortVsPlainSocket(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int Pairs = 500;
    TBenchPeers peers;
    TPortClient port(peers.PortPeer.GetPort());
    TPlainClient plain(peers.PlainPeer.GetPort());
    const TBytes request = MakeRequest();
    Clock::duration portTime{};
    Clock::duration plainTime{};
    int64_t pairs = 0;
    for (auto _ : state) {
        for (int i = 0; i < Pairs; ++i) {
            const auto t0 = Clock::now();
            const bool portOk = port.RoundTrip(request);
            const auto t1 = Clock::now();
            const bool plainOk = plain.RoundTrip(request);
            const auto t2 = Clock::now();
            if (!portOk || !plainOk) {
                state.SkipWithError("exchange failed");
                return;
            }
            portTime += t1 - t0;
            plainTime += t2 - t1;
        }
        pairs += Pairs;
    }
    const double portSeconds = std::chrono::duration<double>(portTime).count();
    const double plainSeconds = std::chrono::duration<double>(plainTime).count();
    if (pairs == 0 || portSeconds <= 0 || plainSeconds <= 0)
        return;
    const double portRate = static_cast<double>(pairs) / portSeconds;
    const double plainRate = static_cast<double>(pairs) / plainSeconds;
    state.counters["port_rt_per_s"] = portRate;
    state.counters["plain_rt_per_s"] = plainRate;
    state.counters["ratio"] = portRate / plainRate;
}
BENCHMARK(BM_TCPPortVsPlainSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
