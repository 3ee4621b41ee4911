/*
 * Works out the settings file's name from the executable's path, reads the window and
 * communication keys with their defaults, and writes the device and window keys back. The stored
 * serial values are plain numbers and text, so the IntTo and StrTo helpers turn them into the
 * serial port's enumerations on the way in.
 */
#include "settings.h"

#include "hsstrings.h"

// The extension is the text after the last dot, but only when that dot lies in the file name
// itself and is not its first character. For "/x/app.exe" the result is "/x/app" plus
// SIniExtension. For "/x/.d/app" the dot is before the last slash, so the whole path is kept. For
// "/x/.app" the dot is at slash + 1, so the whole path is kept as well.
std::string IniFileNameFor(const std::string& ExecutablePath) {
    const size_t slash = ExecutablePath.rfind('/');
    const size_t dot = ExecutablePath.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? ExecutablePath.substr(0, dot) : ExecutablePath) + SIniExtension;
}

// 19200 has no case of its own and reaches br19200 through default. So does any other stored
// number, such as 14400.
TSerialBaudRate IntToBaud(int32_t B) {
    switch (B) {
    case 110:
        return br110;
    case 300:
        return br300;
    case 600:
        return br600;
    case 1200:
        return br1200;
    case 2400:
        return br2400;
    case 4800:
        return br4800;
    case 9600:
        return br9600;
    case 38400:
        return br38400;
    case 57600:
        return br57600;
    case 115200:
        return br115200;
    default:
        return br19200;
    }
}

// Like 19200 in IntToBaud, 5 is only reached through default.
TSerialDataBits IntToDataBits(int32_t DB) {
    switch (DB) {
    case 6:
        return db6;
    case 7:
        return db7;
    case 8:
        return db8;
    default:
        return db5;
    }
}

// Only 2 gives two stop bits; 0, 1, 3 or any other value gives sb1.
TSerialStopBits IntToStopBits(int32_t SB) {
    return SB == 2 ? sb2 : sb1;
}

TSerialParity StrToParity(const std::string& P) {
    if (P == SParityTextOdd)
        return spOdd;
    if (P == SParityTextEven)
        return spEven;
    return spNone; // "NONE" and every unknown text
}

// Each bound falls back to the matching field of Current, not to the TFormBounds defaults.
TFormSettings ReadFormSettings(const TIniFile& IniFile, const TFormBounds& Current) {
    TFormSettings s;
    s.Bounds.Top = IniFile.ReadInteger(SIniSection, SIniPosTop, Current.Top);
    s.Bounds.Left = IniFile.ReadInteger(SIniSection, SIniPosLeft, Current.Left);
    s.Bounds.ClientHeight = IniFile.ReadInteger(SIniSection, SIniPosHeight, Current.ClientHeight);
    s.Bounds.ClientWidth = IniFile.ReadInteger(SIniSection, SIniPosWidth, Current.ClientWidth);
    s.HTML = IniFile.ReadString(SIniSection, SIniHTML, SIniDefHTML);
    s.AppCaption = IniFile.ReadString(SIniSection, SIniAppCaption, SIniDefAppCaption);
    // A missing station number gives 247, the same value as the TFormSettings default.
    s.ModbusID = IniFile.ReadInteger(SIniSection, SIniModbusID, 247);
    s.Dev = IniFile.ReadBool(SIniSection, SIniDev, false);
    return s;
}

// The numeric defaults pass through the same converters as stored values, so a missing baud key
// reads as 57600 and gives br57600. A missing data bits key reads as 8 and gives db8, and a
// missing stop bits key reads as 1 and gives sb1.
TCommSettings ReadCommSettings(const TIniFile& IniFile) {
    TCommSettings s;
    s.ComPort = IniFile.ReadString(SIniSection, SIniComPort, SIniDefComPort);
    s.Baud = IntToBaud(IniFile.ReadInteger(SIniSection, SIniBaud, 57600));
    s.DataBits = IntToDataBits(IniFile.ReadInteger(SIniSection, SIniData, 8));
    s.StopBits = IntToStopBits(IniFile.ReadInteger(SIniSection, SIniStop, 1));
    s.Parity = StrToParity(IniFile.ReadString(SIniSection, SIniPar, SIniDefPar));
    s.RTULog = IniFile.ReadBool(SIniSection, SIniModbusRTULog, false);
    s.IPAddr = IniFile.ReadString(SIniSection, SIniModbusIPAddr, SIniDefModbusIPAddr);
    s.IPPort = IniFile.ReadInteger(SIniSection, SIniModbusIPPort, 502);
    s.TCPLog = IniFile.ReadBool(SIniSection, SIniModbusTCPLog, false);
    s.ComDev = IniFile.ReadString(SIniSection, SIniComDev, SIniDefComDev);
    return s;
}

void WriteCommSettings(TIniFile& IniFile, const std::string& ComDev, const std::string& ComPort,
                       const std::string& IPAddr, int32_t IPPort) {
    IniFile.WriteString(SIniSection, SIniComDev, ComDev);
    IniFile.WriteString(SIniSection, SIniComPort, ComPort);
    IniFile.WriteString(SIniSection, SIniModbusIPAddr, IPAddr);
    IniFile.WriteInteger(SIniSection, SIniModbusIPPort, IPPort);
}

void WriteFormBounds(TIniFile& IniFile, const TFormBounds& Bounds) {
    IniFile.WriteInteger(SIniSection, SIniPosTop, Bounds.Top);
    IniFile.WriteInteger(SIniSection, SIniPosLeft, Bounds.Left);
    IniFile.WriteInteger(SIniSection, SIniPosHeight, Bounds.ClientHeight);
    IniFile.WriteInteger(SIniSection, SIniPosWidth, Bounds.ClientWidth);
}
