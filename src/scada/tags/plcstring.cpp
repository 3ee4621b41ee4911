/*
 * Keeps a text in a block of device words and converts between the two. Each string or address
 * setting re-sizes the block through RecomputeBlockSize, which takes its word count from
 * CalcBlockSize and the driver's word width. SetValue encodes the text and sends the words out.
 * The result comes back in TagCommandCallback, which stores the words and decodes them into FValue
 * before the change is announced. Deferred handlers get a heap copy of the text, which
 * ReleaseChangeData frees.
 */
#include "plcstring.h"

#include "exception.h"
#include "protocoldriver.h"
#include "recode.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

// A device word as a whole number; NaN and values outside 64 bits give 0.
uint64_t WordBitsOf(double Word) {
    // 0x1p63 is 2 to the 63rd, the first magnitude int64_t cannot hold, so such words are refused
    // before the cast. A negative word keeps its two's complement bits, so -1.0 gives all 64 bits
    // set.
    if (!std::isfinite(Word) || std::fabs(Word) >= 0x1p63)
        return 0;
    return static_cast<uint64_t>(static_cast<int64_t>(Word));
}

} // namespace

TPLCString::TPLCString(TComponent* AOwner) : TTagBlock(AOwner) {
    // The defaults (10 characters of 8 bits, C layout, no driver) give (10 + 1) * 8 / 8 = 11
    // words.
    RecomputeBlockSize();
}

TPLCString::~TPLCString() {
    Destroying();
    RemoveDriver();
    CancelPendingNotifications();
}

// ---- Settings -----------------------------------------------------------------------

void TPLCString::SetStringSize(uint32_t Value) {
    // A character of FByteSize bits holds at most 255 or 127, and that also bounds the length a
    // Siemens header can carry.
    if ((FByteSize == 8 && Value > 255) || (FByteSize == 7 && Value > 127))
        throw Exception(SStringSizeOutOfBounds);
    FStringSize = Value;
    RecomputeBlockSize();
}

void TPLCString::SetByteSize(uint8_t Value) {
    if (Value != 7 && Value != 8)
        throw Exception(SByteSize7Or8);
    const uint32_t limit = Value == 7 ? 127 : 255;
    // A move to 7 bits clamps an oversized string size to 127 instead of refusing it.
    if (FStringSize > limit)
        FStringSize = limit;
    FByteSize = Value;
    RecomputeBlockSize();
}

void TPLCString::SetStringType(TPLCStringTypes Value) {
    if (FStringType == Value)
        return;
    FStringType = Value;
    RecomputeBlockSize();
    // The words already held are decoded again under the new layout; nothing is read from the
    // device.
    FValue = ArrayOfValuesToString(FValues);
}

void TPLCString::SetStringEncoding(TStringEncodings Value) {
    FStringEncoding = Value;
}

void TPLCString::SetMemAddress(uint32_t Value) {
    // The driver's word width comes from SizeOfTag for this tag and may change with the address,
    // so every address setter sizes the block again after the base setter.
    TTagBlock::SetMemAddress(Value);
    RecomputeBlockSize();
}

void TPLCString::SetMemFileDB(uint32_t Value) {
    TTagBlock::SetMemFileDB(Value);
    RecomputeBlockSize();
}

void TPLCString::SetMemReadFunction(uint32_t Value) {
    TTagBlock::SetMemReadFunction(Value);
    RecomputeBlockSize();
}

void TPLCString::SetMemWriteFunction(uint32_t Value) {
    TTagBlock::SetMemWriteFunction(Value);
    RecomputeBlockSize();
}

void TPLCString::SetMemSubElement(uint32_t Value) {
    TTagBlock::SetMemSubElement(Value);
    RecomputeBlockSize();
}

void TPLCString::SetPath(const std::string& Value) {
    TTagBlock::SetPath(Value);
    RecomputeBlockSize();
}

void TPLCString::SetPLCStation(uint32_t Value) {
    TTagBlock::SetPLCStation(Value);
    RecomputeBlockSize();
}

void TPLCString::SetPLCHack(uint32_t Value) {
    TTagBlock::SetPLCHack(Value);
    RecomputeBlockSize();
}

void TPLCString::SetPLCSlot(uint32_t Value) {
    TTagBlock::SetPLCSlot(Value);
    RecomputeBlockSize();
}

void TPLCString::SetProtocolDriver(TProtocolDriver* Value) {
    // Taken before the base call replaces FProtocolDriver: a different, non-null driver set
    // outside of loading.
    const bool attaching = Value && Value != FProtocolDriver && !IsRestoring();
    TTagBlock::SetProtocolDriver(Value);
    // A new driver had the block sized in DriverAttaching, before the tag registered.
    if (!attaching)
        RecomputeBlockSize();
}

// Sets only the element count, without the unregister and register that SetBlockSize does, since
// the tag is not registered yet.
void TPLCString::DriverAttaching() {
    // The driver tells its word from the tag's functions (GetDeviceNeeds), which never
    // asks for the block size in turn.
    SetElementCount(CalcBlockSize(false));
}

void TPLCString::SetBlockSize(uint32_t n) {
    ResizeBlock(n, false);
}

uint32_t TPLCString::WordBits(bool IsWrite, uint32_t Cap) {
    // Without a driver a word counts as 8 bits. kind is a copy, so a type reported by the driver
    // leaves FProtocolTagType as it is.
    if (!FProtocolDriver)
        return 8;
    TProtocolTagType kind = FProtocolTagType;
    // 0 is raised to 1 to keep the divisions below off zero. The cap is 255 for sizing, 64 for
    // decoding and 32 for encoding.
    const uint32_t bits = std::max<uint32_t>(FProtocolDriver->SizeOfTag(this, IsWrite, kind), 1);
    return std::min(bits, Cap);
}

uint32_t TPLCString::CalcBlockSize(bool IsWrite) {
    const uint32_t W = WordBits(IsWrite, 255);
    // Siemens adds two header characters, C adds one ending zero. With 16-bit words and 10
    // characters of 8 bits, Siemens needs (10 + 2) * 8 = 96 bits, 6 words; C needs 88 bits,
    // rounded up to 6 words.
    const uint32_t lengthChars = FStringType == stSIEMENS ? 2 : 1;
    const uint32_t bits = (FStringSize + lengthChars) * FByteSize;
    return (bits + W - 1) / W;
}

// ---- Encoding --------------------------------------------------------------------------

std::string TPLCString::ConvertRawByteStringToUTF8(const std::string& Bytes) {
    return RecodeToUTF8(Bytes, FStringEncoding);
}

std::string TPLCString::ConvertUTF8ToRawByteString(const std::string& Text) {
    return RecodeFromUTF8(Text, FStringEncoding);
}

uint8_t TPLCString::ConvertUTF8CharToByte(const std::string& Text, uint32_t Pos) {
    const std::string bytes = ConvertUTF8ToRawByteString(Text);
    if (Pos < 1 || Pos > bytes.size())
        return 0;
    return static_cast<uint8_t>(bytes[Pos - 1]);
}

std::string TPLCString::ArrayOfValuesToString(const TArrayOfDouble& Words) {
    if (Words.empty())
        return "";
    const uint32_t W = WordBits(false, 64);
    // The words as one bit stream, cut into characters of ByteSize bits.
    std::string chars;
    // Bits leave each word lowest first and enter each character lowest first. With 16-bit words
    // and 8-bit characters, the word 0x4241 yields 0x41 then 0x42. Bits that never complete a
    // character are dropped.
    uint32_t character = 0, filled = 0;
    for (double word : Words) {
        const uint64_t bits = WordBitsOf(word);
        for (uint32_t b = 0; b < W; ++b) {
            character |= static_cast<uint32_t>((bits >> b) & 1u) << filled;
            if (++filled == FByteSize) {
                chars += static_cast<char>(character);
                character = 0;
                filled = 0;
            }
        }
    }
    std::string gathered;
    if (FStringType == stC) {
        gathered = chars.substr(0, chars.find('\0'));
    } else if (chars.size() >= 2) {
        // The shorter of the maximum and current lengths is taken, and substr stops at the
        // stream's end. A maximum of 10 and a current length of 3 give the 3 characters after the
        // header.
        const size_t limit =
            std::min(static_cast<unsigned char>(chars[0]), static_cast<unsigned char>(chars[1]));
        gathered = chars.substr(2, limit);
    }
    return ConvertRawByteStringToUTF8(gathered);
}

TArrayOfDouble TPLCString::StringToArrayOfValues(const std::string& Text) {
    const uint32_t W = WordBits(true, 32);
    // The whole block starts at zero, so words past the text stay 0 and give the C layout its
    // ending zero.
    std::vector<uint64_t> words(CalcBlockSize(true), 0);
    const std::string bytes = ConvertUTF8ToRawByteString(Text);
    const size_t maxChar = (1u << FByteSize) - 1;
    std::string stream;
    if (FStringType == stSIEMENS) {
        // The header's maximum is the string size capped to one character's range; the current
        // length is the byte count cut to that maximum.
        const size_t maxLen = std::min<size_t>(maxChar, FStringSize);
        const size_t len = std::min(maxLen, bytes.size());
        stream += static_cast<char>(maxLen);
        stream += static_cast<char>(len);
        stream += bytes.substr(0, len);
    } else {
        // A longer text is cut so that the ending zero still fits the words.
        stream = bytes.substr(0, std::min({maxChar, bytes.size(), size_t{FStringSize}}));
    }
    uint64_t bit = 0;
    for (const char ch : stream) {
        const auto c = static_cast<unsigned char>(ch); // the byte's bits, not a sign
        // The inverse of ArrayOfValuesToString. With 7-bit characters only the low 7 bits of each
        // byte go out, and the words grow if the stream runs past the block.
        for (uint32_t b = 0; b < FByteSize; ++b, ++bit) {
            const size_t word = static_cast<size_t>(bit / W);
            if (word >= words.size())
                words.push_back(0);
            words[word] |= static_cast<uint64_t>((c >> b) & 1u) << (bit % W);
        }
    }
    return TArrayOfDouble(words.begin(), words.end());
}

// ---- Value ------------------------------------------------------------------------------

std::string TPLCString::GetValue() {
    return FValue;
}

void TPLCString::SetValue(const std::string& Text) {
    const TArrayOfDouble words = StringToArrayOfValues(Text);
    const uint32_t count = static_cast<uint32_t>(words.size());
    if (FSyncWrites)
        Write(words, count, 0);
    else
        ScanWrite(words, count, 0);
}

std::string TPLCString::GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                                       const std::string&, TFormatDateTimeOptions) {
    return Prefix + FValue + Sufix;
}

TVariant TPLCString::GetVariantValue() {
    return FValue;
}

void TPLCString::SetVariantValue(const TVariant& V) {
    SetValue(VariantToText(V));
}

bool TPLCString::IsValidValue(const TVariant& V) {
    return !std::holds_alternative<std::monostate>(V) && !std::holds_alternative<uint64_t>(V);
}

TDateTime TPLCString::GetValueTimestamp() {
    return FValueTimestamp;
}

void TPLCString::Read() {
    TTagBlock::Read();
}

TTagCommandCallBack TPLCString::MyTagCommandCallback() {
    return TTagCommandCallBack::Bind<&TPLCString::TagCommandCallback>(this);
}

TDeviceNeeds TPLCString::GetDeviceNeeds() {
    TDeviceNeeds needs = TTagBlock::GetDeviceNeeds();
    // Uses the block's word count rather than the base's protocol size. With ValueSize equal to
    // it, the driver hands over the whole text in one answer.
    needs.Size = static_cast<int32_t>(GetSize());
    needs.ValueSize = std::max(needs.Size, 1); // the text is one value
    return needs;
}

bool TPLCString::IsMyCallback(const TTagCommandCallBack& CBack) {
    // Compares the whole bound callback, member included; TPLCTag compares only the object.
    return CBack == TTagCommandCallBack::Bind<&TPLCString::TagCommandCallback>(this);
}

void TPLCString::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                    TTagCommand TagCommand, TProtocolIOResult LastResult,
                                    int32_t Offset) {
    if (IsDestroying())
        return;
    // Values are device words, stored as they are.
    const bool accepted = ResultCarriesValues(LastResult);
    // notify is false for a refused result. Reads store the words before the counters move, writes
    // after.
    const bool notify = ApplyResult(
        TagCommand, LastResult, accepted, ValuesTimeStamp,
        [&] { return StoreElements(Values, Offset); }, TResultRules{false, false, false});
    // The text is decoded before the change sequence runs; no update notification.
    if (notify || FFirstUpdate)
        FValue = ArrayOfValuesToString(FValues);
    // CompleteResult clears the first-update flag only for reads, so until a read is accepted
    // every result also decodes the text above.
    CompleteResult(TagCommand, LastResult, accepted, notify, false, FValueTimestamp);
}

// ---- Deferred change ------------------------------------------------------------------

bool TPLCString::HasAsyncChangeHandler() const {
    return FOnAsyncStringValueChange.Assigned() || TTagBlock::HasAsyncChangeHandler();
}

void* TPLCString::GetValueChangeData() {
    // A heap copy keeps the text as it was at the change, even if FValue moves on before the
    // handler runs.
    return new std::string(FValue);
}

void TPLCString::AsyncNotifyChange(void* Data) {
    if (FOnAsyncStringValueChange && Data)
        FOnAsyncStringValueChange(this, *static_cast<std::string*>(Data));
}

void TPLCString::ReleaseChangeData(void* Data) {
    delete static_cast<std::string*>(Data);
}
