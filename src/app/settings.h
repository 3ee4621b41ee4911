// The program's settings file: the file name next to the executable, the values
// read at start-up with their defaults, the conversion of the stored serial line
// values, and the keys written back when the window closes.
#pragma once

#include "inifile.h"
#include "serialport.h"

#include <cstdint>
#include <string>

// The executable's path with its extension replaced by ".ini".
std::string IniFileNameFor(const std::string& ExecutablePath);

// Stored values -> serial line settings; values outside the tables give br19200,
// db5, sb1 and spNone. The parity text is compared exactly (case-sensitive).
TSerialBaudRate IntToBaud(int32_t B);
TSerialDataBits IntToDataBits(int32_t DB);
TSerialStopBits IntToStopBits(int32_t SB);
TSerialParity StrToParity(const std::string& P);

// Window position and client size, in screen pixels.
struct TFormBounds {
    int32_t Top = 260;
    int32_t Left = 807;
    int32_t ClientHeight = 622;
    int32_t ClientWidth = 554;
};

// What the main window reads at start-up, apart from the communication keys.
struct TFormSettings {
    TFormBounds Bounds;
    std::string HTML;
    std::string AppCaption;
    int32_t ModbusID = 247;
    bool Dev = false;
};

// The communication keys, in the order they are applied.
struct TCommSettings {
    std::string ComPort;
    TSerialBaudRate Baud = br57600;
    TSerialDataBits DataBits = db8;
    TSerialStopBits StopBits = sb1;
    TSerialParity Parity = spEven;
    bool RTULog = false;
    std::string IPAddr;
    int32_t IPPort = 502;
    bool TCPLog = false;
    std::string ComDev;
};

// Reads the window keys; a missing bound keeps the window's current value.
TFormSettings ReadFormSettings(const TIniFile& IniFile, const TFormBounds& Current);
TCommSettings ReadCommSettings(const TIniFile& IniFile);

// The device keys written at close, in order: COMDEV, COMPORT, MODBUS_IP_ADDR,
// MODBUS_IP_PORT.
void WriteCommSettings(TIniFile& IniFile, const std::string& ComDev, const std::string& ComPort,
                       const std::string& IPAddr, int32_t IPPort);
// The window keys written at close, in order: POS_TOP, POS_LEFT, POS_HEIGHT, POS_WIDTH.
void WriteFormBounds(TIniFile& IniFile, const TFormBounds& Bounds);
