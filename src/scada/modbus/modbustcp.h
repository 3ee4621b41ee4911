// Modbus TCP on a network connection (also used in UDP mode): a seven-byte header
// (transaction and protocol identifiers, length, unit identifier) before the protocol
// data unit, and no check sequence. Every request carries a transaction identifier of
// its own; an answer with another one (a late answer to an earlier request) is
// skipped, and a header that is no Modbus TCP header means the stream is out of step.
#pragma once

#include "modbusdriver.h"

#include <atomic>

class TModBusTCPDriver : public TModBusDriver {
public:
    explicit TModBusTCPDriver(TComponent* AOwner);
    ~TModBusTCPDriver() override;

    void EncodeRequest(const TTagRec& TagObj, const TArrayOfDouble& ToWrite, int32_t& ResultLen,
                       TBytes& Frame) override;
    // From the first nine bytes of an answer: its length field less the three bytes
    // after it already read.
    int32_t RemainingBytes(const TBytes& Buffer) override;
    TAnswerStart CheckAnswerStart(const TBytes& Request, const TBytes& Start) override;
    // The header is a Modbus TCP header of the request's transaction and its length
    // field counts exactly the bytes that follow it.
    bool FrameIntact(const TIOPacket& Pkg) override;
    // A Modbus TCP header whose length field the bytes hold.
    bool StartsWithSoundFrame(const TBytes& Bytes) override;

protected:
    // Continues the transaction numbering after Last (a test repeats an exchange exactly).
    void RestartTransactionIDs(uint16_t Last) { FTransactionID.store(Last); }

private:
    // The transaction identifier of the last request (callers hold the driver's
    // write lock; atomic for frames built outside it).
    std::atomic<uint16_t> FTransactionID{0};
};
