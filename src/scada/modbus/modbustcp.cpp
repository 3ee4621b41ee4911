#include "modbustcp.h"

namespace {

// Largest length field of a Modbus TCP frame: the unit identifier and a data unit of
// at most 253 bytes.
constexpr uint32_t kMaxLengthField = 254;

uint32_t Word(const TBytes& Buffer, size_t Index) {
    return Index + 1 < Buffer.size() ? uint32_t(Buffer[Index]) << 8 | Buffer[Index + 1] : 0;
}

} // namespace

TModBusTCPDriver::TModBusTCPDriver(TComponent* AOwner) : TModBusDriver(AOwner) {
    FLayout = {.HeadLen = 9, .FuncAt = 7, .CheckLen = 0};
    FDelayBetweenCmds = 0;
}

TModBusTCPDriver::~TModBusTCPDriver() {
    ShutdownDriver();
}

void TModBusTCPDriver::EncodeRequest(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                                     int32_t& ResultLen, TBytes& Frame) {
    // A transaction identifier of its own, the protocol identifier 0; the length
    // counts the unit identifier and the data unit.
    EncodeFrame(TagObj, ToWrite, ResultLen, Frame);
    if (!Frame.empty()) {
        // 0 is left out: an answer with 0 then never is an answer to a request of ours.
        uint16_t transaction = ++FTransactionID;
        if (transaction == 0)
            transaction = ++FTransactionID;
        Frame[0] = static_cast<uint8_t>(transaction >> 8);
        Frame[1] = static_cast<uint8_t>(transaction & 0xFF);
        const size_t length = Frame.size() - 6;
        Frame[4] = static_cast<uint8_t>((length >> 8) & 0xFF);
        Frame[5] = static_cast<uint8_t>(length & 0xFF);
    }
}

int32_t TModBusTCPDriver::RemainingBytes(const TBytes& Buffer) {
    // Without the length field nothing more can be expected.
    if (Buffer.size() < 6)
        return 0;
    return static_cast<int32_t>(Buffer[5]) - 3;
}

TAnswerStart TModBusTCPDriver::CheckAnswerStart(const TBytes& Request, const TBytes& Start) {
    const uint32_t length = Word(Start, 4);
    if (Start.size() < 9 || Word(Start, 2) != 0 || length < 3 || length > kMaxLengthField)
        return asOutOfStep;
    if (!TidMatches(Request, Start, true))
        return asOther;
    return SameStationAndFunction(Request, Start, FLayout) ? asAnswer : asWrong;
}

bool TModBusTCPDriver::StartsWithSoundFrame(const TBytes& Bytes) {
    const uint32_t length = Word(Bytes, 4);
    return Bytes.size() >= 6 && Word(Bytes, 2) == 0 && length >= 3 && length <= kMaxLengthField &&
           Bytes.size() >= 6 + length;
}

bool TModBusTCPDriver::FrameIntact(const TIOPacket& Pkg) {
    const TBytes& received = Pkg.BufferToRead;
    return received.size() >= 6 && TidMatches(Pkg.BufferToWrite, received, false) &&
           Word(received, 2) == 0 && Word(received, 4) == received.size() - 6;
}

bool TModBusTCPDriver::TidNotEchoed(const TIOPacket& Pkg) {
    return Pkg.BufferToRead.size() >= 2 && Word(Pkg.BufferToRead, 0) == 0 &&
           Word(Pkg.BufferToWrite, 0) != 0 && EchoOfLink() == TTidEcho::Zero;
}

TModBusTCPDriver::TTidEcho TModBusTCPDriver::EchoOfLink() {
    const uint64_t link = FCommPort ? FCommPort->GetLinkNumber() : 0;
    if (link != FEchoLink) {
        FEchoLink = link;
        FEcho = TTidEcho::Unknown;
    }
    return FEcho;
}

bool TModBusTCPDriver::TidMatches(const TBytes& Request, const TBytes& Answer, bool Learn) {
    const uint32_t asked = Word(Request, 0), answered = Word(Answer, 0);
    const TTidEcho echo = EchoOfLink();
    if (answered == asked) {
        if (Learn && echo == TTidEcho::Unknown)
            FEcho = TTidEcho::Echoes;
        return true;
    }
    if (answered != 0 || echo == TTidEcho::Echoes)
        return false;
    if (Learn)
        FEcho = TTidEcho::Zero;
    return true;
}
