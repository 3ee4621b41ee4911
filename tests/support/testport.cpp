/*
 * Implements an in-memory serial port for driver tests. Feed and QueueAnswer script the incoming
 * bytes, Write records outgoing frames and moves the next queued answer into the input, and Read
 * takes bytes from that input. FScriptCS guards the scripted state shared with the test thread,
 * while atomic counters track opens, closes, clears, pauses and how many Read or Write calls
 * overlap.
 */
#include "testport.h"

#include "crossthread.h"

#include <algorithm>
#include <cerrno>

TTestPort::TTestPort(TComponent* AOwner) : TCommPortDriver(AOwner) {}

TTestPort::~TTestPort() {
    // Shut down here while this class's overrides are still alive.
    ShutdownPort();
}

TTestPort::TInside::TInside(TTestPort& Port) : Owner(Port) {
    // Keeps a high-water mark of overlapping calls; a failed compare_exchange_weak reloads seen,
    // and the loop ends once the mark is at least now. Example: a second call entering while one
    // is inside makes now 2 and raises the mark to 2.
    const int now = Owner.FInside.fetch_add(1) + 1;
    int seen = Owner.FMaxInside.load();
    while (now > seen && !Owner.FMaxInside.compare_exchange_weak(seen, now)) {
    }
}

TTestPort::TInside::~TInside() {
    Owner.FInside.fetch_sub(1);
}

void TTestPort::Sleep() const {
    if (const uint32_t ms = FDelay.load())
        CrossSleep(ms);
}

void TTestPort::QueueAnswer(const TBytes& Answer) {
    std::lock_guard<std::mutex> guard(FScriptCS);
    FAnswers.push_back(Answer);
}

void TTestPort::Feed(const TBytes& Bytes) {
    std::lock_guard<std::mutex> guard(FScriptCS);
    FInput.insert(FInput.end(), Bytes.begin(), Bytes.end());
}

void TTestPort::SetOpenFails(bool Fails, int Errno) {
    std::lock_guard<std::mutex> guard(FScriptCS);
    FOpenFails = Fails;
    FOpenErrno = Errno;
}

void TTestPort::SetCloseFails(bool Fails, int Errno) {
    std::lock_guard<std::mutex> guard(FScriptCS);
    FCloseFails = Fails;
    FCloseErrno = Errno;
}

std::vector<TBytes> TTestPort::Writes() const {
    std::lock_guard<std::mutex> guard(FScriptCS);
    return FWrites;
}

size_t TTestPort::Readable() const {
    std::lock_guard<std::mutex> guard(FScriptCS);
    return FInput.size();
}

void TTestPort::Read(TIOPacket* Packet) {
    TInside inside(*this);
    Sleep();
    if (Packet->BufferToRead.size() < Packet->ToRead)
        Packet->BufferToRead.resize(Packet->ToRead, 0);
    Packet->Received = 0;
    uint32_t attempts = 0;
    {
        std::lock_guard<std::mutex> guard(FScriptCS);
        // Example: with ToRead 8, 5 bytes waiting and ReadRetries 3, the read ends with Received
        // 5, ReadRetries 3 and iorTimeOut.
        while (Packet->Received < Packet->ToRead && attempts < Packet->ReadRetries) {
            const size_t take = std::min<size_t>(Packet->ToRead - Packet->Received, FInput.size());
            std::copy_n(FInput.begin(), take, Packet->BufferToRead.begin() + Packet->Received);
            FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(take));
            Packet->Received += static_cast<uint32_t>(take);
            ++attempts;
        }
    }
    // ReadRetries is overwritten with the attempts used; with ReadRetries 0 nothing is read, and
    // any nonzero ToRead times out.
    Packet->ReadRetries = attempts;
    Packet->ReadIOResult = Packet->Received < Packet->ToRead ? iorTimeOut : iorOK;
    if (Packet->ReadIOResult != iorOK) {
        if (GetClearBuffersOnCommErrors())
            InternalClearAllBuffers();
        CommError(false, Packet->ReadIOResult);
    }
}

void TTestPort::Write(TIOPacket* Packet) {
    TInside inside(*this);
    Sleep();
    const size_t count = std::min<size_t>(Packet->ToWrite, Packet->BufferToWrite.size());
    // A forced failure records nothing and leaves the queued answers in place.
    if (FWriteFails.load()) {
        Packet->Written = 0;
        Packet->WriteIOResult = iorTimeOut;
        CommError(true, iorTimeOut);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(FScriptCS);
        if (FRecordWrites.load())
            FWrites.emplace_back(Packet->BufferToWrite.begin(),
                                 Packet->BufferToWrite.begin() +
                                     static_cast<std::ptrdiff_t>(count));
        // Each successful write makes one queued answer readable, taken in queue order, as a
        // device reply to that request would be.
        if (!FAnswers.empty()) {
            const TBytes& answer = FAnswers.front();
            FInput.insert(FInput.end(), answer.begin(), answer.end());
            FAnswers.pop_front();
        }
    }
    Packet->Written = static_cast<uint32_t>(count);
    Packet->WriteIOResult = iorOK;
}

void TTestPort::NeedSleepBetweenRW() {
    ++FPauses;
    if (const uint32_t ms = FPause.load())
        CrossSleep(ms);
}

void TTestPort::PortStart(bool& Ok) {
    ++FOpens;
    std::lock_guard<std::mutex> guard(FScriptCS);
    Ok = !FOpenFails;
    // errno carries the scripted error code on failure and 0 on success.
    errno = Ok ? 0 : FOpenErrno;
}

void TTestPort::PortStop(bool& Ok) {
    ++FCloses;
    std::lock_guard<std::mutex> guard(FScriptCS);
    Ok = !FCloseFails;
    errno = Ok ? 0 : FCloseErrno;
}

void TTestPort::DiscardWaitingInput(TBytes& Kept) {
    std::lock_guard<std::mutex> guard(FScriptCS);
    // The waiting input is copied into a TBytes so KeepDiscarded gets a pointer and a length.
    const TBytes waiting(FInput.begin(), FInput.end());
    KeepDiscarded(&Kept, waiting.data(), waiting.size());
    FInput.clear();
}

void TTestPort::ClearAllBuffers() {
    ++FClears;
    std::lock_guard<std::mutex> guard(FScriptCS);
    // Only unread input is dropped; queued answers and recorded writes stay.
    FInput.clear();
}
