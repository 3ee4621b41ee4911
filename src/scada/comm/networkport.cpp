#include "networkport.h"

#include "exception.h"
#include "mainthread.h"
#include "socketio.h"
#include "socketops.h"
#include "textutils.h"
#include "wakeup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

namespace {

// Requests to the connect thread.
constexpr uint32_t kConnectConnect = 0;
constexpr uint32_t kConnectLost = 1;
constexpr uint32_t kConnectStopReconnect = 2;
constexpr uint32_t kConnectDisconnect = 3;
constexpr uint32_t kConnectLastRequest = 100;

// A host that is neither a device's IPv4 or IPv6 address nor a host name: the host
// text as given.
constexpr const char* SInvalidHostFmt =
    "The address \"%s\" is not a valid IPv4 or IPv6 address or host name";
constexpr const char* SInvalidPortValue = "The port value must be between 1 and 65535!";
// What separates the parts of a dotted IPv4 address.
constexpr const char* SIPv4PartDelimiter = ".";

// Pause between two passes of the connect thread.
constexpr int ConnectPassMs = 250;
// Socket buffer sizes, each way.
constexpr int SocketBufferSize = 16384;
// At most this much unread input is drained from a socket before it is closed.
constexpr size_t DrainLimit = 65536;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string TrimBlanks(const std::string& s) {
    size_t first = 0;
    size_t last = s.size();
    while (first < last && static_cast<unsigned char>(s[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(s[last - 1]) <= ' ')
        --last;
    return s.substr(first, last - first);
}

// A whole decimal number 0..255 made of digits only.
bool ParseAddressPart(const std::string& part, uint8_t& value) {
    if (part.empty())
        return false;
    unsigned n = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 255)
            return false;
    }
    value = static_cast<uint8_t>(n);
    return true;
}

// A dotted IPv4 address of a device: four parts 0..255, the first and the last
// neither 0 nor 255 (so neither all zero nor all 255).
bool ParseIPv4(const std::string& text, uint8_t (&parts)[4]) {
    const TStringArray split = SplitByDelimiter(SIPv4PartDelimiter, text);
    if (split.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i)
        if (!ParseAddressPart(split[i], parts[i]))
            return false;
    const bool allZero = (parts[0] | parts[1] | parts[2] | parts[3]) == 0;
    const bool all255 = (parts[0] & parts[1] & parts[2] & parts[3]) == 255;
    return parts[0] != 0 && parts[0] != 255 && parts[3] != 0 && parts[3] != 255 && !allZero &&
           !all255;
}

bool AllDigits(const std::string& Text) {
    return !Text.empty() &&
           std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host name as the name service takes it: labels of letters, digits and hyphens (1
// to 63, no hyphen first or last) joined by dots, 253 characters at most. A text of
// digits and dots only is an IPv4 address or nothing, and a name whose last label is
// all digits is taken for a mistyped address.
bool IsHostName(const std::string& Text) {
    if (Text.empty() || Text.size() > 253 ||
        Text.find_first_not_of("0123456789.") == std::string::npos)
        return false;
    const TStringArray labels = SplitByDelimiter(SIPv4PartDelimiter, Text);
    for (const std::string& label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
    }
    return !AllDigits(labels.back());
}

// Reads and drops what is waiting on the socket, at most DrainLimit bytes; the first
// of them go to Kept when it is given.
void DropWaiting(TSocket s, TBytes* Kept = nullptr) {
    uint8_t buf[4096];
    size_t drained = 0;
    while (drained < DrainLimit) {
        const int64_t r = SocketReadWaiting(SocketHandle(s), buf, sizeof(buf));
        if (r <= 0)
            break;
        drained += static_cast<size_t>(r);
        KeepDiscarded(Kept, buf, static_cast<size_t>(r));
    }
}

// Shuts down the sending side, drains what is still waiting and closes the socket.
void ShutdownAndClose(TSocket s) {
    SocketShutdownSend(s);
    DropWaiting(s);
    SocketClose(s);
}

} // namespace

// ---- TConnectThread ----------------------------------------------------------------

TConnectThread::TConnectThread(bool CreateSuspended)
    : TCrossThread(CreateSuspended), FMessageQueue(std::make_unique<TMessageSpool>()),
      FWakeUp(std::make_unique<TWakeHandle>()), FPosted(std::make_unique<TWakeHandle>()) {}

TConnectThread::~TConnectThread() {
    TerminateAndWait();
}

void TConnectThread::Post(uint32_t Request) {
    FMessageQueue->PostMessage(Request, nullptr, nullptr, false);
    FPosted->Signal();
}

void TConnectThread::Connect() {
    Post(kConnectConnect);
}

void TConnectThread::NotifyDisconnect() {
    Post(kConnectLost);
}

void TConnectThread::StopAutoReconnect() {
    Post(kConnectStopReconnect);
}

void TConnectThread::Disconnect() {
    Post(kConnectDisconnect);
}

void TConnectThread::Terminate() {
    TCrossThread::Terminate();
    FWakeUp->Signal();
}

void TConnectThread::WaitEnd() {
    while (FEnd.WaitFor(5) != wrSignaled) {
        // A thread that never ran its body cannot set FEnd.
        if (!Started() || Finished())
            return;
        if (IsMainThread())
            MainThreadQueue().ProcessSyncRequests();
    }
}

void TConnectThread::SleepPass() {
    if (!FWakeUp->Valid() || !FPosted->Valid()) {
        CrossSleep(ConnectPassMs);
        return;
    }
    if (!FActive && !FTimerRunning) {
        // Nothing to watch: sleep until a request comes (or Terminate). The request then
        // takes effect at the end of a pass, as it would while passes run, so a port
        // opened is seen connecting before it is connected.
        (void)WaitReady(FPosted->Handle(), wfRead, -1, FWakeUp.get());
    }
    FPosted->Clear();
    (void)WaitReady(NoWaitHandle, wfRead, ConnectPassMs, FWakeUp.get());
}

void TConnectThread::RunPass() {
    auto startTimer = [this] {
        if (!FTimerRunning) {
            FTimerRunning = true;
            FTimerStart = NowMs();
        }
    };

    TMSMsg msg;
    while (!Terminated() &&
           FMessageQueue->PeekMessage(msg, kConnectConnect, kConnectLastRequest, true)) {
        switch (msg.MsgID) {
        case kConnectConnect: {
            FActive = true;
            bool ok = false;
            FConnectSocket(ok);
            if (ok)
                FTimerRunning = false;
            else if (FAutoReconnect.load() == 1)
                startTimer();
            break;
        }
        case kConnectLost:
            if (FActive)
                startTimer();
            break;
        case kConnectStopReconnect:
            FTimerRunning = false;
            break;
        case kConnectDisconnect: {
            FActive = false;
            bool closed = false;
            FDisconnectSocket(closed);
            FTimerRunning = false;
            break;
        }
        default:
            break;
        }
    }

    if (FActive && !Terminated()) {
        bool ok = false;
        FCheckSocket(ok);
        if (!ok)
            startTimer();
    }

    if (FAutoReconnect.load() == 1 && FTimerRunning &&
        NowMs() - FTimerStart >= FReconnectInterval.load() && !Terminated()) {
        FTimerStart = NowMs();
        bool ok = false;
        FReconnectSocket(ok);
        if (ok)
            FTimerRunning = false;
    }
}

void TConnectThread::Execute() {
    CrossSetThreadName("tcp connect");
    while (!Terminated()) {
        try {
            RunPass();
        } catch (...) {
            // The pass is abandoned; the next one begins.
        }
        if (!Terminated())
            SleepPass();
    }
    FActive = false;
    try {
        bool closed = false;
        FDisconnectSocket(closed);
    } catch (...) {
    }
    FTimerRunning = false;
    FEnd.SetEvent();
}

// ---- TNetworkPort ------------------------------------------------------------------

TNetworkPort::TNetworkPort(TComponent* AOwner)
    : TCommPortDriver(AOwner), FConnectThread(std::make_unique<TConnectThread>(true)) {
    FConnectThread->SetEnableAutoReconnect(true);
    FConnectThread->SetReconnectInterval(5000);
    FConnectThread->SetOnCheckSocket(MakeHandler<&TNetworkPort::CheckSocket>(this));
    FConnectThread->SetOnConnectSocket(MakeHandler<&TNetworkPort::ConnectSocket>(this));
    FConnectThread->SetOnDisconnectSocket(MakeHandler<&TNetworkPort::CloseMySocket>(this));
    FConnectThread->SetOnReconnectSocket(MakeHandler<&TNetworkPort::ReconnectSocket>(this));
    FConnectThread->WakeUp();
}

TNetworkPort::~TNetworkPort() {
    // The connect thread ends first, raising no more events: it closes the socket as
    // it ends (a transfer in progress ends at once), and a connect in progress is
    // abandoned at once.
    FClosing.store(true);
    AbortTransfers();
    FConnectThread->Terminate();
    FConnectThread->WaitEnd();
    FConnectThread.reset();
    // Destroying state, protocols told, notification thread ended, Active = false.
    ShutdownPort();
}

bool TNetworkPort::ReallyActive() {
    return GetActive() && FSocket.load() != INVALID_SOCKET;
}

std::string TNetworkPort::GetHost() {
    std::lock_guard<std::mutex> lock(FHostCS);
    return FHostName;
}

void TNetworkPort::SetHostName(const std::string& Target) {
    DoExceptionInActive();
    const std::string trimmed = TrimBlanks(Target);
    std::lock_guard<std::mutex> lock(FHostCS);
    if (trimmed == FHostName)
        return;
    if (trimmed.empty()) {
        FHostName.clear();
        return;
    }
    uint8_t parts[4];
    if (!ParseIPv4(Target, parts) && !IsIPv6Literal(Target) && !IsHostName(Target))
        throw Exception(FormatText(SInvalidHostFmt, Target.c_str()));
    FHostName = Target;
}

void TNetworkPort::SetPortNumber(int32_t PN) {
    DoExceptionInActive();
    if (PN < 1 || PN > 65535)
        throw Exception(SInvalidPortValue);
    FPortNumber.store(PN);
}

void TNetworkPort::SetTimeout(int32_t T) {
    DoExceptionInActive();
    FTimeout.store(T);
}

void TNetworkPort::SetPortType(TPortType PT) {
    DoExceptionInActive();
    FPortType.store(PT);
}

void TNetworkPort::SetExclusive(bool B) {
    if (IsLoading())
        FExclusiveReaded = B;
    else
        FExclusiveDevice = B;
}

bool TNetworkPort::GetEnableAutoReconect() const {
    return FConnectThread->GetEnableAutoReconnect();
}

void TNetworkPort::SetEnableAutoReconnect(bool V) {
    FConnectThread->SetEnableAutoReconnect(V);
    if (!V)
        FConnectThread->StopAutoReconnect();
}

int32_t TNetworkPort::GetReconnectInterval() const {
    return FConnectThread->GetReconnectInterval();
}

void TNetworkPort::SetReconnectInterval(int32_t V) {
    FConnectThread->SetReconnectInterval(V);
}

void TNetworkPort::SetTls(bool On, const TTlsSettings& Settings) {
    DoExceptionInActive();
    std::lock_guard<std::mutex> lock(FHostCS);
    FTlsOn = On;
    FTlsSettings = Settings;
    FTlsReport = TTlsReport{};
}

bool TNetworkPort::GetTlsOn() {
    std::lock_guard<std::mutex> lock(FHostCS);
    return FTlsOn;
}

TTlsSettings TNetworkPort::GetTlsSettings() {
    std::lock_guard<std::mutex> lock(FHostCS);
    return FTlsSettings;
}

TTlsReport TNetworkPort::GetTlsReport() {
    std::lock_guard<std::mutex> lock(FHostCS);
    return FTlsReport;
}

void TNetworkPort::Loaded() {
    FExclusiveDevice = FExclusiveReaded;
    TCommPortDriver::Loaded();
}

bool TNetworkPort::ComSettingsOK() {
    const int32_t port = FPortNumber.load();
    return !GetHost().empty() && port > 0 && port < 65536;
}

void TNetworkPort::PortStart(bool& Ok) {
    if (FConnectThread)
        FConnectThread->Connect();
    Ok = true;
    errno = 0;
}

void TNetworkPort::PortStop(bool& Ok) {
    if (FConnectThread && (!PortDestroying() || FExclusiveDevice))
        FConnectThread->Disconnect();
    Ok = true;
    errno = 0;
}

void TNetworkPort::ClearAllBuffers() {}

void TNetworkPort::DiscardWaitingInput(TBytes& Kept) {
    const TSocket s = FSocket.load();
    if (s == INVALID_SOCKET)
        return;
    if (!FTlsLink) {
        DropWaiting(s, &Kept);
        return;
    }
    uint8_t buf[4096];
    for (size_t drained = 0; drained < DrainLimit;) {
        const int64_t r = FTlsLink->ReadWaiting(buf, sizeof(buf));
        if (r <= 0)
            break;
        drained += static_cast<size_t>(r);
        KeepDiscarded(&Kept, buf, static_cast<size_t>(r));
    }
}

bool TNetworkPort::DiscardInput(uint32_t MaxBytes, uint32_t MaxMs, TBytes* Kept) {
    const TSocket s = FSocket.load();
    if (s != INVALID_SOCKET && FTlsLink) {
        // The socket's readiness says nothing of what the TLS link holds decrypted:
        // the link is read until it stays quiet for a quarter of the time limit.
        const int32_t quiet = std::max<int32_t>(FTimeout.load() / 4, 1);
        const int64_t end = NowMs() + MaxMs;
        uint8_t buf[512];
        for (uint32_t taken = 0; taken < MaxBytes && NowMs() < end;) {
            const int32_t r = FTlsLink->Recv(buf, std::min<uint32_t>(sizeof(buf), MaxBytes - taken),
                                             quiet, AbortHandle());
            if (r == kSocketTimeout)
                return true;
            if (r <= 0)
                return false;
            taken += static_cast<uint32_t>(r);
            KeepDiscarded(Kept, buf, static_cast<size_t>(r));
        }
        return false;
    }
    // Quiet: nothing for a quarter of the time limit, as on the serial line.
    return s != INVALID_SOCKET &&
           DiscardFromHandle(SocketHandle(s), SocketReadWaiting,
                             std::max<int32_t>(FTimeout.load() / 4, 1), MaxBytes, MaxMs, Kept);
}

uint32_t TNetworkPort::AnswerTimeLimitMs(uint32_t Bytes) {
    return AnswerTimeLimitAtMs(Bytes, FTimeout.load());
}

uint32_t TNetworkPort::AnswerTimeLimitAtMs(uint32_t /*Bytes*/, int32_t TimeoutMs) {
    // Every read attempt waits Timeout for the next bytes.
    return static_cast<uint32_t>(std::max<int32_t>(TimeoutMs, 0)) * GetReadRetries();
}

void TNetworkPort::NeedSleepBetweenRW() {
    if (FDelayBetweenCmds > 0)
        CrossSleep(FDelayBetweenCmds);
}

void TNetworkPort::DoReconnect() {
    if (FConnectThread)
        FConnectThread->NotifyDisconnect();
}

void TNetworkPort::DoPortOpenError(TObject* Sender) {
    DoReconnect();
    TCommPortDriver::DoPortOpenError(Sender);
}

void TNetworkPort::DoPortDisconnected(TObject* Sender) {
    DoReconnect();
    TCommPortDriver::DoPortDisconnected(Sender);
}

void TNetworkPort::TransferHalf(TIOPacket* Packet, bool WriteCmd) {
    const uint32_t wanted = WriteCmd ? Packet->ToWrite : Packet->ToRead;
    TBytes& buffer = WriteCmd ? Packet->BufferToWrite : Packet->BufferToRead;
    uint32_t& moved = WriteCmd ? Packet->Written : Packet->Received;
    uint32_t& retries = WriteCmd ? Packet->WriteRetries : Packet->ReadRetries;
    TIOResult& result = WriteCmd ? Packet->WriteIOResult : Packet->ReadIOResult;

    const TConnectEvent closeSocket = MakeHandler<&TNetworkPort::CloseMySocket>(this);
    const TDisconnectedEvent disconnected = MakeHandler<&TNetworkPort::RaiseDisconnected>(this);
    const int32_t timeout = FTimeout.load();
    // Never beyond the buffer; a shorter buffer leaves the half incomplete.
    const uint32_t toMove = std::min<uint32_t>(wanted, static_cast<uint32_t>(buffer.size()));
    uint32_t attempts = 0;
    bool gone = false;
    moved = 0;
    if (FSocket.load() == INVALID_SOCKET) {
        // The other half of this transfer found the connection gone and has already
        // closed the socket and raised the disconnected event: this half does not run,
        // and the loss is not reported a second time.
        retries = 0;
        result = iorNotReady;
        CommError(WriteCmd, result);
        return;
    }
    while (moved < toMove && attempts < retries) {
        const TSocket s = FSocket.load();
        const int32_t r = MoveBytes(WriteCmd, buffer.data() + moved, toMove - moved, timeout);
        if (r > 0) {
            moved += static_cast<uint32_t>(r);
            continue;
        }
        if (TransfersAborted()) {
            // The port is being closed: not a fault of the connection.
            retries = attempts;
            result = iorNotReady;
            return;
        }
        bool incRetries = false;
        result = iorTimeOut;
        if (TlsLinkEnded()) {
            // The session is over whatever the socket says: the link is lost.
            result = iorPortError;
            bool closed = false;
            CloseMySocket(closed);
            RaiseDisconnected();
            gone = true;
            break;
        }
        if (!CheckConnection(result, incRetries, s, closeSocket, disconnected)) {
            gone = true; // the check set the result, closed the socket and told the user
            break;
        }
        ++attempts;
    }
    retries = attempts;
    if (!gone)
        result = moved < wanted ? iorTimeOut : iorOK;
    if (result != iorOK)
        CommError(WriteCmd, result);
}

int32_t TNetworkPort::MoveBytes(bool WriteCmd, uint8_t* Data, uint32_t Len, int32_t Timeout) {
    const TWakeHandle* cancel = AbortHandle();
    if (FTlsLink)
        return WriteCmd ? FTlsLink->Send(Data, Len, Timeout, cancel)
                        : FTlsLink->Recv(Data, Len, Timeout, cancel);
    const TSocket s = FSocket.load();
    return WriteCmd ? SendWithTimeout(s, Data, Len, 0, Timeout, cancel)
                    : RecvWithTimeout(s, Data, Len, 0, Timeout, cancel);
}

bool TNetworkPort::TlsLinkEnded() {
    if (!FTlsLink || !FTlsLink->Broken())
        return false;
    if (const std::string why = FTlsLink->BrokenText(); !why.empty()) {
        std::lock_guard<std::mutex> lock(FHostCS);
        FTlsReport.Failure = TTlsFailure::PeerRefusedCert;
        FTlsReport.Text = why;
    }
    return true;
}

void TNetworkPort::Read(TIOPacket* Packet) {
    TransferHalf(Packet, false);
}

void TNetworkPort::Write(TIOPacket* Packet) {
    TransferHalf(Packet, true);
}

void TNetworkPort::StoreSocket(TSocket S, std::unique_ptr<TTlsLink> Link) {
    // Under the I/O mutex, so a socket is never closed under a running transfer.
    std::lock_guard<std::recursive_mutex> lock(IOCmdCS());
    // Another socket is another link; it is numbered before a transfer can use it.
    if (S != FSocket.load())
        NewLink();
    if (FTlsLink)
        FTlsLink->Close();
    FTlsLink = std::move(Link);
    const TSocket old = FSocket.exchange(S);
    if (old != INVALID_SOCKET)
        ShutdownAndClose(old);
}

bool TNetworkPort::StartTls(TSocket S, std::unique_ptr<TTlsLink>& Link) {
    TTlsSettings settings;
    std::string host;
    {
        std::lock_guard<std::mutex> lock(FHostCS);
        if (!FTlsOn)
            return true;
        settings = FTlsSettings;
        host = FHostName;
    }
    // A handshake takes a few round trips and the device's signature: three of the
    // port's time limits, at least three seconds.
    const int32_t limit = std::max<int32_t>(FTimeout.load() * 3, 3000);
    TTlsReport report;
    Link = TTlsLink::Open(S, settings, host, limit, FConnectThread->TerminationHandle(), report);
    std::lock_guard<std::mutex> lock(FHostCS);
    FTlsReport = report;
    return Link != nullptr;
}

void TNetworkPort::ConnectSocket(bool& Ok) {
    Ok = false;
    const bool tcp = FPortType.load() == ptTCP;
    const int32_t timeout = FTimeout.load();
    const std::string host = GetHost();
    TSocket s = INVALID_SOCKET;
    bool connected = false;

    if (host.empty()) {
        // No address: nothing to connect to.
        errno = EDESTADDRREQ;
        RefreshLastOSError();
    } else {
        // Each address the name stands for in turn (a name may have an IPv6 and an
        // IPv4 address, of which only one answers); the last failure tells why.
        for (const TResolvedAddress& address :
             ResolveHost(host, static_cast<uint16_t>(FPortNumber.load()), tcp)) {
            if (FClosing.load())
                break;
            s = SocketOpenFor(address.Family, tcp, SocketBufferSize);
            if (s != INVALID_SOCKET && SetBlockingMode(s, kModeNonBlocking) == 0 &&
                ConnectWithTimeout(s, reinterpret_cast<const sockaddr*>(address.Address.Record),
                                   address.Address.Length, timeout,
                                   FConnectThread->TerminationHandle()) == 0) {
                connected = true;
                break;
            }
            const int error = errno;
            if (s != INVALID_SOCKET)
                SocketClose(s);
            s = INVALID_SOCKET;
            errno = error;
        }
        if (!connected)
            RefreshLastOSError();
    }

    std::unique_ptr<TTlsLink> link;
    if (connected && !StartTls(s, link)) {
        connected = false;
        errno = ECONNREFUSED;
        RefreshLastOSError();
    }
    if (connected) {
        Ok = true;
        StoreSocket(s, std::move(link));
        if (!FClosing.load())
            CommPortOpened();
        return;
    }
    if (s != INVALID_SOCKET) {
        SocketShutdownSend(s);
        SocketClose(s);
    }
    bool closed = false;
    CloseMySocket(closed);
    Ok = false;
    if (!FClosing.load())
        CommPortOpenError();
}

void TNetworkPort::CloseMySocket(bool& Closed) {
    StoreSocket(INVALID_SOCKET);
    Closed = true;
}

void TNetworkPort::CheckSocket(bool& Ok) {
    Ok = ReallyActive();
}

void TNetworkPort::ReconnectSocket(bool& Ok) {
    bool closed = false;
    CloseMySocket(closed);
    ConnectSocket(Ok);
}
