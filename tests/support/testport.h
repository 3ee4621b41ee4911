// TTestPort: an in-memory communication port for unit tests of the port base and of
// the drivers that use a port. It follows the port base's rules (transfers only while
// open, results and error events as a real port gives them) without any device.
//
// Script (any thread, before or during transfers):
//   QueueAnswer(bytes)   the next write half makes these bytes readable (one answer per
//                        write, in queue order); an empty answer means "no answer".
//   Feed(bytes)          makes bytes readable at once (for read-only commands).
//   SetTransferDelay(ms) every read and write half first sleeps ms (lock/concurrency tests).
//   SetWriteFails(true)  write halves send nothing and end iorTimeOut.
//   SetOpenFails(true, errno) / SetCloseFails(true, errno)  PortStart/PortStop fail with errno.
//   SetWriteReadDelay(ms) the pause between the halves of a combined command.
//   SetRecordWrites(false) stops recording written halves (long benchmark runs).
// A read half makes up to ReadRetries attempts; each takes what is readable (no waiting).
// Bytes readable when a combined command starts are discarded first, as on a real port.
// Fewer bytes than asked give iorTimeOut (partial answers, time-outs); the readable bytes
// are then discarded when ClearBuffersOnCommErrors is on, and the read-error event is
// raised. Written halves are recorded.
//
// Observation: Writes() (bytes of every write half, in order), Readable(), ClearCount(),
// PauseCount() (NeedSleepBetweenRW calls), MaxConcurrentTransfers() (more than 1 would
// mean two halves on the medium at once), OpenCount()/CloseCount() (PortStart/PortStop).
#pragma once

#include "commport.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class TTestPort : public TCommPortDriver {
public:
    explicit TTestPort(TComponent* AOwner = nullptr);
    ~TTestPort() override;

    void QueueAnswer(const TBytes& Answer);
    void Feed(const TBytes& Bytes);
    void SetTransferDelay(uint32_t Ms) { FDelay.store(Ms); }
    void SetWriteFails(bool Fails) { FWriteFails.store(Fails); }
    void SetOpenFails(bool Fails, int Errno = ENODEV);
    void SetCloseFails(bool Fails, int Errno = EIO);
    void SetWriteReadDelay(uint32_t Ms) { FPause.store(Ms); }
    void SetRecordWrites(bool Record) { FRecordWrites.store(Record); }

    std::vector<TBytes> Writes() const;
    size_t Readable() const;
    size_t ClearCount() const { return FClears.load(); }
    size_t PauseCount() const { return FPauses.load(); }
    int MaxConcurrentTransfers() const { return FMaxInside.load(); }
    size_t OpenCount() const { return FOpens.load(); }
    size_t CloseCount() const { return FCloses.load(); }

    // Lets a test start the packet numbering elsewhere (e.g. just below the wrap).
    void SetLastPacketID(uint32_t ID) { RestartPacketIDs(ID); }

protected:
    void Read(TIOPacket* Packet) override;
    void Write(TIOPacket* Packet) override;
    void NeedSleepBetweenRW() override;
    void PortStart(bool& Ok) override;
    void PortStop(bool& Ok) override;
    void ClearAllBuffers() override;
    void DiscardWaitingInput(TBytes& Kept) override;

private:
    // Counts halves on the medium at once; the destructor ends the count.
    struct TInside {
        explicit TInside(TTestPort& Port);
        ~TInside();
        TTestPort& Owner;
    };
    void Sleep() const;

    mutable std::mutex FScriptCS;
    std::deque<TBytes> FAnswers;
    std::deque<uint8_t> FInput;
    std::vector<TBytes> FWrites;
    bool FOpenFails = false;
    int FOpenErrno = 0;
    bool FCloseFails = false;
    int FCloseErrno = 0;
    std::atomic<uint32_t> FDelay{0};
    std::atomic<uint32_t> FPause{0};
    std::atomic<bool> FWriteFails{false};
    std::atomic<bool> FRecordWrites{true};
    std::atomic<size_t> FClears{0};
    std::atomic<size_t> FPauses{0};
    std::atomic<size_t> FOpens{0};
    std::atomic<size_t> FCloses{0};
    std::atomic<int> FInside{0};
    std::atomic<int> FMaxInside{0};
};
