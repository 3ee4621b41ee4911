// The network communication port: a TCP or UDP connection to a device at an IPv4 or
// IPv6 address or a host name. Transfers run with time limits on the caller's thread; connecting,
// disconnecting and reconnecting run on a companion thread (TConnectThread), so the
// main thread and the scan threads never wait for a connection to be made.
//
// Setting Active to true raises the opened event at once; the connect thread then
// connects and raises the opened event again on success or the open-error event on
// failure, and retries every ReconnectRetryInterval ms while EnableAutoReconnect is
// on. A transfer that finds the connection gone closes the socket, raises the
// disconnected event and the port reconnects by itself. Transfers run only while the
// port is active and a socket is connected (ReallyActive): after Active = false the
// next transfer is refused at once, and one in progress ends at once.
//
// With TLS on (SetTls), each connection is a Modbus/TCP Security link: the connect
// thread shakes hands after connecting and a handshake that fails counts as a failed
// connection (never a plain one); transfers then pass through the TLS link, the frames
// unchanged. TlsReport tells what the last handshake learned and why it failed.
#pragma once

#include "commport.h"
#include "crossevent.h"
#include "crossthread.h"
#include "messagespool.h"
#include "sockettypes.h"
#include "tlslink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class TWakeHandle;

// Connects, disconnects and reconnects the port's socket on its own thread. The port
// posts requests to it; every 250 ms the thread takes the queued requests, checks the
// socket while a connection is wanted and, with auto-reconnect on, tries again once
// the reconnect interval has passed since the last attempt (or since the loss).
class TConnectThread : public TCrossThread {
public:
    explicit TConnectThread(bool CreateSuspended = true);
    ~TConnectThread() override;

    // The four handlers through which the thread works on the socket; set them
    // before WakeUp.
    void SetOnCheckSocket(const TConnectEvent& V) { FCheckSocket = V; }
    void SetOnConnectSocket(const TConnectEvent& V) { FConnectSocket = V; }
    void SetOnDisconnectSocket(const TConnectEvent& V) { FDisconnectSocket = V; }
    void SetOnReconnectSocket(const TConnectEvent& V) { FReconnectSocket = V; }

    // Requests, taken by the thread within one pass (250 ms); a thread asleep because
    // there was nothing to watch is woken by them.
    void Connect();
    void NotifyDisconnect();
    void StopAutoReconnect();
    void Disconnect();

    // Flags the thread to stop and wakes it at once, also out of a connect wait.
    void Terminate() override;
    // Waits until the thread body has finished (after Terminate); on the main thread,
    // calls waiting for the main thread are served in the meantime.
    void WaitEnd();

    bool GetEnableAutoReconnect() const { return FAutoReconnect.load() == 1; }
    void SetEnableAutoReconnect(bool AValue) { FAutoReconnect.store(AValue ? 1 : 0); }
    int32_t GetReconnectInterval() const { return FReconnectInterval.load(); }
    void SetReconnectInterval(int32_t AValue) { FReconnectInterval.store(AValue); }

    // Signalled once the thread is asked to terminate; a connect wait on this thread
    // watches it to end early.
    const TWakeHandle* TerminationHandle() const { return FWakeUp.get(); }

protected:
    void Execute() override;

private:
    void RunPass();
    // Waits for the next pass, 250 ms; with nothing to watch (the port closed, no
    // reconnection pending) first until a request comes or Terminate.
    void SleepPass();
    void Post(uint32_t Request);

    bool FActive = false;
    TConnectEvent FCheckSocket;
    TConnectEvent FConnectSocket;
    TConnectEvent FDisconnectSocket;
    TCrossEvent FEnd{true, false};
    TConnectEvent FReconnectSocket;
    std::unique_ptr<TMessageSpool> FMessageQueue;
    std::atomic<int32_t> FAutoReconnect{1};
    std::atomic<int32_t> FReconnectInterval{5000};
    std::unique_ptr<TWakeHandle> FWakeUp;
    // Signalled while requests wait (a separate handle: a request must not end a
    // connect wait, only Terminate does).
    std::unique_ptr<TWakeHandle> FPosted;
    // The reconnect timer; used by the thread only.
    bool FTimerRunning = false;
    int64_t FTimerStart = 0;
};

class TNetworkPort : public TCommPortDriver {
public:
    explicit TNetworkPort(TComponent* AOwner);
    ~TNetworkPort() override;

    // Transfers can run exactly while the port is active and a socket is connected.
    bool ReallyActive() override;
    // Timeout for every read attempt.
    uint32_t AnswerTimeLimitMs(uint32_t Bytes) override;
    uint32_t AnswerTimeLimitAtMs(uint32_t Bytes, int32_t TimeoutMs) override;

    // ---- Published properties ----
    // A dotted IPv4 address, an IPv6 address or a host name (resolved on every
    // connection, by the connect thread). Empty (or spaces only) clears it.
    std::string GetHost();
    void SetHostName(const std::string& Target);
    int32_t GetPort() const { return FPortNumber.load(); }
    void SetPortNumber(int32_t PN);
    // Limit in ms for connecting and for each send or receive wait.
    int32_t GetTimeout() const { return FTimeout.load(); }
    void SetTimeout(int32_t T);
    TPortType GetPortType() const { return FPortType.load(); }
    void SetPortType(TPortType PT);
    void SetExclusive(bool B);
    bool GetEnableAutoReconect() const;
    bool GetEnableAutoReconnect() const { return GetEnableAutoReconect(); }
    void SetEnableAutoReconnect(bool V);
    int32_t GetReconnectInterval() const;
    int32_t GetReconnectRetryInterval() const { return GetReconnectInterval(); }
    void SetReconnectInterval(int32_t V);
    // Modbus/TCP Security: every connection made while On is a TLS link with Settings;
    // set while the port is closed.
    void SetTls(bool On, const TTlsSettings& Settings);
    bool GetTlsOn();
    TTlsSettings GetTlsSettings();
    // What the last TLS handshake learned, and why the last TLS link failed or ended
    // (empty Text while it holds).
    TTlsReport GetTlsReport();

protected:
    void Read(TIOPacket* Packet) override;
    void Write(TIOPacket* Packet) override;
    void NeedSleepBetweenRW() override;
    void PortStart(bool& Ok) override;
    void PortStop(bool& Ok) override;
    bool ComSettingsOK() override;
    void ClearAllBuffers() override;
    void DiscardWaitingInput(TBytes& Kept) override;
    bool DiscardInput(uint32_t MaxBytes, uint32_t MaxMs, TBytes* Kept) override;
    void DoPortOpenError(TObject* Sender) override;
    void DoPortDisconnected(TObject* Sender) override;
    void Loaded() override;

    // Socket operations of the connect thread.
    void ConnectSocket(bool& Ok);
    void CloseMySocket(bool& Closed);
    void CheckSocket(bool& Ok);
    void ReconnectSocket(bool& Ok);
    // Asks the connect thread to reconnect (a connection was lost or refused).
    void DoReconnect();

private:
    // One half of a transfer (Read and Write are twins): moves the wanted bytes with at
    // most the packet's retries of Timeout ms each, telling a silent peer from a lost
    // connection after each empty wait; stores the waits made, the byte count and the
    // outcome in the packet, and reports a failure.
    void TransferHalf(TIOPacket* Packet, bool WriteCmd);
    // Stores a new connected socket and its TLS link (none for plain TCP), closing
    // those they replace.
    void StoreSocket(TSocket S, std::unique_ptr<TTlsLink> Link = nullptr);
    // Moves bytes of one transfer half over the socket, or its TLS link when there is one.
    int32_t MoveBytes(bool WriteCmd, uint8_t* Data, uint32_t Len, int32_t Timeout);
    // A TLS link that ended: its cause is kept for the report; true when it did.
    bool TlsLinkEnded();
    // Shakes hands on a connected socket when TLS is on; false when it failed (the
    // report says why). Link is null for plain TCP.
    bool StartTls(TSocket S, std::unique_ptr<TTlsLink>& Link);
    void RaiseDisconnected() { CommPortDisconected(); }

    std::mutex FHostCS; // guards FHostName, FTls* (read by the connect thread)
    std::string FHostName;
    bool FTlsOn = false;
    TTlsSettings FTlsSettings;
    TTlsReport FTlsReport;
    // The TLS link of FSocket; changed and used under the I/O mutex only.
    std::unique_ptr<TTlsLink> FTlsLink;
    std::atomic<int32_t> FPortNumber{102};
    std::atomic<int32_t> FTimeout{1000};
    std::atomic<TSocket> FSocket{INVALID_SOCKET};
    std::atomic<TPortType> FPortType{ptTCP};
    bool FExclusiveReaded = false;
    std::unique_ptr<TConnectThread> FConnectThread;
    // Set when destruction begins: the connect thread raises no more events.
    std::atomic<bool> FClosing{false};
};
