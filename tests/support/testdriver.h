// TTestDriver: a small protocol driver on the real driver framework, for tag tests.
// Registration, SizeOfTag, queued and synchronous requests and their results all go
// through the driver base and its scan and update threads; the "device" is a memory
// of units inside the driver (one double per address, 0 when never written).
//
// Transfers answer ioNullDriver while the driver has no port or its port is not
// active (attach an open TTestPort with SetCommPort). Otherwise they answer Result()
// (ioOk unless SetResult chose another outcome); reads and writes touch the memory
// only with ioOk.
//
// SizeOfTag goes by the tag's read (or, for IsWrite, write) function: 1, 2, 5, 15
// give 1-bit units (ptBit), any other code 16-bit units (ptWord). SetUnit overrides
// this for every tag (any width and kind).
//
// Observation (main thread): Registrations() lists every DoAddTag (+) and DoDelTag (-)
// with the address the tag's request carried at that moment; Requests() lists the
// device transfers (synchronous reads and writes, and queued writes as the scan thread
// executes them) with their request records and values.
#pragma once

#include "protocoldriver.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

class TTestPort;

class TTestDriver : public TProtocolDriver {
public:
    struct TRegistration {
        bool Added;
        TComponent* Tag;
        int32_t Address;
        bool operator==(const TRegistration&) const = default;
    };
    struct TRequest {
        TTagCommand Command;
        TTagRec Rec;
        TArrayOfDouble Values;
    };

    explicit TTestDriver(TComponent* AOwner = nullptr);
    ~TTestDriver() override;

    void SetWord(int32_t Address, double Value);
    double GetWord(int32_t Address) const;
    void SetResult(TProtocolIOResult Result);
    TProtocolIOResult Result() const;
    // Time stamp of the values served from the cache; unset = the current time.
    void SetServeTimestamp(std::optional<TDateTime> Stamp);
    void SetUnit(uint8_t Bits, TProtocolTagType Kind);
    void ClearUnit();

    std::vector<TRegistration> Registrations() const;
    void ClearRegistrations();
    std::vector<TRequest> Requests() const;

    void DoAddTag(TComponent* TagObj, bool TagValid) override;
    void DoDelTag(TComponent* TagObj) override;
    void DoScanRead(TObject* Sender, int32_t& NeedSleep) override;
    void DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) override;
    TProtocolIOResult DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                              bool Sync) override;
    TProtocolIOResult DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool Sync) override;
    uint8_t SizeOfTag(TComponent* ATag, bool IsWrite, TProtocolTagType& ProtocolTagType) override;

private:
    bool PortReady();

    mutable std::mutex FLock;
    std::map<int32_t, double> FMemory;
    TProtocolIOResult FResult = ioOk;
    std::optional<TDateTime> FServeStamp;
    std::optional<std::pair<uint8_t, TProtocolTagType>> FUnit;
    std::vector<TRegistration> FRegistrations;
    std::vector<TRequest> FRequests;
};

// A test driver attached to an open in-memory port; tears both down in order.
class TTestDriverRig {
public:
    TTestDriverRig();
    ~TTestDriverRig();
    TTestDriverRig(const TTestDriverRig&) = delete;
    TTestDriverRig& operator=(const TTestDriverRig&) = delete;

    TTestPort* Port;
    TTestDriver* Driver;
};
