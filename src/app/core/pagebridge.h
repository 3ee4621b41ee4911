// Texts of the page bridge that need no browser: the numbers carried by page
// messages and the scripts that call the page's functions. Plain functions and
// TPageScripts: any thread, one object per thread.
#pragma once

#include "textutils.h" // EscapeScriptString

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An optional page call: SJSIfDefined, the function's name, SJSIsFunction, the call.
inline constexpr const char* SJSIfDefined = "if (typeof ";
inline constexpr const char* SJSIsFunction = " === \"function\") ";
// A page call in a batch: SJSBatchTry, the call, SJSBatchCatch. What the call throws
// is thrown again by itself once the batch has run.
inline constexpr const char* SJSBatchTry = "try{";
inline constexpr const char* SJSBatchCatch = "}catch(e){setTimeout(function(){throw e;});}\n";

// Parses a signed 32-bit integer as page messages carry it: optional leading
// blanks or tabs, an optional sign, then decimal digits, or digits after one of the
// prefixes "$" or "0x" (hexadecimal), "&" (octal) or "%" (binary). Anything else,
// trailing characters, an empty text or a value outside the signed 32-bit range
// answers false.
bool TryStrToInt32(const std::string& S, int32_t& Value);

// The script that calls page function Name with the given arguments, each as a
// double-quoted (escaped) string, separated by commas without blanks, ended by ");".
std::string PageCallScript(const std::string& Name, const std::vector<std::string>& Args);

// The same call made only when the page defines the function, so that a page without
// it sees no error: if (typeof Name === "function") Name("a","b");
std::string OptionalPageCallScript(const std::string& Name, const std::vector<std::string>& Args);

// The page calls of a burst, gathered into scripts that run on the page in order. Each
// call runs in its own try block: what one throws is thrown again by itself after its
// script, so it is reported as before and the calls after it still reach the page.
// A script holds calls up to about ScriptBytes: the page's engine compiles and runs a
// script whole before it turns to anything else, so one script of megabytes (the
// first values of tens of thousands of registers) stalls the page for seconds, while
// the same calls in scripts of tens of kilobytes run one after another at full pace.
// A call is never split; one longer than ScriptBytes makes a script of its own.
// Not synchronised: one thread (the main thread) uses it.
class TPageScripts {
public:
    static constexpr size_t DefaultScriptBytes = size_t{64} * 1024;
    explicit TPageScripts(size_t ScriptBytes = DefaultScriptBytes);

    // Adds Call after those gathered. True when it is the first one gathered since
    // the last Take: the caller then arranges for Take to run.
    bool Add(const std::string& Call);
    // The scripts gathered, in the order of their calls; none are left.
    std::vector<std::string> Take();

private:
    size_t FScriptBytes;
    std::vector<std::string> FScripts;
};

// updateMBReg("<addr>","<value>");
std::string UpdateMBRegScript(int32_t Addr, int32_t Value);
// updateMBReg("<name>","<value>") with the register's page name and value text.
std::string UpdateMBRegScript(const std::string& Name, const std::string& Value);
// updateVar("<name>","<value>");
std::string UpdateVarScript(const std::string& Name, const std::string& Value);
// updateTxt("<text>");
std::string UpdateTxtScript(const std::string& Text);
// updateMBRegState("<addr>","<state>"), if the page defines it.
std::string UpdateMBRegStateScript(int32_t Addr, const std::string& State);
std::string UpdateMBRegStateScript(const std::string& Name, const std::string& State);
// updateMBRegWrite("<addr>","<value>","<state>"), if the page defines it.
std::string UpdateMBRegWriteScript(const std::string& Addr, const std::string& Value,
                                   const std::string& State);
// updateLinkState("<state>"), if the page defines it.
std::string UpdateLinkStateScript(const std::string& State);

// The answer to "COMDEV_LIST": "TCP", then "|" and each serial device name in order.
std::string ComDevListText(const std::vector<std::string>& SerialDevices);

// A tag value as the page sees it: rounded to the nearest integer, halves to even,
// kept within the signed 32-bit range.
int32_t RoundTagValue(double Value);
