// String tags: word layouts (C and Siemens, 8-bit words without a driver, registers,
// coils, 7-bit characters straddling words), decoding limits, setters, code pages,
// the write path and the deferred string event.
#include "exception.h"
#include "mainthread.h"
#include "plcstring.h"
#include "tageventlog.h"
#include "testdriver.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using TEvents = std::vector<std::string>;
constexpr uint32_t NoDriver = 0;

// Pads the given leading words with zeros up to the tag's full word count, e.g. Zeros({16961, 67},
// 6) gives {16961, 67, 0, 0, 0, 0}; head is taken by value, so the caller's list stays as written.
TArrayOfDouble Zeros(TArrayOfDouble head, size_t total) {
    head.resize(total, 0.0);
    return head;
}

class StringTagTest : public ::testing::Test {
protected:
    // Main-thread messages are drained before and after each test, so deferred events posted by
    // one test are delivered inside it and not in the next.
    void SetUp() override { MainThreadQueue().ProcessMessages(); }
    void TearDown() override { MainThreadQueue().ProcessMessages(); }
    TTestDriverRig Rig;

    // A string tag; Function 0 = no driver, else the read and write function.
    std::unique_ptr<TPLCString> Make(uint32_t Function, TPLCStringTypes Type, uint8_t ByteSize) {
        auto tag = std::make_unique<TPLCString>(nullptr);
        tag->SetStringType(Type);
        tag->SetByteSize(ByteSize);
        if (Function != NoDriver) {
            // Scanning stays off, so the driver reaches the tag only through explicit Read and
            // write calls.
            tag->SetAutoRead(false);
            tag->SetMemReadFunction(Function);
            // Register reads (function 3) pair with the multi-register write 16; any other read
            // function, such as the coil read 1 used below, pairs with 15.
            tag->SetMemWriteFunction(Function == 3 ? 16 : 15);
            tag->SetProtocolDriver(Rig.Driver);
        }
        return tag;
    }
};

// Each case encodes text into words, checks the word count against the tag's size and decodes the
// same words back. In registers two 8-bit characters share a word, low byte first: "AB" gives 65 +
// 66*256 = 16961. The Siemens layout starts with a maximum-length byte of 10 and a current-length
// byte of 2, packed as 10 + 2*256 = 522. At 7 bits "ABC" is 65 + 66*128 + 67*16384 = 1106241,
// split into the words 57665 and 16. The C form needs 10 characters plus the zero, 11 bytes: 6
// registers or 88 coils.
TEST_F(StringTagTest, WordLayouts) {
    struct TCase {
        const char* Name;
        uint32_t Function;
        TPLCStringTypes Type;
        uint8_t ByteSize;
        const char* Text;
        TArrayOfDouble Words;
    };
    const TCase cases[] = {
        {"C in registers", 3, stC, 8, "ABC", Zeros({16961, 67}, 6)},
        {"Siemens in registers", 3, stSIEMENS, 8, "AB", Zeros({522, 16961}, 6)},
        {"C without driver", NoDriver, stC, 8, "ABC", Zeros({65, 66, 67}, 11)},
        {"Siemens without driver", NoDriver, stSIEMENS, 8, "AB", Zeros({10, 2, 65, 66}, 12)},
        {"7-bit C in registers", 3, stC, 7, "ABC", Zeros({57665, 16}, 5)},
        {"7-bit Siemens without driver", NoDriver, stSIEMENS, 7, "AB", Zeros({10, 65, 80, 8}, 11)},
        {"C in coils", 1, stC, 8, "AB",
         Zeros({1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 88)},
        {"empty C", 3, stC, 8, "", Zeros({}, 6)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto tag = Make(c.Function, c.Type, c.ByteSize);
        EXPECT_EQ(tag->GetSize(), c.Words.size());
        EXPECT_EQ(tag->GetValues().size(), c.Words.size());
        EXPECT_EQ(tag->StringToArrayOfValues(c.Text), c.Words);
        EXPECT_EQ(tag->ArrayOfValuesToString(c.Words), c.Text);
    }
}

// Decoding stops at whichever limit comes first: the Siemens current length capped by the maximum,
// the end of the words, or the C zero. In the 7-bit case 0x41 gives 'A' from bits 0 to 6. Bits 7
// to 13 take bit 7 of 0x41 (clear) and bits 0 and 5 of 0x21, which gives 2 + 64 = 66, or 'B'. The
// last two bits make no whole character.
TEST_F(StringTagTest, DecodingStopsAtTheLayoutsLimits) {
    struct TCase {
        TPLCStringTypes Type;
        uint8_t ByteSize;
        TArrayOfDouble Words;
        const char* Text;
    };
    const TCase cases[] = {
        {stSIEMENS, 8, {3, 0, 65, 66, 67}, ""},   // current length 0
        {stSIEMENS, 8, {2, 5, 65, 66, 67}, "AB"}, // current above maximum
        {stSIEMENS, 8, {5, 3, 65, 66}, "AB"},     // words end first
        {stSIEMENS, 8, {5}, ""},                  // no current length
        {stC, 8, {65, 66}, "AB"},                 // no ending zero
        {stC, 8, {65, 0, 66}, "A"},               // ends at the zero
        {stC, 7, {0x41, 0x21}, "AB"},             // a partial 7-bit character is dropped
        {stC, 8, {}, ""},                         // no words
        {stC, 8, {65 + 256, 66}, "AB"},           // bits above the word width ignored
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        auto tag = Make(NoDriver, c.Type, c.ByteSize);
        EXPECT_EQ(tag->ArrayOfValuesToString(c.Words), c.Text);
    }
}

// The Siemens header carries the cut size as both the maximum and the current length, {3, 3, ...}.
// The C form keeps room for its ending zero, so it has four words. SetValue applies the same cut,
// so the tag reads back "ABC".
TEST_F(StringTagTest, LongTextsAreCutToTheStringSize) {
    auto siemens = Make(NoDriver, stSIEMENS, 8);
    siemens->SetStringSize(3);
    EXPECT_EQ(siemens->StringToArrayOfValues("ABCDE"), (TArrayOfDouble{3, 3, 65, 66, 67}));
    auto c = Make(NoDriver, stC, 8);
    c->SetStringSize(3);
    EXPECT_EQ(c->StringToArrayOfValues("ABCDE"), (TArrayOfDouble{65, 66, 67, 0}));
    c->SetValue("ABCDE");
    EXPECT_EQ(c->GetValue(), "ABC");
}

// The default string size of 10 gives 11 one-character words in the C form without a driver. A
// rejected setter leaves the old setting in place. Switching to 7 bits drops the string size from
// 200 to 127. Then 128 characters (127 plus the zero) of 7 bits are 896 bits, or 112 eight-bit
// words. Going back to 8 bits keeps 127, and the Siemens form adds two header bytes, which gives
// 129.
TEST_F(StringTagTest, SettersCheckAndResize) {
    auto tag = Make(NoDriver, stC, 8);
    EXPECT_EQ(tag->GetStringSize(), 10u);
    EXPECT_EQ(tag->GetSize(), 11u);
    EXPECT_EQ(ExceptionText([&] { tag->SetStringSize(300); }), SStringSizeOutOfBounds);
    EXPECT_EQ(tag->GetStringSize(), 10u);
    tag->SetStringSize(200);
    EXPECT_EQ(tag->GetSize(), 201u);
    EXPECT_EQ(ExceptionText([&] { tag->SetByteSize(6); }), SByteSize7Or8);
    EXPECT_EQ(tag->GetByteSize(), 8);
    tag->SetByteSize(7);
    EXPECT_EQ(tag->GetStringSize(), 127u);
    EXPECT_EQ(tag->GetSize(), 112u); // 128 characters of 7 bits in 8-bit words
    EXPECT_EQ(ExceptionText([&] { tag->SetStringSize(128); }), SStringSizeOutOfBounds);
    tag->SetSize(3); // ignored: the size follows from the settings
    EXPECT_EQ(tag->GetSize(), 112u);
    tag->SetByteSize(8);
    tag->SetStringType(stSIEMENS);
    EXPECT_EQ(tag->GetSize(), 129u);

    // On a driver the size follows its word width and re-registration keeps up.
    auto onDriver = Make(3, stSIEMENS, 8);
    // In registers the Siemens form of 10 characters is 12 bytes, or 6 words; at 20 characters it
    // is 22 bytes, or 11 words.
    EXPECT_EQ(onDriver->GetSize(), 6u);
    // With AutoRead on, the tag is registered with the driver, so the size change has to
    // re-register it; the list is cleared first so that only this change is counted.
    onDriver->SetAutoRead(true);
    Rig.Driver->ClearRegistrations();
    onDriver->SetStringSize(20);
    EXPECT_EQ(onDriver->GetSize(), 11u);
    EXPECT_EQ(Rig.Driver->Registrations().size(), 2u); // out and back in
    EXPECT_TRUE(Rig.Driver->IsMyTag(onDriver.get()));
    TTagRec tr;
    // The record the driver builds for the tag must carry the new word count, not the old 6.
    onDriver->BuildTagRec(tr, 0, 0);
    EXPECT_EQ(tr.Size, 11);
}

// Without a driver, SetValue stores the encoded words at once and fires OnValueChange
// synchronously. The async string event is only posted, and it arrives once the main-thread queue
// is processed.
TEST_F(StringTagTest, WriteWithoutDriverComesBackAsTheValue) {
    auto tag = Make(NoDriver, stC, 8);
    TTagEventLog log;
    tag->SetOnValueChange(log.On("change"));
    tag->SetOnAsyncStringChange(log.OnAsyncString());
    tag->SetValue("ABC");
    EXPECT_EQ(tag->GetValues(), Zeros({65, 66, 67}, 11));
    EXPECT_EQ(tag->GetValue(), "ABC");
    EXPECT_EQ(tag->GetValueAsText("[", "]", "0.00"), "[ABC]");
    EXPECT_EQ(std::get<std::string>(tag->GetVariantValue()), "ABC");
    EXPECT_EQ(log.Events, (TEvents{"change"}));
    MainThreadQueue().ProcessMessages();
    EXPECT_EQ(log.AsyncTexts, (std::vector<std::string>{"ABC"}));
    // The same text again changes nothing; the first-update flag only clears on reads.
    log.Clear();
    tag->SetValue("ABC");
    EXPECT_EQ(log.Events, (TEvents{"change"}));
    // A read result, even one marked ioNullDriver, clears the first-update flag; after that, an
    // equal text fires no change.
    tag->TagCommandCallback(tag->GetValues(), CrossNow(), tcRead, ioNullDriver, 0);
    log.Clear();
    tag->SetValue("ABC");
    EXPECT_TRUE(log.Events.empty());
    MainThreadQueue().ProcessMessages();
}

// With synchronous writes, SetValue returns only after the driver has answered. A read-only driver
// makes the write fail, fires only OnWriteFail and keeps the last confirmed text.
TEST_F(StringTagTest, ResultsThroughTheDriver) {
    auto tag = Make(3, stC, 8);
    TTagEventLog log;
    tag->SetOnReadOK(log.On("readok"));
    tag->SetOnWriteOk(log.On("writeok"));
    tag->SetOnWriteFail(log.On("writefail"));
    tag->SetOnValueChange(log.On("change"));
    tag->SetOnUpdate(log.On("update"));
    tag->SetMemAddress(100);
    Rig.Driver->SetWord(100, 0x4948); // "HI"
    tag->Read();
    EXPECT_EQ(tag->GetValue(), "HI");
    EXPECT_EQ(log.Events, (TEvents{"readok", "change"})); // no update notification
    tag->SetSyncWrites(true);
    const TDateTime stamp = tag->GetValueTimestamp();
    tag->SetValue("OK");
    // "OK" is written low byte first: 'O' 0x4F plus 'K' 0x4B times 256 gives 0x4B4F.
    EXPECT_EQ(Rig.Driver->GetWord(100), double(0x4B4F));
    EXPECT_EQ(tag->GetValue(), "OK");
    EXPECT_EQ(tag->GetValueTimestamp(), stamp); // a confirmed write keeps the stamp
    EXPECT_EQ(tag->GetCommWritesOk(), 1u);
    Rig.Driver->SetIsReadOnly(true);
    log.Clear();
    tag->SetValue("NO");
    EXPECT_EQ(log.Events, (TEvents{"writefail"}));
    EXPECT_EQ(tag->GetValue(), "OK");
    EXPECT_EQ(tag->GetLastSyncWriteStatus(), ioReadOnlyProtocol);
}

// Switching from Siemens to C decodes the stored words again. {10, 2, 65, 66, 0, ...} read as C
// stops at the first zero, which yields the two header bytes followed by "AB". This re-decoding
// fires neither the change event nor the async string event, and a new encoding on its own decodes
// nothing.
TEST_F(StringTagTest, ChangingTheLayoutDecodesAgainWithoutEvents) {
    auto tag = Make(NoDriver, stSIEMENS, 8);
    tag->SetValue("AB");
    TTagEventLog log;
    tag->SetOnValueChange(log.On("change"));
    tag->SetOnAsyncStringChange(log.OnAsyncString());
    tag->SetStringType(stC);
    EXPECT_EQ(tag->GetValue(), "\x0A\x02"
                               "AB");
    EXPECT_EQ(tag->GetSize(), 11u);
    tag->SetStringEncoding(CP1252); // no new decoding
    EXPECT_EQ(tag->GetValue(), "\x0A\x02"
                               "AB");
    MainThreadQueue().ProcessMessages();
    EXPECT_TRUE(log.Events.empty());
}

// Each case encodes the UTF-8 text with the code page and checks the device byte of its last
// character. It gets that byte both from the byte string and from ConvertUTF8CharToByte, called
// with the byte count as the position. The text then makes a round trip through the Siemens words.
// For UTF_8, "é" takes two bytes, and 0xA9 is the second.
TEST_F(StringTagTest, CodePagesRoundTrip) {
    struct TCase {
        TStringEncodings Encoding;
        const char* Text;
        uint8_t Byte; // the device byte of the text's last character
    };
    const TCase cases[] = {
        {UTF_8, "é", 0xA9},      {CP437, "Aé", 0x82},    {CP646, "Az", 'z'},
        {CP850, "Aé", 0x82},     {CP852, "Ał", 0x88},    {CP856, "Aא", 0x80},
        {CP866, "Привет", 0xE2}, {CP874, "Aก", 0xA1},    {CP1250, "Ał", 0xB3},
        {CP1251, "AП", 0xCF},    {CP1252, "A€ñ", 0xF1},  {CP1253, "AΩ", 0xD9},
        {CP1254, "Ağ", 0xF0},    {CP1255, "Aא", 0xE0},   {CP1256, "Aع", 0xDA},
        {CP1257, "Aą", 0xE0},    {CP1258, "A₫", 0xFE},   {CP8859_1, "Aé", 0xE9},
        {CP8859_2, "Ał", 0xB3},  {CP8859_5, "AП", 0xBF},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Encoding);
        auto tag = Make(NoDriver, stSIEMENS, 8);
        tag->SetStringEncoding(c.Encoding);
        const std::string bytes = tag->ConvertUTF8ToRawByteString(c.Text);
        EXPECT_EQ(static_cast<uint8_t>(bytes.back()), c.Byte);
        EXPECT_EQ(tag->ConvertUTF8CharToByte(c.Text, static_cast<uint32_t>(bytes.size())), c.Byte);
        tag->SetValue(c.Text);
        // In the Siemens layout word 1 is the current length, so it counts encoded bytes: 6 for
        // "Привет" in CP866, but 2 for "é" in UTF_8.
        EXPECT_EQ(tag->GetValues()[1], double(bytes.size())); // current length in device bytes
        EXPECT_EQ(tag->GetValue(), c.Text);
    }
    // Characters a code page cannot represent, and bytes it does not define.
    auto tag = Make(NoDriver, stC, 8);
    // Characters outside the code page become '?' when encoding, and so do bytes the page leaves
    // undefined when decoding.
    tag->SetStringEncoding(CP1252);
    EXPECT_EQ(tag->ConvertUTF8ToRawByteString("AЖB"), "A?B");
    EXPECT_EQ(tag->ConvertRawByteStringToUTF8("A\x81"
                                              "B"),
              "A?B");
    tag->SetStringEncoding(CP646);
    EXPECT_EQ(tag->ConvertUTF8ToRawByteString("é!"), "?!");
    // A position past the end of the text yields 0.
    EXPECT_EQ(tag->ConvertUTF8CharToByte("AB", 3), 0);
}

TEST_F(StringTagTest, VariantValues) {
    // A string tag accepts every listed variant except uint64_t and the empty variant. Numbers are
    // stored as their text, and true is stored as "True".
    auto tag = Make(NoDriver, stC, 8);
    const std::pair<TVariant, bool> validity[] = {
        {int8_t(1), true},         {int64_t(1), true},
        {uint32_t(1), true},       {uint64_t(1), false},
        {float(1), true},          {double(1), true},
        {TVarCurrency{1}, true},   {true, true},
        {TVarDate{1}, true},       {std::string("x"), true},
        {std::monostate{}, false},
    };
    for (const auto& [v, valid] : validity)
        EXPECT_EQ(tag->IsValidValue(v), valid) << VariantToText(v);
    tag->SetVariantValue(int32_t(42));
    EXPECT_EQ(tag->GetValue(), "42");
    tag->SetVariantValue(true);
    EXPECT_EQ(tag->GetValue(), "True");
    tag->SetVariantValue(2.5);
    EXPECT_EQ(tag->GetValue(), "2.5");
}

} // namespace
