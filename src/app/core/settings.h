// The program's settings file: where it is kept (next to the executable for a
// portable install, else in the user's configuration folder), where a relative page
// name is looked up, the values read at start-up with their defaults, the conversion
// of the stored serial line values, and the keys written back when the window closes.
// Plain functions of the main thread; they keep no state.
#pragma once

#include "inifile.h"
#include "recorder.h"
#include "serialport.h"
#include "tlslink.h"

#include <cstdint>
#include <string>
#include <vector>

// The user's settings file in the user's configuration folder (on Windows in the
// roaming application data): SUserConfigFolder/SUserIniFileName.
inline constexpr const char* SUserConfigFolder = "webhmi";
inline constexpr const char* SUserIniFileName = "webhmi.ini";
// The serial device of settings without one: "COM1" names no device on Linux, where
// the usual USB adapter is the default.
#ifdef _WIN32
inline constexpr const char* SIniDefComPort = "COM1";
#else
inline constexpr const char* SIniDefComPort = "/dev/ttyUSB0";
#endif
// The Modbus TCP host of settings without one: a fixed private-range address; nothing
// is expected to answer there.
inline constexpr const char* SIniDefModbusIPAddr = "192.168.1.10";

// The executable's path with its extension replaced by ".ini".
std::string IniFileNameFor(const std::string& ExecutablePath);

// The user's settings file: XdgConfigHome/webhmi/webhmi.ini, where an unset, empty
// or relative XdgConfigHome means Home/.config. Empty when neither names an absolute
// folder.
std::string UserSettingsFileName(const char* XdgConfigHome, const char* Home);
// The user's data folder, where recordings go: XdgDataHome/webhmi, where an unset,
// empty or relative XdgDataHome means Home/.local/share. Empty when neither names an
// absolute folder.
std::string UserDataFolder(const char* XdgDataHome, const char* Home);
// The user's data folder on this system (posix: the above from the environment;
// win32: %LOCALAPPDATA%\webhmi).
std::string UserDataFolder();
// The user's settings file on this system. Provided by the platform folder
// (posix/settings_posix.cpp: the above from the environment, where an unset or
// relative HOME means the account's home folder; win32/settings_win32.cpp: the file
// beside the program while the program's folder can be written, else
// %APPDATA%\webhmi\webhmi.ini).
std::string UserSettingsFileName();

// The settings file in use: the one next to the executable when it exists and can be
// written (a portable install keeps its settings beside the program), otherwise
// UserFile. With no UserFile the file next to the executable is kept all the same.
std::string ChooseSettingsFile(const std::string& ExecutablePath, const std::string& UserFile);

// Creates the folder of the settings file when it is missing, with its missing
// parents, each readable by the user alone. Returns the text naming the folder and
// the system's reason when it cannot be made, else an empty text.
std::string MakeSettingsFolder(const std::string& IniFileName);

// The folders in which a relative page name is looked up, in order: the folder of the
// settings file, the installation's data folder (share/webhmi beside the executable's
// bin folder) and /usr/share/webhmi, each once.
std::vector<std::string> PageFolders(const std::string& IniFileName,
                                     const std::string& ExecutablePath);
// An absolute Page as it is; a relative one in the first of Folders that holds it, or
// in the first folder when none does (so the page that fails to load names the place
// the user would look first).
std::string ResolvePageFile(const std::string& Page, const std::vector<std::string>& Folders);

// Stored values -> serial line settings; values outside the tables give br19200,
// db5, sb1 and spNone. The parity text is compared exactly (case-sensitive).
TSerialBaudRate IntToBaud(int32_t B);
TSerialDataBits IntToDataBits(int32_t DB);
TSerialStopBits IntToStopBits(int32_t SB);
TSerialParity StrToParity(const std::string& P);

// Window position and client size, in screen pixels.
struct TWindowBounds {
    int32_t Top = 260;
    int32_t Left = 807;
    int32_t ClientHeight = 622;
    int32_t ClientWidth = 554;
};

// What the main window reads at start-up, apart from the communication keys.
struct TWindowSettings {
    TWindowBounds Bounds;
    std::string HTML;
    std::string AppCaption;
    int32_t ModbusID = 247;
    // The function that writes one 16-bit register (MODBUS_WRITE_FC): 16, or 6 for a
    // device that takes only that; any other stored value gives 16.
    int32_t ModbusWriteFC = 16;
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
    // Every Modbus exchange is written to a capture file beside the settings file.
    bool Capture = false;
    std::string ComDev;
    // Modbus/TCP Security: the files and the pin as the settings name them; a relative
    // file name is taken in the settings file's folder (TlsFolder).
    TTlsSettings Tls;
    std::string TlsFolder;
};
// The Modbus/TCP port of settings without MODBUS_IP_PORT: 502, and 802 for TLS.
inline constexpr int32_t kDefModbusTcpPort = 502;
inline constexpr int32_t kDefModbusTlsPort = 802;

// Tls with its relative file names taken in Folder.
TTlsSettings ResolveTlsFiles(const TTlsSettings& Tls, const std::string& Folder);

// The recorder's keys: RECORD (1: record from the start), RECORD_ENTRIES (the entries,
// "10|11"; empty: every entry the page activates), RECORD_MAX_MB (a file's size before
// the next begins, 1 to 4096, default 64) and RECORD_FILES (the files kept, default 16).
struct TRecordSettings {
    bool Record = false;
    std::string Entries;
    TRecorderLimits Limits;
};
TRecordSettings ReadRecordSettings(const TIniFile& IniFile);

// Reads the window keys; a missing bound keeps the window's current value.
TWindowSettings ReadWindowSettings(const TIniFile& IniFile, const TWindowBounds& Current);
TCommSettings ReadCommSettings(const TIniFile& IniFile);

// The device keys written at close, in order: COMDEV, COMPORT, MODBUS_IP_ADDR,
// MODBUS_IP_PORT, then MODBUS_TLS_CERT, MODBUS_TLS_KEY, MODBUS_TLS_CA, MODBUS_TLS_PIN
// when one of them is set or was in the file.
void WriteCommSettings(TIniFile& IniFile, const std::string& ComDev, const std::string& ComPort,
                       const std::string& IPAddr, int32_t IPPort, const TTlsSettings& Tls = {});
// The window keys written at close, in order: POS_TOP, POS_LEFT, POS_HEIGHT, POS_WIDTH.
void WriteWindowBounds(TIniFile& IniFile, const TWindowBounds& Bounds);
