// Every fixed message text of the system, in one place.
// Grouped by the area that raises or shows it. Where a text is assembled from
// fixed parts and values, the fixed parts are stored here and the comment shows
// where the values go; constants ending in Fmt are printf-style formats.
#pragma once

// ---- Shared by several areas ------------------------------------------------------
// Driver: tag index past the registered tags. Numeric tag: value outside its limits.
inline constexpr const char* SOutOfBounds = "Out of bounds!";

// ---- Message queue and threads -------------------------------------------------
inline constexpr const char* SOutOfMemory = "Out of memory!";
inline constexpr const char* SThreadDoesNotRespondToInit =
    "The thread does not respond to the INIT command";
inline constexpr const char* SUpdateThreadOwnerNotDriver =
    "The component owner of the update thread must be a protocol driver!";
inline constexpr const char* SThreadIsSuspended = "The thread is suspended?";

// ---- Communication ports ---------------------------------------------------------
inline constexpr const char* SCommPortActiveChange =
    "Cannot change the communication port properties while it's active!";
inline constexpr const char* SInvalidProtocolDriver =
    "The component is not a valid protocol driver";
// Retry counts above 2147483647. Also used by tags for a value or position that does not
// fit the field or range it must go into.
inline constexpr const char* SRangeError = "Range check error";

// ---- Traffic log -------------------------------------------------------------------
// One line: time stamp + SLogSeparator + command name + SLogResultLabel + result name
//           + SLogReceivedLabel or SLogWrittenLabel + bytes (SLogByteFmt each) + SLogLineEnd
// Time stamp pattern: abbreviated month, "-", day, " ", hour ":" minute ":" second "." ms.
inline constexpr const char* SLogTimeStampPattern = "mmm-dd hh:nn:ss.zzz";
inline constexpr const char* SLogSeparator = ", ";
inline constexpr const char* SLogResultLabel = ", Result=";
inline constexpr const char* SLogReceivedLabel = ", Received: ";
inline constexpr const char* SLogWrittenLabel = ", Written:    "; // four trailing spaces
inline constexpr const char* SLogByteFmt = "%02X ";               // one byte: two hex digits, space
inline constexpr const char* SLogLineEnd = "\r\n";
// Command names, each padded with spaces to 12 characters.
inline constexpr const char* SLogCmdNone = "iocNone     ";
inline constexpr const char* SLogCmdRead = "iocRead     ";
inline constexpr const char* SLogCmdReadWrite = "iocReadWrite";
inline constexpr const char* SLogCmdWrite = "iocWrite    ";
inline constexpr const char* SLogCmdWriteRead = "iocWriteRead";
// Result names.
inline constexpr const char* SLogResOK = "iorOK";
inline constexpr const char* SLogResTimeOut = "iorTimeOut";
inline constexpr const char* SLogResNotReady = "iorNotReady";
inline constexpr const char* SLogResNone = "iorNone";
inline constexpr const char* SLogResPortError = "iorPortError";
// Log file failures: SLogCannotOpen or SLogCannotWrite + file name + SLogErrorSep
// + system error text.
inline constexpr const char* SLogCannotOpen = "Cannot open the log file ";
inline constexpr const char* SLogCannotWrite = "Cannot write the log file ";
inline constexpr const char* SLogErrorSep = ": ";
// Ends the text of a log file that failed while logging (logging then stops).
inline constexpr const char* SLogStopped = "; traffic logging stopped";

// ---- Serial port -------------------------------------------------------------------
// Bad device name: <name> + SSerialPortNameSep + SSerialPortDoesNotExist
inline constexpr const char* SSerialPortNameSep = ": ";
inline constexpr const char* SSerialPortDoesNotExist = "Serial port does not exists!";
inline constexpr const char* SInvalidMode = "Invalid mode!";
// Device name that clears the port name (as does the empty name).
inline constexpr const char* SSerialNoPortName = "(none)";
// Completion event name: <component name> + SPortEventNameSep + <device name>
inline constexpr const char* SPortEventNameSep = "_";
// Name check: <name> + SComExistModeSuffix must parse as a mode string.
inline constexpr const char* SComExistModeSuffix = ": baud=1200 parity=N data=8 stop=1";
// Mode string: baud + parity + stop bits + data bits fragments, concatenated.
inline constexpr const char* SModeBaud110 = "baud=110 ";
inline constexpr const char* SModeBaud300 = "baud=300 ";
inline constexpr const char* SModeBaud600 = "baud=600 ";
inline constexpr const char* SModeBaud1200 = "baud=1200 ";
inline constexpr const char* SModeBaud2400 = "baud=2400 ";
inline constexpr const char* SModeBaud4800 = "baud=4800 ";
inline constexpr const char* SModeBaud9600 = "baud=9600 ";
inline constexpr const char* SModeBaud19200 = "baud=19200 ";
inline constexpr const char* SModeBaud38400 = "baud=38400 ";
inline constexpr const char* SModeBaud57600 = "baud=57600 ";
inline constexpr const char* SModeBaud115200 = "baud=115200 ";
inline constexpr const char* SModeParityNone = "parity=N ";
inline constexpr const char* SModeParityOdd = "parity=O ";
inline constexpr const char* SModeParityEven = "parity=E ";
inline constexpr const char* SModeStop1 = "stop=1 ";
inline constexpr const char* SModeStop2 = "stop=2 ";
inline constexpr const char* SModeData5 = "data=5";
inline constexpr const char* SModeData6 = "data=6";
inline constexpr const char* SModeData7 = "data=7";
inline constexpr const char* SModeData8 = "data=8";

// ---- TCP/UDP port and socket helpers -----------------------------------------------
// %s = the host text as given.
inline constexpr const char* SInvalidIPv4AddressFmt =
    "The address \"%s\" is not a valid IPv4 address";
inline constexpr const char* SInvalidPortValue = "The port value must be between 1 and 65535!";
inline constexpr const char* SIPv4PartDelimiter = ".";
inline constexpr const char* SWinSockInitError = "Error initializing the WinSock!";
inline constexpr const char* SWinSockWrongVersion =
    "Wrong version of the Winsock. Requires version 2.0 or later!";

// ---- Protocol driver framework ----------------------------------------------------
inline constexpr const char* SScanableTagInterfaceNotSupported =
    "The IScanableTagInterface Interface isn't supported!";
inline constexpr const char* STagAlreadyLinked =
    "This Tag already linked with this protocol driver!";
// Device memory manager.
inline constexpr const char* SSizeAtLeastOne = "The size must be at least 1!";
// Debug line when a driver stops with writes still queued: text + write identifier.
inline constexpr const char* SQueuedWriteDropped =
    "Driver stopped before executing the queued write #";
// Debug line when a driver stops before handing a write result to its tag:
// text + write identifier.
inline constexpr const char* SWriteResultDropped =
    "Driver stopped before delivering the result of write #";

// ---- Modbus ------------------------------------------------------------------------
// Write requests that cannot be framed: fewer values than the request's size, a
// quantity whose byte count does not fit the one-byte field, a register value that is
// not a finite number.
inline constexpr const char* SModbusNotEnoughValues =
    "There are fewer values to write than the size of the request!";
inline constexpr const char* SModbusTooManyValues = "Too many values to write in one request!";
inline constexpr const char* SModbusValueNotANumber = "The value to write is not a number!";
// Debug line for a tag the Modbus driver keeps invalid because its addresses do not
// fit a Modbus table: SModbusTagOutOfRange + first + SModbusTagRangeTo + last.
inline constexpr const char* SModbusTagOutOfRange =
    "Modbus: tag not scanned, its addresses lie outside 0 to 65535: ";
inline constexpr const char* SModbusTagRangeTo = " to ";

// ---- Tags --------------------------------------------------------------------------
// Tag manager.
inline constexpr const char* STagIDRebuildFailed = "Cannot rebuild the tag identification (TagID).";
inline constexpr const char* STagManagerInUse =
    "The tag manager cannot be destroyed while it's in use!";
// Numeric tags (value out of limits: SOutOfBounds).
inline constexpr const char* SInvalidValueError = "Invalid value!";
inline constexpr const char* SMinLessThanMax = "The minimum value must be less than maximum!";
inline constexpr const char* SMaxGreaterThanMin = "The maximum value must be greater than minimum!";
inline constexpr const char* SNoBitMapperTool = "None bit mapper tool has been assigned!";
// Value-as-text: a format holding any of these characters, "am/pm", "a/p" or a quoted
// "xx" is a date-time format.
inline constexpr const char* SDateTimeFormatChars = "cfdmyhnst/:z";
inline constexpr const char* SDateTimeAmPm = "am/pm";
inline constexpr const char* SDateTimeAP = "a/p";
inline constexpr const char* SDateTimeXXDoubleQuoted = "\"xx\"";
inline constexpr const char* SDateTimeXXSingleQuoted = "'xx'";
// Scale processor.
inline constexpr const char* SInvalidType = "Invalid type!";
inline constexpr const char* SQueueAsQueueItem = "Impossible add the queue as a queue item!";
inline constexpr const char* SScaleQueueItemEmpty = "Empty"; // display name without a processor
// Block and string tags.
inline constexpr const char* SStringSizeOutOfBounds = "String size out of bounds!";
inline constexpr const char* SByteSize7Or8 = "The byte size can be 7 or 8 only!";
inline constexpr const char* SNoElementMapperTool = "None element mapper tool has been assigned!";

// ---- Settings file -----------------------------------------------------------------
// Settings file write failure: SIniCannotWrite + file name + SIniErrorSep + system error text.
inline constexpr const char* SIniCannotWrite = "Cannot write the settings file ";
inline constexpr const char* SIniErrorSep = ": ";

// ---- Link statistics ---------------------------------------------------------------
// What an exchange came to (link statistics, capture lines); an exception answer is
// SLinkOutcomeException + its exception code in decimal.
inline constexpr const char* SLinkOutcomeOk = "ok";
inline constexpr const char* SLinkOutcomeTimeout = "timeout";
inline constexpr const char* SLinkOutcomeException = "exception ";
inline constexpr const char* SLinkOutcomeForeign = "foreign";
inline constexpr const char* SLinkOutcomeBroken = "broken";
inline constexpr const char* SLinkOutcomeLost = "lost";
// Capture file: SCaptureFilePrefix + date and time + SCaptureFileSuffix, beside the
// settings file. A file that cannot be opened or written: the text, the file name in
// double quotes, SCaptureErrorSep, the system's reason.
inline constexpr const char* SCaptureFilePrefix = "webhmi-capture-";
inline constexpr const char* SCaptureFileSuffix = ".jsonl";
inline constexpr const char* SCaptureOpenError = "Cannot open the capture file ";
inline constexpr const char* SCaptureWriteError = "Capture stopped, cannot write ";
inline constexpr const char* SCaptureErrorSep = ": ";
// Hints, one sentence each: station, then the figures named.
inline constexpr const char* SHintSlowAnswersFmt =
    "Station %d takes long to answer (99th percentile %.1f ms, %u %% of the port's time "
    "limit of %u ms): raise the time limit or ease the device's load.";
inline constexpr const char* SHintLateAnswersFmt =
    "Station %d answers after the program has given up on the request (late answers: "
    "%llu): the time limit is too short for this device or gateway.";
inline constexpr const char* SHintForeignFmt =
    "Station %d gets answers from another unit or for another function (foreign answers: "
    "%llu): is a second master on the line?";
inline constexpr const char* SHintAllBrokenSerialFmt =
    "Station %d gets nothing but broken answers (the last %u: bad check sum, header or "
    "length): wrong baud rate or parity?";
inline constexpr const char* SHintAllBrokenTCPFmt =
    "Station %d gets nothing but broken answers (the last %u: bad header or length): is the "
    "device at this address a Modbus TCP device?";
