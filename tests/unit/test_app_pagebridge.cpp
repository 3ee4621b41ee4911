#include "pagebridge.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(PageBridge, NumbersInMessages) {
    struct Case {
        std::string text;
        bool ok;
        int32_t value;
    };
    const Case cases[] = {
        {"100", true, 100},
        {"  \t-5", true, -5},
        {"+7", true, 7},
        {"$1F", true, 31},
        {"0x1f", true, 31},
        {"0X10", true, 16},
        {"-$10", true, -16},
        {"&17", true, 15},
        {"%101", true, 5},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"$FFFFFFFF", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"-", false, 0},
        {"$", false, 0},
        {"0x", false, 0},
        {"-0x10", true, -16},
        {"$-5", false, 0},
        {"abc", false, 0},
        {"12 ", false, 0},
        {"1.5", false, 0},
        {"&8", false, 0},
        {"%12", false, 0},
        {"- 5", false, 0},
    };
    for (const Case& c : cases) {
        int32_t v = 12345;
        EXPECT_EQ(TryStrToInt32(c.text, v), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(v, c.value) << "'" << c.text << "'";
        }
    }
}

TEST(PageBridge, PageCallTexts) {
    EXPECT_EQ(UpdateMBRegScript(100, -5), "updateMBReg(\"100\",\"-5\");");
    EXPECT_EQ(UpdateVarScript("COMDEV", "???"), "updateVar(\"COMDEV\",\"???\");");
    EXPECT_EQ(UpdateTxtScript("Hello 3"), "updateTxt(\"Hello 3\");");
    EXPECT_EQ(ComDevListText({}), "TCP");
    EXPECT_EQ(ComDevListText({"/dev/ttyS1", "/dev/ttyUSB0"}), "TCP|/dev/ttyS1|/dev/ttyUSB0");
}

TEST(PageBridge, InsertedTextsCannotLeaveTheirString) {
    // A device name that tries to close the string and run its own code.
    EXPECT_EQ(UpdateVarScript("COMDEV", "x\");alert(1);//"),
              "updateVar(\"COMDEV\",\"x\\\");alert(1);//\");");
    EXPECT_EQ(EscapeScriptString("a\\\"b"), "a\\\\\\\"b");
    EXPECT_EQ(EscapeScriptString("l1\nl2\r\t\x01"), "l1\\nl2\\r\\u0009\\u0001");
    EXPECT_EQ(EscapeScriptString("\xE2\x80\xA8|\xE2\x80\xA9"), "\\u2028|\\u2029");
    EXPECT_EQ(EscapeScriptString("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC");
    // The trailing backslash must not escape the closing quote.
    EXPECT_EQ(UpdateTxtScript("C:\\"), "updateTxt(\"C:\\\\\");");
}

TEST(PageBridge, TagValuesRoundHalvesToEven) {
    const std::pair<double, int32_t> cases[] = {
        {2.5, 2},       {3.5, 4},          {-2.5, -2},         {0.49, 0},        {1.51, 2},
        {65535, 65535}, {1e12, INT32_MAX}, {-1e12, INT32_MIN}, {std::nan(""), 0}};
    for (auto [in, out] : cases)
        EXPECT_EQ(RoundTagValue(in), out) << in;
}
