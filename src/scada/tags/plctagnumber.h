// The numeric device tag the application uses: one number (or the first of Size
// elements) at a device address, read and written through its driver. Also the
// variant value and the value interfaces shared with the string tag.
#pragma once

#include "plcnumber.h"

#include <cstdint>
#include <string>
#include <variant>

// The exception of a value the tag cannot take (a text that is not a number).
inline constexpr const char* SInvalidValueError = "Invalid value!";

// A currency amount: the value times 10 000, as a 64-bit integer.
struct TVarCurrency {
    int64_t Scaled = 0;
    double AsDouble() const { return static_cast<double>(Scaled) / 10000.0; }
};
// A date and time held in a variant.
struct TVarDate {
    TDateTime Value = 0;
};
// A value of one of the variant kinds; std::monostate is the empty variant.
using TVariant =
    std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                 uint32_t, uint64_t, float, double, TVarCurrency, TVarDate, std::string>;

// True for every integer and floating kind and currency; Number gets the value.
bool VariantAsNumber(const TVariant& V, double& Number);
// The variant as text: integers in decimal, floats in their shortest text, booleans
// "True"/"False", dates as date and time, the empty variant as "".
std::string VariantToText(const TVariant& V);

// What the application needs of a tag's value, whatever its type.
class ITagInterface {
public:
    virtual std::string GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                                       const std::string& Format,
                                       TFormatDateTimeOptions FormatDateTimeOptions = 0) = 0;
    virtual TVariant GetVariantValue() = 0;
    virtual void SetVariantValue(const TVariant& V) = 0;
    virtual bool IsValidValue(const TVariant& V) = 0;
    virtual TDateTime GetValueTimestamp() = 0;

protected:
    virtual ~ITagInterface() = default;
};

class ITagNumeric : public ITagInterface {
public:
    virtual double GetValue() = 0;
    virtual void SetValue(double Value) = 0;
    virtual double GetValueRaw() = 0;
    virtual void SetValueRaw(double AValue) = 0;
};

class TPLCTagNumber : public TScanableTag<TPLCNumberMappable>, public ITagNumeric {
public:
    explicit TPLCTagNumber(TComponent* AOwner);
    ~TPLCTagNumber() override;

    // True when CBack is this tag bound to TPLCTagNumber's result callback.
    bool IsMyCallback(const TTagCommandCallBack& CBack) override;

    // ITagNumeric.
    std::string GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                               const std::string& Format,
                               TFormatDateTimeOptions FormatDateTimeOptions = 0) override;
    // The scaled value as a double.
    TVariant GetVariantValue() override;
    // Numbers and currency as they are, booleans as 1.0/0.0, texts that parse as a
    // number; anything else fails with "Invalid value!".
    void SetVariantValue(const TVariant& V) override;
    bool IsValidValue(const TVariant& V) override;
    TDateTime GetValueTimestamp() override;
    double GetValue() override;
    void SetValue(double Value) override;
    // The value in device units, as last confirmed by the driver.
    double GetValueRaw() override;
    // Starts a write of AValue (queued, or synchronous with SyncWrites); the value
    // changes only when the result confirms it.
    void SetValueRaw(double AValue) override;

    void TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                            TTagCommand TagCommand, TProtocolIOResult LastResult,
                            int32_t Offset) override;
    void ScanRead() override;
    void Read() override;
    using TPLCNumber::ScanWrite;
    using TPLCNumber::Write;
    void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
    void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

protected:
    TTagCommandCallBack MyTagCommandCallback() override;
};
