// A text kept in consecutive device words: characters of 7 or 8 bits packed into
// the words, in a C layout (ended by a zero character) or a Siemens layout (maximum
// length and current length in front), in UTF-8 or a single-byte code page.
#pragma once

#include "plctagnumber.h"
#include "recode.h"
#include "tagblock.h"

#include <cstdint>
#include <string>

// Texts of the string tag's refusals (tests compare them): a string size outside what
// the layout holds, a character size other than 7 or 8 bits.
inline constexpr const char* SStringSizeOutOfBounds = "String size out of bounds!";
inline constexpr const char* SByteSize7Or8 = "The byte size can be 7 or 8 only!";

enum TPLCStringTypes : int32_t { stSIEMENS = 0, stC = 1 };

// Deferred change of a string tag: Sender and the text at the time of the change.
using TASyncStringValueChange = THandler<TObject*, const std::string&>;

class ITagString : public ITagInterface {
public:
    virtual std::string GetValue() = 0;
    virtual void SetValue(const std::string& Value) = 0;
};

class TPLCString : public TTagBlock, public ITagString {
public:
    explicit TPLCString(TComponent* AOwner);
    ~TPLCString() override;

    // ITagString.
    std::string GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                               const std::string& Format,
                               TFormatDateTimeOptions FormatDateTimeOptions = 0) override;
    TVariant GetVariantValue() override;
    void SetVariantValue(const TVariant& V) override;
    bool IsValidValue(const TVariant& V) override;
    TDateTime GetValueTimestamp() override;
    std::string GetValue() override;
    // Encodes Text into words and writes them (queued, or synchronous with
    // SyncWrites); Value changes when the result confirms the words.
    void SetValue(const std::string& Text) override;

    // A string occupies its Size: the words its string settings give.
    TDeviceNeeds GetDeviceNeeds() override;
    bool IsMyCallback(const TTagCommandCallBack& CBack) override;
    void TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                            TTagCommand TagCommand, TProtocolIOResult LastResult,
                            int32_t Offset) override;
    void Read() override;

    // Device words the string occupies with the current settings.
    uint32_t CalcBlockSize(bool IsWrite);
    std::string ArrayOfValuesToString(const TArrayOfDouble& Words);
    TArrayOfDouble StringToArrayOfValues(const std::string& Text);
    // Device bytes (in the selected encoding) as UTF-8 text.
    std::string ConvertRawByteStringToUTF8(const std::string& Bytes);
    // Byte Pos (from 1) of Text in the selected encoding; 0 past the end.
    uint8_t ConvertUTF8CharToByte(const std::string& Text, uint32_t Pos);
    // Text in the selected encoding; a character the code page cannot represent
    // becomes "?".
    std::string ConvertUTF8ToRawByteString(const std::string& Text);

    uint32_t GetStringSize() const { return FStringSize; }
    void SetStringSize(uint32_t Value);
    uint8_t GetByteSize() const { return FByteSize; }
    void SetByteSize(uint8_t Value);
    TPLCStringTypes GetStringType() const { return FStringType; }
    void SetStringType(TPLCStringTypes Value);
    TStringEncodings GetStringEncoding() const { return FStringEncoding; }
    void SetStringEncoding(TStringEncodings Value);
    // The size follows from the string settings; a value written is ignored.
    void SetDummySize(uint32_t) {}
    void SetSize(uint32_t Value) { SetDummySize(Value); }
    TASyncStringValueChange GetOnAsyncStringChange() const { return FOnAsyncStringValueChange; }
    void SetOnAsyncStringChange(const TASyncStringValueChange& Value) {
        FOnAsyncStringValueChange = Value;
    }

    void SetMemAddress(uint32_t Value) override;
    void SetMemFileDB(uint32_t Value) override;
    void SetMemReadFunction(uint32_t Value) override;
    void SetMemWriteFunction(uint32_t Value) override;
    void SetMemSubElement(uint32_t Value) override;
    void SetPath(const std::string& Value) override;
    void SetPLCStation(uint32_t Value) override;
    void SetPLCHack(uint32_t Value) override;
    void SetPLCSlot(uint32_t Value) override;
    void SetProtocolDriver(TProtocolDriver* Value) override;

protected:
    bool HasAsyncChangeHandler() const override;
    void AsyncNotifyChange(void* Data) override;
    void* GetValueChangeData() override;
    void ReleaseChangeData(void* Data) override;
    TTagCommandCallBack MyTagCommandCallback() override;
    // The block in the new driver's words before the tag registers with it, so that a
    // long text never registers with one element per byte first.
    void DriverAttaching() override;

    // Unregisters, resizes the words to n, registers again (even when n is unchanged).
    void SetBlockSize(uint32_t n);
    void RecomputeBlockSize() { SetBlockSize(CalcBlockSize(false)); }
    // Bits per device word: the driver's unit (at most Cap), 8 without a driver.
    uint32_t WordBits(bool IsWrite, uint32_t Cap);

    TStringEncodings FStringEncoding = UTF_8;
    std::string FValue;
    uint8_t FByteSize = 8;
    TPLCStringTypes FStringType = stC;
    uint32_t FStringSize = 10;
    TASyncStringValueChange FOnAsyncStringValueChange;
};
