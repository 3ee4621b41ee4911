/*
 * Keeps a thread-safe doubly linked queue of posted messages in which priority messages go ahead
 * of normal ones and keep their posting order. NormalMsgs marks the first normal message; every
 * priority node comes before it, so a priority post is linked in just ahead of it. PeekMessage
 * takes the first message in the range and can unlink it. Freed nodes go to a spare list of up to
 * MaxSpareNodes and are reused by the next post.
 */
#include "messagespool.h"

#include "exception.h"

#include <new>

namespace {
constexpr int32_t MaxSpareNodes = 64;
constexpr const char* SOutOfMemory = "Out of memory!";
} // namespace

TMessageSpool::TMessageSpool() : FCS(std::make_unique<std::mutex>()) {}

// Takes a spare node first and clears it; otherwise it allocates without throwing, so PostMessage
// can report failure itself.
TMsgPkg* TMessageSpool::NewNode() {
    if (FSpareNodes) {
        TMsgPkg* node = FSpareNodes;
        FSpareNodes = node->NextMsg;
        --FSpareCount;
        *node = TMsgPkg{};
        return node;
    }
    return new (std::nothrow) TMsgPkg;
}

void TMessageSpool::FreeNode(TMsgPkg* Node) {
    // Once 64 spare nodes are kept, further freed nodes are deleted.
    if (FSpareCount >= MaxSpareNodes) {
        delete Node;
        return;
    }
    Node->NextMsg = FSpareNodes;
    FSpareNodes = Node;
    ++FSpareCount;
}

TMessageSpool::~TMessageSpool() {
    {
        std::lock_guard<std::mutex> lock(*FCS);
        TMsgPkg* node = FirstMessage;
        while (node) {
            TMsgPkg* next = node->NextMsg;
            delete node;
            node = next;
        }
        FirstMessage = NormalMsgs = LastMsg = nullptr;
        FMsgCount = 0;
        while (FSpareNodes) {
            TMsgPkg* next = FSpareNodes->NextMsg;
            delete FSpareNodes;
            FSpareNodes = next;
        }
        FSpareCount = 0;
    }
    FCS.reset();
}

void TMessageSpool::PostMessage(uint32_t MsgID, void* wParam, void* lParam, bool Priority) {
    std::lock_guard<std::mutex> lock(*FCS);
    TMsgPkg* node = NewNode();
    if (!node)
        throw Exception(SOutOfMemory);
    node->Msg.MsgID = MsgID;
    node->Msg.wParam = wParam;
    node->Msg.lParam = lParam;
    node->Msg.Priority = Priority;

    if (!FirstMessage) {
        FirstMessage = LastMsg = node;
        if (!Priority)
            NormalMsgs = node;
    } else if (Priority && NormalMsgs) {
        // Insert just before the first normal message.
        node->NextMsg = NormalMsgs;
        node->PriorMsg = NormalMsgs->PriorMsg;
        if (NormalMsgs->PriorMsg)
            NormalMsgs->PriorMsg->NextMsg = node;
        else
            FirstMessage = node;
        NormalMsgs->PriorMsg = node;
    } else {
        node->PriorMsg = LastMsg;
        LastMsg->NextMsg = node;
        LastMsg = node;
        if (!Priority && !NormalMsgs)
            NormalMsgs = node;
    }
    ++FMsgCount;
}

bool TMessageSpool::PeekMessage(TMSMsg& Msg, uint32_t uFilterMinMsg, uint32_t uFilterMaxMsg,
                                bool Remove) {
    if (!FCS)
        return false;
    std::lock_guard<std::mutex> lock(*FCS);
    // Either bound being 0 turns the filter off; with bounds 10 and 20, a message with ID 25 is
    // skipped.
    const bool noFilter = uFilterMinMsg == 0 || uFilterMaxMsg == 0;
    for (TMsgPkg* node = FirstMessage; node; node = node->NextMsg) {
        if (!noFilter && (node->Msg.MsgID < uFilterMinMsg || node->Msg.MsgID > uFilterMaxMsg))
            continue;
        Msg = node->Msg;
        if (Remove) {
            if (node->PriorMsg)
                node->PriorMsg->NextMsg = node->NextMsg;
            if (node->NextMsg)
                node->NextMsg->PriorMsg = node->PriorMsg;
            if (FirstMessage == node)
                FirstMessage = node->NextMsg;
            if (LastMsg == node)
                LastMsg = node->PriorMsg;
            if (NormalMsgs == node)
                NormalMsgs = node->NextMsg;
            FreeNode(node);
            --FMsgCount;
        }
        return true;
    }
    return false;
}

int32_t TMessageSpool::MsgCount() {
    std::lock_guard<std::mutex> lock(*FCS);
    return FMsgCount;
}
