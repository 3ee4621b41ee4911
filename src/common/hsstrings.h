// The fixed message texts of the program (src/app); the core's layers keep theirs in
// the modules that use them.
// Grouped by the area that raises or shows it. Where a text is assembled from
// fixed parts and values, the fixed parts are stored here and the comment shows
// where the values go; constants ending in Fmt are printf-style formats.
#pragma once

// ---- Traffic log -------------------------------------------------------------------
// Log file names the main window gives its two ports.
inline constexpr const char* SLogFileSerial = "mb_serial.log";
inline constexpr const char* SLogFileTCP = "mb_tcp.log";

// ---- Settings file -----------------------------------------------------------------
inline constexpr const char* SIniExtension = ".ini"; // replaces the executable's extension
inline constexpr const char* SIniSection = "SETUP";
// Keys, in reading order.
inline constexpr const char* SIniPosTop = "POS_TOP";
inline constexpr const char* SIniPosLeft = "POS_LEFT";
inline constexpr const char* SIniPosHeight = "POS_HEIGHT";
inline constexpr const char* SIniPosWidth = "POS_WIDTH";
inline constexpr const char* SIniHTML = "HTML";
inline constexpr const char* SIniAppCaption = "APP_CAPTION";
inline constexpr const char* SIniModbusID = "MODBUS_ID";
inline constexpr const char* SIniComPort = "COMPORT";
inline constexpr const char* SIniBaud = "BAUD";
inline constexpr const char* SIniData = "DATA";
inline constexpr const char* SIniStop = "STOP";
inline constexpr const char* SIniPar = "PAR";
inline constexpr const char* SIniModbusRTULog = "MODBUS_RTU_LOG";
inline constexpr const char* SIniModbusIPAddr = "MODBUS_IP_ADDR";
inline constexpr const char* SIniModbusIPPort = "MODBUS_IP_PORT";
inline constexpr const char* SIniModbusTCPLog = "MODBUS_TCP_LOG";
inline constexpr const char* SIniModbusCapture = "MODBUS_CAPTURE";
inline constexpr const char* SIniComDev = "COMDEV";
inline constexpr const char* SIniDev = "DEV";
// Text defaults.
inline constexpr const char* SIniDefHTML = "app.html";
inline constexpr const char* SIniDefAppCaption = "Dravik";
// Serial device: "COM1" names no device on Linux, where the usual USB adapter is the default.
inline constexpr const char* SIniDefComPortWindows = "COM1";
#ifdef _WIN32
inline constexpr const char* SIniDefComPort = SIniDefComPortWindows;
#else
inline constexpr const char* SIniDefComPort = "/dev/ttyUSB0";
#endif
inline constexpr const char* SIniDefPar = "EVEN";
// A fixed private-range address; nothing is expected to answer there.
inline constexpr const char* SIniDefModbusIPAddr = "192.168.1.10";
inline constexpr const char* SIniDefComDev = "RTU";
// Parity texts (exact, case-sensitive); anything else means no parity.
inline constexpr const char* SParityTextNone = "NONE";
inline constexpr const char* SParityTextOdd = "ODD";
inline constexpr const char* SParityTextEven = "EVEN";
inline constexpr const char* SIniErrorSep = ": ";
// Settings folder failure: SIniCannotMakeFolder + folder + SIniErrorSep + system error text.
inline constexpr const char* SIniCannotMakeFolder = "Cannot create the settings folder ";
// The user's settings when the file next to the program is missing or read-only:
// $XDG_CONFIG_HOME (else $HOME + SUserConfigHome) / SUserConfigFolder / SUserIniFileName.
inline constexpr const char* SUserConfigHome = "/.config";
inline constexpr const char* SUserConfigFolder = "webhmi";
inline constexpr const char* SUserIniFileName = "webhmi.ini";

// ---- Command line ------------------------------------------------------------------
inline constexpr const char* SCmdHelp = "--help";
inline constexpr const char* SCmdHelpShort = "-h";
inline constexpr const char* SCmdVersion = "--version";
inline constexpr const char* SCmdSettings = "--settings";
inline constexpr const char* SCmdPage = "--page";
inline constexpr const char* SCmdEndOfOptions = "--";
// --version: SCmdVersionHead + version.
inline constexpr const char* SCmdVersionHead = "webhmi ";
// --help and usage errors: SCmdUsageHead + program name + SCmdUsageBody.
inline constexpr const char* SCmdUsageHead = "Usage: ";
inline constexpr const char* SCmdUsageBody =
    " [--settings FILE] [--page FILE]\n"
    "Shows a field device's HTML page and connects it to the device over Modbus RTU\n"
    "or Modbus TCP.\n"
    "\n"
    "  --settings FILE  read the settings from FILE and save them there at close\n"
    "                   (default: webhmi.ini next to the program when it exists and\n"
    "                   can be written, else $XDG_CONFIG_HOME/webhmi/webhmi.ini)\n"
    "  --page FILE      show the page FILE for this run only (not saved)\n"
    "  -h, --help       show this help and exit\n"
    "      --version    show the version and exit\n";
// Usage errors: program name + SIniErrorSep + one of these + the argument in quotes.
inline constexpr const char* SCmdUnknownOption = "unknown option ";
inline constexpr const char* SCmdUnexpectedArgument = "unexpected argument ";
inline constexpr const char* SCmdMissingFile = "a file name must follow ";
inline constexpr const char* SCmdQuote = "'";

// ---- Device selection --------------------------------------------------------------
// Device texts.
inline constexpr const char* SComDevRTU = "RTU";
inline constexpr const char* SComDevTCP = "TCP";
inline constexpr const char* SComDevNone = "???";
// Device information text:
//   TCP: SComDevInfoTCP + host + SComDevInfoHostPortSep + port + SComDevInfoID + station
//   RTU: SComDevInfoRTU + serial device + SComDevInfoID + station
//   none: SComDevNone
inline constexpr const char* SComDevInfoTCP = "TCP: ";
inline constexpr const char* SComDevInfoRTU = "RTU: ";
inline constexpr const char* SComDevInfoHostPortSep = ":";
inline constexpr const char* SComDevInfoID = " / ID: ";
// The link's name in the Link view, LINK_STATS and capture lines: SComDevTCP or
// SComDevRTU + SLinkNameSep + host:port or serial device.
inline constexpr const char* SLinkNameSep = " ";
// Device text the "MB Serial" developer button switches to (selects the serial port).
inline constexpr const char* SDevButtonSerialDevice = "COM7";
// Port event debug lines.
inline constexpr const char* SDbgSerialReadError = "Serial: Read Error";
inline constexpr const char* SDbgSerialWriteError = "Serial: Write Error";
inline constexpr const char* SDbgSerialPortOpened = "Serial: Port Opened";
inline constexpr const char* SDbgSerialPortClosed = "Serial: Port Closed";
inline constexpr const char* SDbgSerialCloseError = "Serial: Close Error";
inline constexpr const char* SDbgTCPOpened = "Modbus TCP: Opened";
inline constexpr const char* SDbgTCPOpenError = "Modbus TCP: Open error";
inline constexpr const char* SDbgTCPClosed = "Modbus TCP: Closed";
inline constexpr const char* SDbgTCPCloseError = "Modbus TCP: Close error";
inline constexpr const char* SDbgTCPDisconnected = "Modbus TCP: Disconnected";
inline constexpr const char* SDbgSerialDeviceLost = "Serial: Device Lost";
// Device selection dialog.
inline constexpr const char* SDlgSelectComDevCaption = "Select Communication Device";
inline constexpr const char* SDlgModbusTCP = "Modbus TCP"; // radio button and group box
inline constexpr const char* SDlgModbusRTU = "Modbus RTU"; // radio button and group box
inline constexpr const char* SDlgSelectComPort = "Select COM port";
inline constexpr const char* SDlgIPAddress = "IP Address";
inline constexpr const char* SDlgPort = "Port";
inline constexpr const char* SDlgOk = "Ok";
inline constexpr const char* SDlgCancel = "Cancel";
inline constexpr const char* SDlgModbusID = "Modbus ID";
// Serial device list (Linux): the kernel's tty class, the folder of stable names, the
// device folder; a stable name's label drops these prefix and suffix parts.
inline constexpr const char* STtyClassDir = "/sys/class/tty";
inline constexpr const char* SSerialByIdDir = "/dev/serial/by-id";
inline constexpr const char* SDeviceDir = "/dev/";
inline constexpr const char* SByIdBusPrefix = "usb-";
inline constexpr const char* SByIdInterfaceMark = "-if";
// Windows serial device list: registry key levels under HKEY_LOCAL_MACHINE.
inline constexpr const char* SRegKeyHardware = "HARDWARE";
inline constexpr const char* SRegKeyDeviceMap = "DEVICEMAP";
inline constexpr const char* SRegKeySerialComm = "SERIALCOMM";

// ---- Page functions and process messages -----------------------------------------
// Native function names of the page extension; each call is sent as a process
// message of the same name.
inline constexpr const char* SMsgWriteMBReg = "write_mbreg";
inline constexpr const char* SMsgReadMBReg = "read_mbreg";
inline constexpr const char* SMsgActivateMBRegs = "activate_mbregs";
inline constexpr const char* SMsgWriteVar = "write_var";
inline constexpr const char* SMsgReadVar = "read_var";
// Page functions called by the program.
inline constexpr const char* SPageFnUpdateMBReg = "updateMBReg";
inline constexpr const char* SPageFnUpdateVar = "updateVar";
inline constexpr const char* SPageFnUpdateTxt = "updateTxt";
// Optional page functions: called only when the page defines them.
inline constexpr const char* SPageFnUpdateMBRegState = "updateMBRegState";
inline constexpr const char* SPageFnUpdateMBRegWrite = "updateMBRegWrite";
inline constexpr const char* SPageFnUpdateLinkState = "updateLinkState";
// Optional page call: SJSIfDefined + function + SJSIsFunction + the call.
inline constexpr const char* SJSIfDefined = "if (typeof ";
inline constexpr const char* SJSIsFunction = " === \"function\") ";

// ---- States the page is told -------------------------------------------------------
// A register's value, or a write's outcome.
inline constexpr const char* SStateOk = "ok";
// The port is not connected: a value is not current, a write was not sent.
inline constexpr const char* SStateNoLink = "no link";
// The device did not answer in time (a write: it may or may not have acted).
inline constexpr const char* SStateTimeout = "timeout";
// The device refused the request: SStateException + its exception code in decimal.
inline constexpr const char* SStateException = "exception ";
// The answer could not be used: foreign, broken or short, or the transfer failed.
inline constexpr const char* SStateCommError = "comm error";
// The driver refuses writes.
inline constexpr const char* SStateReadOnly = "read only";
// Writes only: the register is not among the activated ones.
inline constexpr const char* SStateNotActive = "not active";
// Writes only: the address or value is not a number the register takes.
inline constexpr const char* SStateInvalidValue = "invalid value";
// A write's outcome is one of four kinds: SStateOk (the device confirmed it),
// SStateException + code (the device refused it), SWriteUnknown + why (the request
// went out, but whether the device acted is not known: SStateTimeout, SStateCommError
// or SWriteDeactivated) or SWriteNotSent + why (SStateNoLink, SStateNotActive,
// SStateInvalidValue, SStateReadOnly or SWriteInvalidAddress).
inline constexpr const char* SWriteUnknown = "unknown: ";
inline constexpr const char* SWriteNotSent = "not sent: ";
// The register was deactivated before the device's answer came.
inline constexpr const char* SWriteDeactivated = "deactivated";
// The register lies outside the Modbus table.
inline constexpr const char* SWriteInvalidAddress = "invalid address";
// Another device or station was chosen before the device's answer came.
inline constexpr const char* SWriteDeviceChanged = "device changed";
// Link state: the state word, SLinkSep, the device text.
inline constexpr const char* SLinkConnected = "connected";
inline constexpr const char* SLinkConnecting = "connecting";
inline constexpr const char* SLinkReconnecting = "reconnecting";
inline constexpr const char* SLinkLost = "lost";
inline constexpr const char* SLinkClosed = "closed";
inline constexpr const char* SLinkSep = " ";

// ---- Page bridge -------------------------------------------------------------------
inline constexpr const char* SExtensionName = "myextension";
// Extension source, one line, double spaces as registered.
inline constexpr const char* SExtensionSource =
    "var myextension;if (!myextension)  myextension = {};(function() {  "
    "myextension.write_mbreg = function(a,b) {    native function write_mbreg();    return "
    "write_mbreg(a,b);  };  myextension.read_mbreg = function(a) {    native function "
    "read_mbreg();    return read_mbreg(a);  };  myextension.activate_mbregs = function(a) {    "
    "native function activate_mbregs();    return activate_mbregs(a);  };  "
    "myextension.read_var = function(a) {    native function read_var();    return "
    "read_var(a);  };  myextension.write_var = function(a,b) {    native function "
    "write_var();    return write_var(a,b);  };})();";
// Return texts of the extension functions.
inline constexpr const char* SRetWriteMBRegOK = "write_mbreg: OK";
inline constexpr const char* SRetReadMBRegOK = "read_mbreg: OK";
inline constexpr const char* SRetActivateMBRegsOK = "activate_mbregs: OK";
inline constexpr const char* SRetWriteVarOK = "write_var: OK";
inline constexpr const char* SRetReadVarOK = "read_var: OK";
// Application variables.
inline constexpr const char* SVarComDev = "COMDEV";
inline constexpr const char* SVarComDevList = "COMDEV_LIST";
inline constexpr const char* SVarSelectComDev = "SELECT_COM_DEV";
inline constexpr const char* SVarLinkState = "LINK_STATE";
inline constexpr const char* SVarLinkStats = "LINK_STATS";
// COMDEV_LIST answer: SComDevTCP, then SComDevListDelimiter + name per serial device.
inline constexpr const char* SComDevListDelimiter = "|";
// Register list string of activate_mbregs: addresses separated by this character.
inline constexpr const char* SRegListDelimiter = "|";
// Page call script: <function> + SJSCallOpen + arg (+ SJSArgSep + arg) + SJSCallClose
inline constexpr const char* SJSCallOpen = "(\"";
inline constexpr const char* SJSArgSep = "\",\"";
inline constexpr const char* SJSCallClose = "\");";
// A page call in a batch: SJSBatchTry + the call + SJSBatchCatch. What the call
// throws is thrown again by itself once the batch has run.
inline constexpr const char* SJSBatchTry = "try{";
inline constexpr const char* SJSBatchCatch = "}catch(e){setTimeout(function(){throw e;});}\n";
inline constexpr const char* SScriptURL = "about:blank";
// Number prefixes in messages: hexadecimal, octal, binary.
inline constexpr const char* SNumPrefixHexDollar = "$";
inline constexpr const char* SNumPrefixHex0x = "0x";
inline constexpr const char* SNumPrefixOctal = "&";
inline constexpr const char* SNumPrefixBinary = "%";
// Message box (error icon, OK button) for an unparseable write_mbreg.
inline constexpr const char* SInvalidValueMsgBox = "Invalid value";
// Status bar text for a write to a register not in either list.
inline constexpr const char* SUnknownModbusRegister = "Unknown modbus register";
// A piece of an activate_mbregs list that is not a number: SInvalidRegisterAddress
// + the piece in double quotes.
inline constexpr const char* SInvalidRegisterAddress = "Invalid register address: ";
// A piece of an activate_mbregs list outside the Modbus addresses:
// SRegisterAddressOutOfRange + the piece in double quotes.
inline constexpr const char* SRegisterAddressOutOfRange =
    "Register address outside the Modbus range 0 to 65535: ";
// An activate_mbregs list with more entries than a list takes: STooManyRegisters +
// the number of entries + STooManyRegistersLimit + the limit.
inline constexpr const char* STooManyRegisters = "Too many registers in one list: ";
inline constexpr const char* STooManyRegistersLimit = ", at most ";
// A piece named in an error is cut to this many characters, then SEllipsis.
inline constexpr const char* SEllipsis = "...";
// Caption of the "Invalid value" message box.
inline constexpr const char* SInvalidValueMsgBoxCaption = "Error";
// Debug lines: SDbgTimeOpen + date-time + SDbgTimeClose + <text> + address
//              + SDbgAddrValueSep + value
inline constexpr const char* SDbgWriteMBReg = "Write MBReg: ";
inline constexpr const char* SDbgPLCTagAsyncValueChange = "PLC Tag: Async Value Change: ";
inline constexpr const char* SDbgPLCTagValueChange = "PLC Tag: Value Change: ";
inline constexpr const char* SDbgPLCTagUpdate = "PLC Tag: Update: ";
inline constexpr const char* SDbgAddrValueSep = ":";

// ---- Main window -------------------------------------------------------------------
inline constexpr const char* SMainFormDesignCaption = "Morvic Scada App";
inline constexpr const char* SCommIndicator = "Comm";
inline constexpr const char* SShowDevTools = "Show DevTools";
// Developer panel.
inline constexpr const char* SBtnLoadHTML = "Load HTML";
inline constexpr const char* SBtnIncCounter = "Inc Counter";
inline constexpr const char* SBtnTest = "Test";
inline constexpr const char* SBtnButton4 = "Button4";
inline constexpr const char* SBtnMBSerial = "MB Serial";
inline constexpr const char* SBtnMBTCP = "MB TCP";
inline constexpr const char* SMemo1Text = "Memo1";
// The developer panel's tabs, and the Link view's buttons.
inline constexpr const char* STabMemo = "Memo";
inline constexpr const char* STabLink = "Link";
inline constexpr const char* SBtnCapture = "Capture";
inline constexpr const char* SBtnStopCapture = "Stop capture";
inline constexpr const char* SBtnResetFigures = "Reset figures";
// The Link view: a header line, then per station its counts, its latency and its
// writes, then the hints (SLinkViewHint + the hint).
// Header: SLinkViewHeaderFmt (or SLinkViewNoDevice) + SLinkViewCapture + the capture
// file or SLinkViewCaptureOff.
inline constexpr const char* SLinkViewNoDevice = "No Modbus device chosen yet";
inline constexpr const char* SLinkViewHeaderFmt = "%s, the port waits %u ms for an answer";
inline constexpr const char* SLinkViewCapture = "; capture: ";
inline constexpr const char* SLinkViewCaptureOff = "off";
inline constexpr const char* SLinkViewNoExchanges = "No exchanges since the figures were reset.";
inline constexpr const char* SLinkViewStationFmt =
    "Station %d: %llu requests: %llu good, %llu time-outs, %llu exceptions%s, %llu foreign, "
    "%llu late, %llu broken, %llu lost";
// Exception answers by code: SLinkViewCodesOpen + (SLinkViewCodeFmt, joined by
// SLinkViewCodesSep) + SLinkViewCodesClose.
inline constexpr const char* SLinkViewCodesOpen = " (";
inline constexpr const char* SLinkViewCodeFmt = "code %d: %llu";
inline constexpr const char* SLinkViewCodesSep = ", ";
inline constexpr const char* SLinkViewCodesClose = ")";
inline constexpr const char* SLinkViewLatencyFmt =
    "  latency of the last %u answers: median %.1f ms, 99th percentile %.1f ms, maximum %.1f ms";
inline constexpr const char* SLinkViewNoLatency = "  latency: no answers in the window";
inline constexpr const char* SLinkViewWritesFmt =
    "  writes: %llu confirmed, %llu rejected, %llu unknown (no usable answer), %llu not sent";
inline constexpr const char* SLinkViewHint = "Hint: ";
// Debug line of a hint when it first appears: SDbgLinkHint + the hint.
inline constexpr const char* SDbgLinkHint = "Link hint: ";
// Debug line of a capture that starts: SDbgCaptureStarted + file name.
inline constexpr const char* SDbgCaptureStarted = "Capture started: ";
inline constexpr const char* SDbgCaptureStopped = "Capture stopped: ";
// "Inc Counter" page text: SHelloPrefix + counter in decimal.
inline constexpr const char* SHelloPrefix = "Hello ";
// Page URL: SFileURLPrefix + page file name.
inline constexpr const char* SFileURLPrefix = "file:///";
// Browser engine start-up.
inline constexpr const char* SDisableFeaturesSwitch = "--disable-features";
inline constexpr const char* SDisabledEngineFeatures = "NetworkService,OutOfBlinkCors";
// Debug lines.
inline constexpr const char* SDbgMainFormCreated = "ODS: MainForm Created";
// Date-time prefix of debug lines: SDbgTimeOpen + date-time + SDbgTimeClose
inline constexpr const char* SDbgTimeOpen = "(";
inline constexpr const char* SDbgTimeClose = "): ";
