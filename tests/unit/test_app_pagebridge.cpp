#include "pagebridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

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

// A burst of page calls goes to the page as scripts of bounded size: every call once,
// whole and in the order made, each script within the bound unless it holds a single
// call longer than the bound; the first call of a burst is the one that asks for the
// scripts to run.
TEST(PageBridge, BurstsGoToThePageInBoundedScripts) {
    constexpr size_t kBound = 300;
    struct Case {
        const char* name;
        std::vector<size_t> textLengths; // of each call's text argument
    };
    const Case cases[] = {
        {"one short call", {1}},
        {"many short calls", std::vector<size_t>(100, 5)},
        {"a call longer than the bound among short ones", {5, 5, 1000, 5, 5}},
        {"the first call longer than the bound", {1000, 5, 5}},
        {"two long calls in a row", {5, 1000, 2000, 5}},
        // A call of text length n takes n + 68 bytes: two of 82 fill a script exactly,
        // one of 232 alone does.
        {"calls that fill a script exactly or nearly", {82, 82, 1, 81, 82, 1, 232, 232}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPageScripts scripts(kBound);
        std::vector<std::string> calls;
        for (size_t i = 0; i < c.textLengths.size(); ++i) {
            std::string name = std::to_string(i);
            name.insert(name.begin(), 'v');
            calls.push_back(UpdateVarScript(name, std::string(c.textLengths[i], 'x')));
            EXPECT_EQ(scripts.Add(calls.back()), i == 0) << "call " << i;
        }
        const std::vector<std::string> taken = scripts.Take();
        EXPECT_TRUE(scripts.Take().empty()); // none are left
        // Each call, in order, as the body of one try block; scripts end between calls.
        size_t next = 0;
        for (const std::string& script : taken) {
            size_t at = 0, callsHere = 0;
            while (at < script.size()) {
                ASSERT_LT(next, calls.size()) << "more in the scripts than was called";
                const std::string wrapped = std::string(SJSBatchTry) + calls[next] + SJSBatchCatch;
                ASSERT_EQ(script.compare(at, wrapped.size(), wrapped), 0) << "call " << next;
                at += wrapped.size();
                ++next;
                ++callsHere;
            }
            EXPECT_TRUE(script.size() <= kBound || callsHere == 1) << script.size();
        }
        EXPECT_EQ(next, calls.size()) << "calls lost";
        // No script could have taken the first call of the script after it.
        for (size_t i = 0; i + 1 < taken.size(); ++i) {
            const size_t firstOfNext =
                taken[i + 1].find(SJSBatchCatch) + std::strlen(SJSBatchCatch);
            EXPECT_GT(taken[i].size() + firstOfNext, kBound) << "script " << i;
        }
        // The next call starts the next burst.
        EXPECT_TRUE(scripts.Add(UpdateTxtScript("after")));
        EXPECT_EQ(scripts.Take().size(), 1u);
    }
}
