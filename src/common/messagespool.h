// Priority message queue shared by the driver, port and connect threads.
// Priority messages come first, in posting order, then normal messages in
// posting order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

struct TMSMsg {
    uint32_t MsgID = 0;
    void* lParam = nullptr;
    void* wParam = nullptr;
    bool Priority = false;
};

struct TMsgPkg {
    TMSMsg Msg;
    TMsgPkg* NextMsg = nullptr;
    TMsgPkg* PriorMsg = nullptr;
};

class TMessageSpool {
public:
    TMessageSpool();
    virtual ~TMessageSpool();
    TMessageSpool(const TMessageSpool&) = delete;
    TMessageSpool& operator=(const TMessageSpool&) = delete;

    void PostMessage(uint32_t MsgID, void* wParam, void* lParam, bool Priority);
    // Posts Item as wParam. Once it is queued the queue's taker owns it (and deletes
    // it); when posting throws, Item still owns it and frees it.
    template <class T>
    void PostOwned(uint32_t MsgID, std::unique_ptr<T>& Item, void* lParam, bool Priority) {
        PostMessage(MsgID, Item.get(), lParam, Priority);
        static_cast<void>(Item.release()); // queued: the taker owns it now
    }
    bool PeekMessage(TMSMsg& Msg, uint32_t uFilterMinMsg, uint32_t uFilterMaxMsg, bool Remove);
    int32_t MsgCount();

private:
    TMsgPkg* NewNode();
    void FreeNode(TMsgPkg* Node);

    std::unique_ptr<std::mutex> FCS;
    TMsgPkg* FirstMessage = nullptr;
    TMsgPkg* NormalMsgs = nullptr;
    TMsgPkg* LastMsg = nullptr;
    int32_t FMsgCount = 0;
    // Nodes of taken messages kept for reuse (linked through NextMsg), so a queue in
    // steady use does not allocate for every message.
    TMsgPkg* FSpareNodes = nullptr;
    int32_t FSpareCount = 0;
};
