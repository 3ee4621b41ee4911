// Modbus TCP on a network connection (also used in UDP mode): a seven-byte header
// (transaction and protocol identifiers, length, unit identifier) before the protocol
// data unit, and no check sequence. Every request carries a transaction identifier of
// its own, never 0; an answer with another one (a late answer to an earlier request)
// is skipped, and a header that is no Modbus TCP header means the stream is out of
// step.
//
// Some gateways answer every request with transaction identifier 0. Which kind of
// device a connection reaches is learnt from its first answer: one that echoes the
// identifier keeps the strict matching for the whole connection (an answer with 0 is
// then skipped as another exchange's), one that answers with 0 has its answers with
// 0 taken as the answer; what still guards such a link against late answers is the
// input discarded before every request, the answer's exact length and its unit and
// function. An answer with another identifier than the request's or 0 is another
// exchange's on either kind.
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
    // The answer carries identifier 0 on a connection whose device does not echo.
    bool TidNotEchoed(const TIOPacket& Pkg) override;

protected:
    // Continues the transaction numbering after Last (a test repeats an exchange exactly).
    void RestartTransactionIDs(uint16_t Last) { FTransactionID.store(Last); }

private:
    // What the device of the port's current connection does with transaction
    // identifiers, as its first answer showed.
    enum class TTidEcho { Unknown, Echoes, Zero };
    // The kind of the current connection (a new connection starts unknown).
    TTidEcho EchoOfLink();
    // Whether Answer's identifier is taken for Request's: the same, or 0 from a device
    // that does not echo (which an unknown connection's first answer with 0 shows).
    bool TidMatches(const TBytes& Request, const TBytes& Answer, bool Learn);

    // The connection FEcho was learnt on (the port's link number) and what it learnt
    // (under the driver's write lock, as the exchange runs).
    uint64_t FEchoLink = 0;
    TTidEcho FEcho = TTidEcho::Unknown;
    // The transaction identifier of the last request (callers hold the driver's
    // write lock; atomic for frames built outside it).
    std::atomic<uint16_t> FTransactionID{0};
};
