// The serial line on the Win32 communication functions: names COMn and \\.\COMn,
// opened as \\.\COMn (the only form that reaches COM10 and above) for this program
// alone and with overlapped I/O, DCB settings from the mode string, reads of what the
// input queue holds, writes cancelled at the caller's time limit or wake handle,
// PurgeComm, the output queue from ClearCommError, RTS and DTR dropped on close, and a
// wait for the next byte with WaitCommEvent (EV_RXCHAR).
#include "serialline.h"
#include "win32/error_win32.h"
#include "win32/handles_win32.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <iterator>

namespace {

constexpr const char* DevicePrefix = "\\\\.\\";
constexpr int HighestPortNumber = 256;
// A write may wait this long beyond the bytes' wire time for the line to take them.
constexpr DWORD WriteSlackMs = 100;

// The port number of "COMn" (any case, n 1..256 without leading zeros), or 0.
int PortNumber(const std::string& Name) {
    if (Name.size() < 4 || Name.size() > 6)
        return 0;
    for (size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(Name[i])) != "COM"[i])
            return 0;
    if (Name[3] == '0')
        return 0;
    int number = 0;
    for (size_t i = 3; i < Name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(Name[i])))
            return 0;
        number = number * 10 + (Name[i] - '0');
    }
    return number <= HighestPortNumber ? number : 0;
}

// "COMn" without the device prefix, or the name itself.
std::string PlainName(const std::string& Name) {
    const std::string prefix = DevicePrefix;
    return Name.compare(0, prefix.size(), prefix) == 0 ? Name.substr(prefix.size()) : Name;
}

// Errors that mean the device itself is gone (an unplugged adapter, a closed handle).
bool DeviceGoneError(DWORD Error) {
    switch (Error) {
    case ERROR_BAD_COMMAND:
    case ERROR_OPERATION_ABORTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_ACCESS_DENIED:
        return true;
    default:
        return false;
    }
}

int64_t FailedMove(DWORD Error) {
    errno = ErrnoOfSystemError(Error);
    return DeviceGoneError(Error) ? MoveGone : MoveFailed;
}

// An overlapped record with its own manual-reset event, for one operation.
struct TOverlapped {
    OVERLAPPED Record{};
    TOverlapped() { Record.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~TOverlapped() {
        if (Record.hEvent)
            CloseHandle(Record.hEvent);
    }
    TOverlapped(const TOverlapped&) = delete;
    TOverlapped& operator=(const TOverlapped&) = delete;
};

// Starts an overlapped operation (Started: the call's result) and waits for its end:
// the bytes moved, or false with the error in Error.
bool FinishOverlapped(HANDLE Line, TOverlapped& Op, BOOL Started, DWORD& Moved, DWORD& Error) {
    if (!Started && (Error = GetLastError()) != ERROR_IO_PENDING)
        return false;
    if (!GetOverlappedResult(Line, &Op.Record, &Moved, TRUE)) {
        Error = GetLastError();
        return false;
    }
    return true;
}

// The line's state: false with Error when the system refused to tell.
bool LineStatus(HANDLE Line, COMSTAT& Status, DWORD& Error) {
    DWORD errors = 0;
    if (ClearCommError(Line, &errors, &Status))
        return true;
    Error = GetLastError();
    return false;
}

void ApplyMode(const TSerialMode& Mode, DCB& Dcb) {
    Dcb.fBinary = TRUE;
    // No flow control and no character replacement: Modbus frames are binary.
    Dcb.fOutxCtsFlow = FALSE;
    Dcb.fOutxDsrFlow = FALSE;
    Dcb.fDtrControl = DTR_CONTROL_ENABLE;
    Dcb.fRtsControl = RTS_CONTROL_ENABLE;
    Dcb.fDsrSensitivity = FALSE;
    Dcb.fOutX = FALSE;
    Dcb.fInX = FALSE;
    Dcb.fErrorChar = FALSE;
    Dcb.fNull = FALSE;
    // A framing or parity error must not stop every later transfer.
    Dcb.fAbortOnError = FALSE;
    if (Mode.Baud != 0)
        Dcb.BaudRate = static_cast<DWORD>(Mode.Baud);
    if (Mode.Parity != 0) {
        Dcb.Parity = Mode.Parity == 'O' ? ODDPARITY : Mode.Parity == 'E' ? EVENPARITY : NOPARITY;
        Dcb.fParity = Mode.Parity != 'N';
    }
    if (Mode.StopBits != 0)
        Dcb.StopBits = Mode.StopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    if (Mode.DataBits != 0)
        Dcb.ByteSize = static_cast<BYTE>(Mode.DataBits);
}

// Reads return at once with what has arrived; a write may take its bytes' wire time
// (two character times each, at least a millisecond) and a little more.
COMMTIMEOUTS LineTimeouts(const DCB& Dcb) {
    COMMTIMEOUTS limits{};
    limits.ReadIntervalTimeout = MAXDWORD;
    const DWORD baud = std::max<DWORD>(Dcb.BaudRate, 110);
    limits.WriteTotalTimeoutMultiplier = std::max<DWORD>(1, (2 * 12 * 1000 + baud - 1) / baud);
    limits.WriteTotalTimeoutConstant = WriteSlackMs;
    return limits;
}

std::wstring Widen(const std::string& Text) {
    return std::wstring(Text.begin(), Text.end()); // device names are plain ASCII
}

} // namespace

bool SerialSpeedOffered(int32_t Speed) {
    // The rates of the communication functions' table (CBR_*) and the higher ones USB
    // adapters' drivers take.
    constexpr int32_t kSpeeds[] = {110,    300,    600,    1200,   2400,   4800,
                                   9600,   14400,  19200,  38400,  56000,  57600,
                                   115200, 128000, 230400, 256000, 460800, 921600};
    return std::find(std::begin(kSpeeds), std::end(kSpeeds), Speed) != std::end(kSpeeds);
}

bool SerialDeviceNameValid(const std::string& Name) {
    return PortNumber(PlainName(Name)) != 0;
}

// ---- TSerialLine ---------------------------------------------------------------------

struct TSerialLine::TRecords {
    DCB Saved{};
    COMMTIMEOUTS SavedTimeouts{};
    bool SavedValid = false;
};

TSerialLine::TSerialLine() : FRecords(std::make_unique<TRecords>()) {}

TSerialLine::~TSerialLine() = default;

TWaitHandle TSerialLine::Open(const std::string& Name, const std::string& Mode, bool KeepSaved) {
    TSerialMode mode;
    if (!ParseSerialMode(Mode, mode))
        return NoWaitHandle; // errno EINVAL
    const int number = PortNumber(PlainName(Name));
    if (number == 0) {
        errno = ENOENT;
        return NoWaitHandle;
    }
    // Share mode 0: no other program (nor this one) opens the port while it is open.
    const std::wstring path = Widen(DevicePrefix + std::string("COM") + std::to_string(number));
    HANDLE line = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (line == INVALID_HANDLE_VALUE) {
        // A port refuses a second opener with "access denied": it is in use, as the
        // other platform reports it.
        if (ErrnoFromLastError() == EACCES)
            errno = EBUSY;
        return NoWaitHandle;
    }
    TRecords& records = *FRecords;
    auto fail = [&](bool Restore) {
        const int error = ErrnoFromLastError();
        if (Restore) {
            SetCommState(line, &records.Saved);
            SetCommTimeouts(line, &records.SavedTimeouts);
        }
        CloseHandle(line);
        errno = error;
        return NoWaitHandle;
    };
    DCB current{};
    current.DCBlength = sizeof(current);
    if (!GetCommState(line, &current) || !GetCommTimeouts(line, &records.SavedTimeouts))
        return fail(false);
    records.Saved = current;
    records.SavedValid = KeepSaved;
    ApplyMode(mode, current);
    COMMTIMEOUTS limits = LineTimeouts(current);
    if (!SetCommState(line, &current) || !SetCommTimeouts(line, &limits) ||
        !SetCommMask(line, EV_RXCHAR))
        return fail(KeepSaved);
    return MarkedHandle(line, THandleKind::SerialLine);
}

void TSerialLine::Close(TWaitHandle Line, bool RestoreSaved) {
    if (Line == NoWaitHandle)
        return;
    HANDLE line = BareHandle(Line);
    // Not every device has modem lines (a pseudo-terminal under Wine refuses both).
    EscapeCommFunction(line, CLRRTS);
    EscapeCommFunction(line, CLRDTR);
    if (RestoreSaved && FRecords->SavedValid) {
        SetCommState(line, &FRecords->Saved);
        SetCommTimeouts(line, &FRecords->SavedTimeouts);
    }
    CloseHandle(line);
}

// ---- Transfers ---------------------------------------------------------------------------

int64_t SerialLineRead(intptr_t Line, uint8_t* Buffer, uint32_t Size) {
    HANDLE line = BareHandle(Line);
    COMSTAT status{};
    DWORD error = 0;
    if (!LineStatus(line, status, error))
        return FailedMove(error);
    if (status.cbInQue == 0 || Size == 0)
        return MoveWouldBlock;
    // The input queue holds the bytes: the read ends at once.
    TOverlapped op;
    DWORD moved = 0;
    const DWORD wanted = std::min<DWORD>(Size, status.cbInQue);
    if (!FinishOverlapped(line, op, ReadFile(line, Buffer, wanted, nullptr, &op.Record), moved,
                          error))
        return FailedMove(error);
    return moved > 0 ? int64_t(moved) : MoveWouldBlock;
}

int64_t SerialLineWrite(intptr_t Line, const uint8_t* Buffer, uint32_t Size, int64_t WaitMs,
                        const TWakeHandle* Wake) {
    HANDLE line = BareHandle(Line);
    TOverlapped op;
    if (!op.Record.hEvent)
        return FailedMove(GetLastError());
    DWORD error = 0;
    if (!WriteFile(line, Buffer, Size, nullptr, &op.Record) &&
        (error = GetLastError()) != ERROR_IO_PENDING)
        return FailedMove(error);
    // The line's own write limit grows with the bytes (minutes for a large write on a
    // slow line); the caller's time may end much sooner, or the port be closed. A write
    // still under way then is cancelled and reports the bytes the line took until then.
    HANDLE handles[2] = {op.Record.hEvent,
                         Wake && Wake->Valid() ? BareHandle(Wake->Handle()) : nullptr};
    const DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(WaitMs, 0, INFINITE - 1));
    const bool cancelled =
        WaitForMultipleObjects(handles[1] ? 2 : 1, handles, FALSE, ms) != WAIT_OBJECT_0 &&
        CancelIoEx(line, &op.Record);
    DWORD moved = 0;
    if (!GetOverlappedResult(line, &op.Record, &moved, TRUE)) {
        error = GetLastError();
        if (!(cancelled && error == ERROR_OPERATION_ABORTED))
            return FailedMove(error);
    }
    return moved > 0 ? int64_t(moved) : MoveWouldBlock;
}

uint32_t SerialLineOutputQueued(TWaitHandle Line) {
    COMSTAT status{};
    DWORD error = 0;
    return LineStatus(BareHandle(Line), status, error) ? status.cbOutQue : 0;
}

void SerialLinePurge(TWaitHandle Line) {
    PurgeComm(BareHandle(Line), PURGE_RXCLEAR | PURGE_TXCLEAR);
}

bool SerialLineHungUp(TWaitHandle Line) {
    COMSTAT status{};
    DWORD error = 0;
    return !LineStatus(BareHandle(Line), status, error) && DeviceGoneError(error);
}

// ---- The wait for a byte -------------------------------------------------------------------

namespace {

// Where the system cannot wait for a line's events (Wine on a pseudo-terminal ends
// every WaitCommEvent at once as cancelled), the input queue is looked at this often,
// while the wait sleeps on the wake event.
constexpr DWORD QueueSliceMs = 2;

// Whether bytes wait: rrReady, rrTimeOut when none, rrBroken or rrFailed.
TReadyResult InputNow(HANDLE Line) {
    COMSTAT status{};
    DWORD error = 0;
    if (LineStatus(Line, status, error))
        return status.cbInQue > 0 ? rrReady : rrTimeOut;
    errno = ErrnoOfSystemError(error);
    return DeviceGoneError(error) ? rrBroken : rrFailed;
}

// Ends a WaitCommEvent still under way, and waits until the system let go of Op.
void EndEventWait(HANDLE Line, TOverlapped& Op) {
    DWORD moved = 0;
    CancelIoEx(Line, &Op.Record);
    GetOverlappedResult(Line, &Op.Record, &moved, TRUE);
}

enum class TEventWait { Event, Woken, TimeOut, Refused };

// One WaitCommEvent for the next byte, at most Ms ms, ended early by Wake. Refused
// when the system would not wait (the queue then tells whether the line is gone).
TEventWait WaitByteEvent(HANDLE Line, DWORD Ms, HANDLE Wake) {
    TOverlapped op;
    DWORD events = 0;
    if (!op.Record.hEvent ||
        (!WaitCommEvent(Line, &events, &op.Record) && GetLastError() != ERROR_IO_PENDING))
        return TEventWait::Refused;
    // A byte that came between the caller's look and the start of the wait set no
    // event: look again.
    if (InputNow(Line) != rrTimeOut) {
        EndEventWait(Line, op);
        return TEventWait::Event;
    }
    HANDLE handles[2] = {op.Record.hEvent, Wake};
    const DWORD r = WaitForMultipleObjects(Wake ? 2 : 1, handles, FALSE, Ms);
    if (r == WAIT_OBJECT_0) {
        DWORD moved = 0;
        return GetOverlappedResult(Line, &op.Record, &moved, FALSE) ? TEventWait::Event
                                                                    : TEventWait::Refused;
    }
    EndEventWait(Line, op);
    if (r == WAIT_OBJECT_0 + 1)
        return TEventWait::Woken;
    return r == WAIT_TIMEOUT ? TEventWait::TimeOut : TEventWait::Refused;
}

} // namespace

TReadyResult WaitSerialLine(HANDLE Line, int64_t Ms, HANDLE Wake) {
    using TClock = std::chrono::steady_clock;
    const auto deadline = TClock::now() + std::chrono::milliseconds(std::max<int64_t>(Ms, 0));
    bool eventsWork = true;
    for (;;) {
        const TReadyResult now = InputNow(Line);
        if (now != rrTimeOut)
            return now;
        if (Wake && WaitForSingleObject(Wake, 0) == WAIT_OBJECT_0)
            return rrWoken;
        DWORD ms = INFINITE;
        if (Ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
            ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
            if (ms == 0)
                return rrTimeOut;
        }
        if (!eventsWork) {
            const DWORD slice = std::min(ms, QueueSliceMs);
            if (Wake ? WaitForSingleObject(Wake, slice) == WAIT_OBJECT_0 : (Sleep(slice), false))
                return rrWoken;
            continue;
        }
        switch (WaitByteEvent(Line, ms, Wake)) {
        case TEventWait::Woken:
            return rrWoken;
        case TEventWait::TimeOut:
            return rrTimeOut;
        case TEventWait::Refused:
            eventsWork = false;
            break;
        case TEventWait::Event:
            break; // the queue tells whether a byte is there
        }
    }
}
