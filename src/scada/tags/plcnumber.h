// The numeric layer of device tags: a value passed through an optional scale
// processor, limits, text formatting and the deferred change data (the scaled value
// at the time of the change).
#pragma once

#include "plctag.h"
#include "valueprocessor.h"

#include <cstdint>
#include <string>

// Texts of the exceptions a numeric tag raises (tests compare them). A value outside
// the limits raises SOutOfBounds (protocoldriver.h).
inline constexpr const char* SMinLessThanMax = "The minimum value must be less than maximum!";
inline constexpr const char* SMaxGreaterThanMin = "The maximum value must be greater than minimum!";
// OpenBitMapper's refusal.
inline constexpr const char* SNoBitMapperTool = "None bit mapper tool has been assigned!";

// Options of date-time formatting; fdoInterval is accepted and has no effect here.
enum TFormatDateTimeOption : int32_t { fdoInterval = 0 };
using TFormatDateTimeOptions = uint32_t; // one bit per TFormatDateTimeOption

// Shortest text that reads back as the same double ("12.5", "-3", "1e+20", "nan").
std::string FloatToText(double Value);
// Parses a whole text (surrounding blanks allowed) as a decimal floating-point number
// with "." as decimal separator; false when it does not parse.
bool TryTextToFloat(const std::string& Text, double& Value);
// Formats Value with a number format: "0" digit, "#" optional digit, "." decimal
// point, "," thousands separators, "E+"/"E-"/"e+"/"e-" exponent, quoted literals,
// and up to three ";"-separated sections (positive; negative; zero).
std::string FormatFloatText(const std::string& Format, double Value);

class TPLCNumber : public TPLCTag {
public:
    explicit TPLCNumber(TComponent* AOwner);
    ~TPLCNumber() override;

    // Prefix + the value as text + Sufix: a date-time text when Format is a date-time
    // format (Value taken as milliseconds since 1 January of year 1), the number
    // formatted with Format when Format is not blank, else the shortest text.
    virtual std::string GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                                       const std::string& Format,
                                       TFormatDateTimeOptions FormatDateTimeOptions = 0);
    // ValueRaw through the scale processor.
    virtual double GetValue();
    virtual double GetValueRaw() = 0;
    // Checks the limits ("Out of bounds!"), scales and starts a write of the raw value.
    virtual void SetValue(double Value);
    virtual void SetValueRaw(double AValue) = 0;
    // Writes the current raw value again, synchronously / queued.
    using TPLCTag::ScanWrite;
    using TPLCTag::Write;
    virtual void Write();
    virtual void ScanWrite();

    bool GetEnableMinValue() const { return FEnableMin; }
    void SetEnableMinValue(bool Value) { FEnableMin = Value; }
    bool GetEnableMaxValue() const { return FEnableMax; }
    void SetEnableMaxValue(bool Value) { FEnableMax = Value; }
    double GetMinValue() const { return FMinLimit; }
    double GetMaxValue() const { return FMaxLimit; }
    void SetMinLimit(double Value);
    void SetMaxLimit(double Value);
    TScaleProcessor* GetScaleProcessor() const { return FScaleProcessor; }
    void SetScaleProcessor(TScaleProcessor* Value);

protected:
    void AsyncNotifyChange(void* Data) override;
    void* GetValueChangeData() override;
    void ReleaseChangeData(void* Data) override;
    void Notification(TComponent* AComponent, TOperation Operation) override;

    bool FEnableMin = false;
    bool FEnableMax = false;
    double FMinLimit = 0.0;
    double FMaxLimit = 0.0;
    TScaleProcessor* FScaleProcessor = nullptr;
    double FValueRaw = 0.0;
};

// Adds the entry to the design-time bit-mapper tool.
class TPLCNumberMappable : public TPLCNumber {
public:
    explicit TPLCNumberMappable(TComponent* AOwner) : TPLCNumber(AOwner) {}

    // Fails with "None bit mapper tool has been assigned!": no tool is installed.
    virtual void OpenBitMapper(void* InsertHook, void* CreateProc);
};
