// Vocabulary shared by communication ports and protocol drivers: byte buffers,
// I/O commands and results, the transfer packet, port events and the interface
// through which a protocol driver hears about port events.
#pragma once

#include "component.h"
#include "handler.h"

#include <cstdint>
#include <vector>

using TBytes = std::vector<uint8_t>;

enum TIOCommand : int32_t {
    iocNone = 0,
    iocRead = 1,
    iocReadWrite = 2,
    iocWrite = 3,
    iocWriteRead = 4
};

enum TIOResult : int32_t {
    iorOK = 0,
    iorTimeOut = 1,
    iorNotReady = 2,
    iorNone = 3,
    iorPortError = 4
};

struct TIOPacket {
    uint32_t PacketID = 0;
    TIOResult WriteIOResult = iorNone;
    uint32_t ToWrite = 0;
    uint32_t Written = 0;
    uint32_t WriteRetries = 0;
    TBytes BufferToWrite;
    int32_t DelayBetweenCommand = 0;
    TIOResult ReadIOResult = iorNone;
    uint32_t ToRead = 0;
    uint32_t Received = 0;
    uint32_t ReadRetries = 0;
    TBytes BufferToRead;
    // Two fields for the caller's own use; every transfer clears them.
    TObject* CallerObject = nullptr;
    void* CallerData = nullptr;
    // Besides the transfer itself, the port tells what it saw around it: the input that
    // was already waiting when a combined command's request went out (dropped unread;
    // the first DiscardKeepLimit bytes of it), and how long the read half waited, from
    // the end of the write half (the pause between the halves included) or from the
    // start of a read-only command, in microseconds.
    TBytes Discarded;
    uint32_t ReadWaitUs = 0;
};

// Port events (TNotifyEvent, the plain one, comes from handler.h).
using TCommPortErrorEvent = THandler<TIOResult>;
// The connect thread asks the network port to check, connect, disconnect and reconnect.
using TConnectEvent = THandler<bool&>;

enum TPortEvents : int32_t { ntePortOpen = 0, ntePortClosed = 1, ntePortDisconnected = 2 };
using TNotifyThisEvents = uint32_t; // one bit per TPortEvents value

constexpr TNotifyThisEvents PortEventBit(TPortEvents e) {
    return 1u << static_cast<uint32_t>(e);
}
constexpr bool PortEventIn(TPortEvents e, TNotifyThisEvents set) {
    return (set & PortEventBit(e)) != 0;
}

// What a component offers a port to be told about port events. The port never owns
// the object behind it.
class IPortDriverEventNotification {
public:
    static constexpr const char* IID = "{26B0F551-5B46-49D9-BCA1-AD621B3775CF}";
    virtual TNotifyEvent GetPortOpenedEvent() = 0;
    virtual TNotifyEvent GetPortClosedEvent() = 0;
    virtual TNotifyEvent GetPortDisconnectedEvent() = 0;
    virtual TNotifyThisEvents NotifyThisEvents() = 0;
    virtual void DoPortOpened(TObject* Sender) = 0;
    virtual void DoPortClosed(TObject* Sender) = 0;
    virtual void DoPortDisconnected(TObject* Sender) = 0;
    virtual void DoPortRemoved(TObject* Sender) = 0;

protected:
    virtual ~IPortDriverEventNotification() = default;
};
using IPortDriverEventNotificationArray = std::vector<IPortDriverEventNotification*>;

// Message identifiers of the port's event notification thread.
constexpr uint32_t kMsgCommError = 4;
constexpr uint32_t kMsgPortEvent = 5;

// Joins the first part of an answer with the remainder read afterwards.
TBytes ConcatenateBytes(const TBytes& A, const TBytes& B);
