// The names the page and the program agree on (docs/page-api.md), shared by the core
// (which acts on the page's messages and calls the page's functions) and the Qt
// program (whose injected script gives the page its extension object): the extension
// object and its native functions with their answers, the page messages they become,
// the page functions the program calls, the variables of read_var and write_var, the
// device names and the delimiters of the page's lists. What the page is told as values
// is made by the modules that know it: register, write and link states in pagestate.h,
// numbers and page-call scripts in pagebridge.h.
//
// Threads: constants only; any thread.
#pragma once

#include <cstdint>

// The object the injected script gives the page.
inline constexpr const char* SExtensionName = "myextension";

// The extension's native functions; each call the page makes reaches the program as a
// page message of the same name.
inline constexpr const char* SMsgWriteMBReg = "write_mbreg";
inline constexpr const char* SMsgReadMBReg = "read_mbreg";
inline constexpr const char* SMsgActivateMBRegs = "activate_mbregs";
inline constexpr const char* SMsgWriteVar = "write_var";
inline constexpr const char* SMsgReadVar = "read_var";

// A native function: its name, the number of string arguments it takes (a call with
// fewer is dropped) and the text it returns once the call is passed on.
struct TPageFunction {
    const char* Name;
    int32_t ArgumentCount;
    const char* OkText;
};
inline constexpr TPageFunction PageFunctions[] = {
    {SMsgWriteMBReg, 2, "write_mbreg: OK"},
    {SMsgReadMBReg, 1, "read_mbreg: OK"},
    {SMsgActivateMBRegs, 1, "activate_mbregs: OK"},
    {SMsgReadVar, 1, "read_var: OK"},
    {SMsgWriteVar, 2, "write_var: OK"},
};

// Page functions the program calls; every page defines them.
inline constexpr const char* SPageFnUpdateMBReg = "updateMBReg";
inline constexpr const char* SPageFnUpdateVar = "updateVar";
inline constexpr const char* SPageFnUpdateTxt = "updateTxt";
// Optional page functions: called only when the page defines them.
inline constexpr const char* SPageFnUpdateMBRegState = "updateMBRegState";
inline constexpr const char* SPageFnUpdateMBRegWrite = "updateMBRegWrite";
inline constexpr const char* SPageFnUpdateLinkState = "updateLinkState";

// Variables of read_var and write_var.
inline constexpr const char* SVarComDev = "COMDEV";
inline constexpr const char* SVarComDevList = "COMDEV_LIST";
inline constexpr const char* SVarSelectComDev = "SELECT_COM_DEV";
inline constexpr const char* SVarLinkState = "LINK_STATE";
inline constexpr const char* SVarLinkStats = "LINK_STATS";
// write_var only: shows the trend view with the entries of the value ("10|11").
inline constexpr const char* SVarTrend = "TREND";

// The devices as COMDEV names them (also the settings' COMDEV key and the device
// dialog's choice): the serial port, the TCP port, the TCP port over TLS, RTU frames
// over the TCP port (a serial gateway that passes them through), none.
inline constexpr const char* SComDevRTU = "RTU";
inline constexpr const char* SComDevTCP = "TCP";
// Modbus/TCP Security: the TCP port with every connection a TLS link.
inline constexpr const char* SComDevTLS = "TLS";
// Modbus RTU frames, CRC and all, over a TCP connection.
inline constexpr const char* SComDevRTUTCP = "RTUTCP";
inline constexpr const char* SComDevNone = "???";

// The answer to COMDEV_LIST: SComDevTCP, then this delimiter before each serial
// device name.
inline constexpr const char* SComDevListDelimiter = "|";
// The register list of activate_mbregs: addresses separated by this character.
inline constexpr char SRegListDelimiter = '|';
