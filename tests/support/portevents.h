// Observers for port tests.
//
// TPortEventRecorder binds itself to every user event of a port and records each call
// (name, sender, error value, whether it ran on the main thread); thread-safe.
//   TPortEventRecorder rec;  rec.Attach(port);  ...;  rec.WaitFor(3)  // pumps the main queue
//
// TFakeProtocolDriver is a component that offers IPortDriverEventNotification, as a
// protocol driver does: it subscribes to the events given, records the events the port
// hands it (with sender and thread) and the DoPortRemoved calls, appending its Tag to a
// shared order list when removed.
//
// TLinkOnlyDriver offers only IProtocolDriverLink and counts ClearCommunicationPort calls.
#pragma once

#include "commport.h"
#include "waits.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct TRecordedEvent {
    std::string Name;
    TObject* Sender = nullptr;
    TIOResult Error = iorNone;
    bool OnMainThread = false;
};

class TPortEventRecorder {
public:
    void Attach(TCommPortDriver* Port);
    std::vector<TRecordedEvent> Events() const;
    std::vector<std::string> Names() const;
    size_t Count() const;
    // Pumps the main-thread queue until Count events were recorded or TimeoutMs (the
    // tests' wait limit unless given) passed.
    bool WaitFor(size_t Count, uint32_t TimeoutMs = WaitLimitMs());

    void Opened(TObject* Sender) { Add("Opened", Sender, iorNone); }
    void OpenError(TObject* Sender) { Add("OpenError", Sender, iorNone); }
    void Closed(TObject* Sender) { Add("Closed", Sender, iorNone); }
    void CloseError(TObject* Sender) { Add("CloseError", Sender, iorNone); }
    void Disconnected(TObject* Sender) { Add("Disconnected", Sender, iorNone); }
    void ReadError(TIOResult Error) { Add("ReadError", nullptr, Error); }
    void WriteError(TIOResult Error) { Add("WriteError", nullptr, Error); }

private:
    void Add(const std::string& Name, TObject* Sender, TIOResult Error);
    mutable std::mutex FCS;
    std::vector<TRecordedEvent> FEvents;
};

class TFakeProtocolDriver : public TComponent, public IPortDriverEventNotification {
public:
    TFakeProtocolDriver(TNotifyThisEvents Subscribed, int Tag = 0,
                        std::vector<int>* RemovedOrder = nullptr);

    TNotifyEvent GetPortOpenedEvent() override;
    TNotifyEvent GetPortClosedEvent() override;
    TNotifyEvent GetPortDisconnectedEvent() override;
    TNotifyThisEvents NotifyThisEvents() override { return FSubscribed; }
    void DoPortOpened(TObject* Sender) override;
    void DoPortClosed(TObject* Sender) override;
    void DoPortDisconnected(TObject* Sender) override;
    void DoPortRemoved(TObject* Sender) override;

    std::vector<TRecordedEvent> Events() const;
    size_t Count() const;
    int RemovedCalls() const { return FRemoved.load(); }
    TObject* RemovedSender() const { return FRemovedSender.load(); }

private:
    void Add(const std::string& Name, TObject* Sender);
    TNotifyThisEvents FSubscribed;
    int FTag;
    std::vector<int>* FRemovedOrder;
    mutable std::mutex FCS;
    std::vector<TRecordedEvent> FEvents;
    std::atomic<int> FRemoved{0};
    std::atomic<TObject*> FRemovedSender{nullptr};
};

class TLinkOnlyDriver : public TComponent, public IProtocolDriverLink {
public:
    TLinkOnlyDriver() : TComponent(nullptr) {}
    void ClearCommunicationPort() override { ++Cleared; }
    std::atomic<int> Cleared{0};
};
