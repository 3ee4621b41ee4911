/*
 * Finds the settings file and the page files, and reads and writes the single SETUP section of a
 * TIniFile. ChooseSettingsFile picks between the file named after the executable and the per-user
 * file from UserSettingsFileName. MakeSettingsFolder creates that file's folder before anything is
 * written, and PageFolders gives ResolvePageFile the folders to search. The Read functions turn
 * missing or unknown values into defaults, through IntToBaud and its companions for the serial
 * line. The Write functions store the keys changed at close.
 */
#include "settings.h"

#include "crossfile.h"
#include "pageprotocol.h"
#include "pathtext.h"
#include "textutils.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The settings file next to the program: the executable's name with this extension.
constexpr const char* SIniExtension = ".ini";
// The user's settings folder when XDG_CONFIG_HOME is not set: this folder in the home
// folder.
constexpr const char* SUserConfigHome = "/.config";
// The user's data folder when XDG_DATA_HOME is not set.
constexpr const char* SUserDataHome = "/.local/share";
// The one section of the settings file, and its keys in reading order.
constexpr const char* SIniSection = "SETUP";
constexpr const char* SIniPosTop = "POS_TOP";
constexpr const char* SIniPosLeft = "POS_LEFT";
constexpr const char* SIniPosHeight = "POS_HEIGHT";
constexpr const char* SIniPosWidth = "POS_WIDTH";
constexpr const char* SIniHTML = "HTML";
constexpr const char* SIniAppCaption = "APP_CAPTION";
constexpr const char* SIniModbusID = "MODBUS_ID";
constexpr const char* SIniModbusWriteFC = "MODBUS_WRITE_FC";
constexpr const char* SIniComPort = "COMPORT";
constexpr const char* SIniBaud = "BAUD";
constexpr const char* SIniData = "DATA";
constexpr const char* SIniStop = "STOP";
constexpr const char* SIniPar = "PAR";
constexpr const char* SIniModbusRTULog = "MODBUS_RTU_LOG";
constexpr const char* SIniModbusIPAddr = "MODBUS_IP_ADDR";
constexpr const char* SIniModbusIPPort = "MODBUS_IP_PORT";
constexpr const char* SIniModbusTCPLog = "MODBUS_TCP_LOG";
constexpr const char* SIniModbusCapture = "MODBUS_CAPTURE";
constexpr const char* SIniComDev = "COMDEV";
constexpr const char* SIniModbusTlsCert = "MODBUS_TLS_CERT";
constexpr const char* SIniModbusTlsKey = "MODBUS_TLS_KEY";
constexpr const char* SIniModbusTlsCa = "MODBUS_TLS_CA";
constexpr const char* SIniModbusTlsPin = "MODBUS_TLS_PIN";
constexpr const char* SIniDev = "DEV";
constexpr const char* SIniRecord = "RECORD";
constexpr const char* SIniRecordEntries = "RECORD_ENTRIES";
constexpr const char* SIniRecordMaxMB = "RECORD_MAX_MB";
constexpr const char* SIniRecordFiles = "RECORD_FILES";
// Text defaults (the serial device and the host: settings.h).
constexpr const char* SIniDefHTML = "app.html";
constexpr const char* SIniDefAppCaption = "Dravik";
// This text must equal SParityTextEven below, so a file without PAR reads as even parity, the same
// as TCommSettings' own default.
constexpr const char* SIniDefPar = "EVEN";
constexpr const char* SIniDefComDev = "RTU";
// Parity texts (exact, case-sensitive); anything else, "NONE" too, means no parity.
constexpr const char* SParityTextOdd = "ODD";
constexpr const char* SParityTextEven = "EVEN";
// A settings folder that cannot be made: the folder, then the system's reason.
constexpr const char* SIniCannotMakeFolderFmt = "Cannot create the settings folder %s: %s";

// The installed data: share/webhmi beside the executable's bin folder, and the
// system's place for it.
constexpr const char* DataFolderFromPrefix = "share/webhmi";
constexpr const char* SystemDataFolder = "/usr/share/webhmi";

bool IsAbsolute(const char* Path) {
    return Path && PathOfText(Path).is_absolute();
}

// The folder part of a path, or "." when it has none: "webhmi.ini" gives ".", so a bare file name
// still has a folder to check and search.
std::string FolderOf(const std::string& FileName) {
    const std::string folder = TextOfPath(PathOfText(FileName).parent_path());
    return folder.empty() ? "." : folder;
}

// Links are followed; a path that cannot be looked at is neither.
bool IsRegularFile(const std::string& Path) {
    std::error_code error;
    return fs::is_regular_file(PathOfText(Path), error);
}

bool IsFolder(const std::string& Path) {
    std::error_code error;
    return fs::is_directory(PathOfText(Path), error);
}

// A settings file is written by replacing it with a new file made in its folder, so
// both must be writable.
bool CanWriteSettings(const std::string& FileName) {
    return IsWritable(FileName) && IsWritable(FolderOf(FileName));
}

} // namespace

std::string IniFileNameFor(const std::string& ExecutablePath) {
    // Only the last '/' marks the folder, and a dot right after it starts the name rather than an
    // extension: "/usr/bin/webhmi.bin" gives "/usr/bin/webhmi.ini", "/opt/x/.app" gives
    // "/opt/x/.app.ini", and "/opt/v1.2/webhmi", whose last dot lies in a folder, gives
    // "/opt/v1.2/webhmi.ini".
    const size_t slash = ExecutablePath.rfind('/');
    const size_t dot = ExecutablePath.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? ExecutablePath.substr(0, dot) : ExecutablePath) + SIniExtension;
}

namespace {

// The program's folder under an XDG base folder: XdgHome, or Home + Fallback when
// XdgHome is unset or relative (the base directory rules ignore relative values).
std::string XdgProgramFolder(const char* XdgHome, const char* Home, const char* Fallback) {
    // The same program folder, SUserConfigFolder, is added to both the configuration base and the
    // data base. So Home "/home/u" with no XDG value gives "/home/u/.config/webhmi" or
    // "/home/u/.local/share/webhmi".
    std::string base;
    if (IsAbsolute(XdgHome))
        base = XdgHome;
    else if (IsAbsolute(Home))
        base = std::string(Home) + Fallback;
    else
        return "";
    return TextOfPath(PathOfText(base) / SUserConfigFolder);
}

} // namespace

std::string UserSettingsFileName(const char* XdgConfigHome, const char* Home) {
    const std::string folder = XdgProgramFolder(XdgConfigHome, Home, SUserConfigHome);
    return folder.empty() ? folder : TextOfPath(PathOfText(folder) / SUserIniFileName);
}

std::string UserDataFolder(const char* XdgDataHome, const char* Home) {
    return XdgProgramFolder(XdgDataHome, Home, SUserDataHome);
}

std::string ChooseSettingsFile(const std::string& ExecutablePath, const std::string& UserFile) {
    // With no UserFile the file beside the program is returned even when it is missing or cannot
    // be written. Otherwise it wins only when it already exists as a regular file and both it and
    // its folder pass IsWritable, so a read-only portable copy falls back to the user's file.
    std::string besideProgram = IniFileNameFor(ExecutablePath);
    if (UserFile.empty() || (IsRegularFile(besideProgram) && CanWriteSettings(besideProgram)))
        return besideProgram;
    return UserFile;
}

std::string MakeSettingsFolder(const std::string& IniFileName) {
    const fs::path folder = PathOfText(IniFileName).parent_path();
    if (folder.empty() || IsFolder(TextOfPath(folder)))
        return std::string();
    // The missing folders from the outermost in.
    std::vector<fs::path> missing;
    // Walks up until a folder exists. For "/home/u/.config/webhmi/webhmi.ini" with only "/home/u"
    // present, missing holds ".../.config/webhmi" then ".../.config". The root is its own parent,
    // so the check below ends the walk there.
    for (fs::path p = folder; !p.empty() && !IsFolder(TextOfPath(p)); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    // Made outermost first, since a folder is made inside an existing one. The first failure stops
    // the loop, and the message names the settings file's folder, not the level that failed;
    // folders already made stay.
    for (auto p = missing.rbegin(); p != missing.rend(); ++p)
        if (const int err = MakeFolder(TextOfPath(*p)))
            return FormatText(SIniCannotMakeFolderFmt, TextOfPath(folder).c_str(),
                              SysErrorMessage(err).c_str());
    return std::string();
}

std::vector<std::string> PageFolders(const std::string& IniFileName,
                                     const std::string& ExecutablePath) {
    // Two levels up from the executable: "/opt/x/bin/webhmi" gives "/opt/x", whose share/webhmi is
    // the installation's data folder.
    const fs::path prefix = PathOfText(ExecutablePath).parent_path().parent_path();
    std::vector<std::string> folders;
    for (const fs::path& folder : {PathOfText(FolderOf(IniFileName)), prefix / DataFolderFromPrefix,
                                   fs::path(SystemDataFolder)}) {
        // Duplicates are found by the normalized text. An executable in /usr/bin makes the
        // installation folder "/usr/share/webhmi", equal to the system one, so the list holds two
        // folders.
        const std::string name = TextOfPath(folder.lexically_normal());
        if (std::find(folders.begin(), folders.end(), name) == folders.end())
            folders.push_back(name);
    }
    return folders;
}

std::string ResolvePageFile(const std::string& Page, const std::vector<std::string>& Folders) {
    if (IsAbsolute(Page.c_str()) || Folders.empty())
        return Page;
    for (const std::string& folder : Folders) {
        std::string candidate = TextOfPath(PathOfText(folder) / PathOfText(Page));
        if (IsRegularFile(candidate))
            return candidate;
    }
    return TextOfPath(PathOfText(Folders.front()) / PathOfText(Page));
}

TSerialBaudRate IntToBaud(int32_t B) {
    // Every usual rate is listed except 19200. The default branch gives it, and also any rate not
    // listed, so a stored 14400 becomes br19200 as well.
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

TSerialDataBits IntToDataBits(int32_t DB) {
    // 5 is not listed: it reaches the default db5 like every other unlisted value, so 9 also gives
    // five data bits.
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

TSerialStopBits IntToStopBits(int32_t SB) {
    // Only 2 selects two stop bits; 0, 1 and 3 all give one.
    return SB == 2 ? sb2 : sb1;
}

TSerialParity StrToParity(const std::string& P) {
    // Compared exactly, so "Even" or "even" gives no parity.
    if (P == SParityTextOdd)
        return spOdd;
    if (P == SParityTextEven)
        return spEven;
    return spNone; // "NONE" and every unknown text
}

TWindowSettings ReadWindowSettings(const TIniFile& IniFile, const TWindowBounds& Current) {
    TWindowSettings s;
    s.Bounds.Top = IniFile.ReadInteger(SIniSection, SIniPosTop, Current.Top);
    s.Bounds.Left = IniFile.ReadInteger(SIniSection, SIniPosLeft, Current.Left);
    s.Bounds.ClientHeight = IniFile.ReadInteger(SIniSection, SIniPosHeight, Current.ClientHeight);
    s.Bounds.ClientWidth = IniFile.ReadInteger(SIniSection, SIniPosWidth, Current.ClientWidth);
    s.HTML = IniFile.ReadString(SIniSection, SIniHTML, SIniDefHTML);
    s.AppCaption = IniFile.ReadString(SIniSection, SIniAppCaption, SIniDefAppCaption);
    s.ModbusID = IniFile.ReadInteger(SIniSection, SIniModbusID, 247);
    // Only a stored 6 is kept; 5, 15 or any other number becomes 16.
    s.ModbusWriteFC = IniFile.ReadInteger(SIniSection, SIniModbusWriteFC, 16) == 6 ? 6 : 16;
    s.Dev = IniFile.ReadBool(SIniSection, SIniDev, false);
    return s;
}

TCommSettings ReadCommSettings(const TIniFile& IniFile) {
    TCommSettings s;
    s.ComPort = IniFile.ReadString(SIniSection, SIniComPort, SIniDefComPort);
    s.Baud = IntToBaud(IniFile.ReadInteger(SIniSection, SIniBaud, 57600));
    s.DataBits = IntToDataBits(IniFile.ReadInteger(SIniSection, SIniData, 8));
    s.StopBits = IntToStopBits(IniFile.ReadInteger(SIniSection, SIniStop, 1));
    s.Parity = StrToParity(IniFile.ReadString(SIniSection, SIniPar, SIniDefPar));
    s.RTULog = IniFile.ReadBool(SIniSection, SIniModbusRTULog, false);
    s.IPAddr = IniFile.ReadString(SIniSection, SIniModbusIPAddr, SIniDefModbusIPAddr);
    s.TCPLog = IniFile.ReadBool(SIniSection, SIniModbusTCPLog, false);
    s.Capture = IniFile.ReadBool(SIniSection, SIniModbusCapture, false);
    // COMDEV is read before MODBUS_IP_PORT because the port's default depends on it. With COMDEV
    // equal to SComDevTLS and no port, the port is 802; with any other device it is 502.
    s.ComDev = IniFile.ReadString(SIniSection, SIniComDev, SIniDefComDev);
    s.IPPort = IniFile.ReadInteger(SIniSection, SIniModbusIPPort,
                                   s.ComDev == SComDevTLS ? kDefModbusTlsPort : kDefModbusTcpPort);
    s.Tls.CertFile = IniFile.ReadString(SIniSection, SIniModbusTlsCert, "");
    s.Tls.KeyFile = IniFile.ReadString(SIniSection, SIniModbusTlsKey, "");
    s.Tls.CaFile = IniFile.ReadString(SIniSection, SIniModbusTlsCa, "");
    s.Tls.Pin = IniFile.ReadString(SIniSection, SIniModbusTlsPin, "");
    // The folder of the file the settings came from. For a file name without a folder part this is
    // empty, and ResolveTlsFiles then leaves relative names as they are.
    s.TlsFolder = TextOfPath(PathOfText(IniFile.GetFileName()).parent_path());
    return s;
}

TTlsSettings ResolveTlsFiles(const TTlsSettings& Tls, const std::string& Folder) {
    auto resolve = [&](const std::string& Name) {
        // Empty names stay empty, so an unset file does not become the folder itself. Absolute
        // names, or an empty Folder, leave the name unchanged, and the pin is copied as is.
        // Example: "client.pem" with "/home/u/.config/webhmi" gives
        // "/home/u/.config/webhmi/client.pem".
        if (Name.empty() || Folder.empty() || PathOfText(Name).is_absolute())
            return Name;
        return TextOfPath(PathOfText(Folder) / PathOfText(Name));
    };
    return {resolve(Tls.CertFile), resolve(Tls.KeyFile), resolve(Tls.CaFile), Tls.Pin};
}

void WriteCommSettings(TIniFile& IniFile, const std::string& ComDev, const std::string& ComPort,
                       const std::string& IPAddr, int32_t IPPort, const TTlsSettings& Tls) {
    IniFile.WriteString(SIniSection, SIniComDev, ComDev);
    IniFile.WriteString(SIniSection, SIniComPort, ComPort);
    IniFile.WriteString(SIniSection, SIniModbusIPAddr, IPAddr);
    IniFile.WriteInteger(SIniSection, SIniModbusIPPort, IPPort);
    // Settings that never named TLS files stay without the keys.
    const bool had = IniFile.ValueExists(SIniSection, SIniModbusTlsCert) ||
                     IniFile.ValueExists(SIniSection, SIniModbusTlsKey) ||
                     IniFile.ValueExists(SIniSection, SIniModbusTlsCa) ||
                     IniFile.ValueExists(SIniSection, SIniModbusTlsPin);
    // Once any of the four keys is in the file, or any TLS value is set, all four are written with
    // empty ones included, so afterwards all four stay in the file.
    if (!had && Tls == TTlsSettings{})
        return;
    IniFile.WriteString(SIniSection, SIniModbusTlsCert, Tls.CertFile);
    IniFile.WriteString(SIniSection, SIniModbusTlsKey, Tls.KeyFile);
    IniFile.WriteString(SIniSection, SIniModbusTlsCa, Tls.CaFile);
    IniFile.WriteString(SIniSection, SIniModbusTlsPin, Tls.Pin);
}

void WriteWindowBounds(TIniFile& IniFile, const TWindowBounds& Bounds) {
    IniFile.WriteInteger(SIniSection, SIniPosTop, Bounds.Top);
    IniFile.WriteInteger(SIniSection, SIniPosLeft, Bounds.Left);
    IniFile.WriteInteger(SIniSection, SIniPosHeight, Bounds.ClientHeight);
    IniFile.WriteInteger(SIniSection, SIniPosWidth, Bounds.ClientWidth);
}

TRecordSettings ReadRecordSettings(const TIniFile& IniFile) {
    TRecordSettings settings;
    settings.Record = IniFile.ReadBool(SIniSection, SIniRecord, false);
    settings.Entries = IniFile.ReadString(SIniSection, SIniRecordEntries, "");
    // The default is a default-constructed TRecorderLimits' file size, shifted from bytes down to
    // whole mebibytes.
    const TRecorderLimits defaults;
    const int32_t mb = IniFile.ReadInteger(SIniSection, SIniRecordMaxMB,
                                           static_cast<int32_t>(defaults.FileBytes >> 20));
    // The clamp comes first, and the shift is done in 64 bits because 4096 << 20 is 4294967296,
    // beyond int32_t. A stored 0 becomes 1, giving 1048576 bytes, and 10000 becomes 4096.
    settings.Limits.FileBytes = static_cast<uint64_t>(std::clamp(mb, 1, 4096)) << 20;
    settings.Limits.KeepFiles =
        std::clamp(IniFile.ReadInteger(SIniSection, SIniRecordFiles, defaults.KeepFiles), 1, 10000);
    return settings;
}
