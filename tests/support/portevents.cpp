/*
 * Records port events for tests. TPortEventRecorder installs one handler per port user event, and
 * each handler appends a TRecordedEvent under the recorder's mutex, noting whether it ran on the
 * main thread. WaitFor pumps the main-thread queue until enough events have arrived.
 * TFakeProtocolDriver gives the port bound handlers for open, close and disconnect that record
 * events the same way. It counts DoPortRemoved calls separately in atomics and appends its tag to
 * a shared list, so tests can check the order of removal. Readers get copies taken under the lock,
 * so they can run while port threads are still adding events.
 */
#include "portevents.h"

#include "mainthread.h"

// Each handler is bound to this recorder and replaces whatever handler the port held for that
// event, so the recorder must stay alive while the port can still fire the seven events.
void TPortEventRecorder::Attach(TCommPortDriver* Port) {
    Port->SetOnCommPortOpened(MakeHandler<&TPortEventRecorder::Opened>(this));
    Port->SetOnCommPortOpenError(MakeHandler<&TPortEventRecorder::OpenError>(this));
    Port->SetOnCommPortClosed(MakeHandler<&TPortEventRecorder::Closed>(this));
    Port->SetOnCommPortCloseError(MakeHandler<&TPortEventRecorder::CloseError>(this));
    Port->SetOnCommPortDisconnected(MakeHandler<&TPortEventRecorder::Disconnected>(this));
    Port->SetOnCommErrorReading(MakeHandler<&TPortEventRecorder::ReadError>(this));
    Port->SetOnCommErrorWriting(MakeHandler<&TPortEventRecorder::WriteError>(this));
}

void TPortEventRecorder::Add(const std::string& Name, TObject* Sender, TIOResult Error) {
    std::lock_guard<std::mutex> guard(FCS);
    // IsMainThread is evaluated inside the callback, so OnMainThread tells which thread delivered
    // the event, not which thread reads it later.
    FEvents.push_back({Name, Sender, Error, IsMainThread()});
}

// Returns a copy made under the lock, so a caller can iterate it while port threads keep adding
// events.
std::vector<TRecordedEvent> TPortEventRecorder::Events() const {
    std::lock_guard<std::mutex> guard(FCS);
    return FEvents;
}

std::vector<std::string> TPortEventRecorder::Names() const {
    std::vector<std::string> names;
    // Events() takes one snapshot, so the names come from a single consistent list even if more
    // events arrive during the loop.
    for (const auto& event : Events())
        names.push_back(event.Name);
    return names;
}

size_t TPortEventRecorder::Count() const {
    std::lock_guard<std::mutex> guard(FCS);
    return FEvents.size();
}

bool TPortEventRecorder::WaitFor(size_t Count, uint32_t TimeoutMs) {
    // The parameter Count hides the method, hence this->Count(). The predicate takes the lock
    // again on each check, so WaitFor(3) returns once a third event is recorded, whatever thread
    // recorded it.
    return PumpUntil([&] { return this->Count() >= Count; }, TimeoutMs);
}

TFakeProtocolDriver::TFakeProtocolDriver(TNotifyThisEvents Subscribed, int Tag,
                                         std::vector<int>* RemovedOrder)
    : TComponent(nullptr), FSubscribed(Subscribed), FTag(Tag), FRemovedOrder(RemovedOrder) {}

TNotifyEvent TFakeProtocolDriver::GetPortOpenedEvent() {
    return MakeHandler<&TFakeProtocolDriver::DoPortOpened>(this);
}

TNotifyEvent TFakeProtocolDriver::GetPortClosedEvent() {
    return MakeHandler<&TFakeProtocolDriver::DoPortClosed>(this);
}

TNotifyEvent TFakeProtocolDriver::GetPortDisconnectedEvent() {
    return MakeHandler<&TFakeProtocolDriver::DoPortDisconnected>(this);
}

void TFakeProtocolDriver::DoPortOpened(TObject* Sender) {
    Add("Opened", Sender);
}
void TFakeProtocolDriver::DoPortClosed(TObject* Sender) {
    Add("Closed", Sender);
}
void TFakeProtocolDriver::DoPortDisconnected(TObject* Sender) {
    Add("Disconnected", Sender);
}

// A removal is not added to Events(). The sender and the call count are atomics, so any thread can
// read them without FCS.
void TFakeProtocolDriver::DoPortRemoved(TObject* Sender) {
    FRemovedSender.store(Sender);
    ++FRemoved;
    if (FRemovedOrder)
        FRemovedOrder->push_back(FTag);
}

void TFakeProtocolDriver::Add(const std::string& Name, TObject* Sender) {
    std::lock_guard<std::mutex> guard(FCS);
    // The error is always iorNone, because driver notifications carry only a sender.
    FEvents.push_back({Name, Sender, iorNone, IsMainThread()});
}

std::vector<TRecordedEvent> TFakeProtocolDriver::Events() const {
    std::lock_guard<std::mutex> guard(FCS);
    return FEvents;
}

size_t TFakeProtocolDriver::Count() const {
    std::lock_guard<std::mutex> guard(FCS);
    return FEvents.size();
}
