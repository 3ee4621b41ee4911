#include "serialport.h"

#include "crossevent.h"
#include "crossthread.h"
#include "exception.h"
#include "serialline.h"
#include "textutils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

// Milliseconds per byte of the read and write total limits, at least (a slow line
// gets one and a half character times per byte).
constexpr int32_t MsPerByte = 2;
// Input discarded before a request at most (what a babbling line has piled up).
constexpr uint32_t WaitingInputLimit = 65536;
// The quiet time before a request above 19200 baud, in microseconds.
constexpr int64_t kFastLineQuietUs = 1750;
// How often the watch thread looks at the device.
constexpr uint32_t WatchIntervalMs = 1000;

// A device name that is not accepted.
constexpr const char* SSerialPortDoesNotExistFmt = "%s: Serial port does not exists!";
// Line settings whose mode string does not parse.
constexpr const char* SInvalidMode = "Invalid mode!";
// The mode string of the line settings: baud rate, parity letter, stop bits, data bits.
constexpr const char* SModeFmt = "baud=%d parity=%c stop=%d data=%d";

// The settings' values, each table in the order of its enumeration.
constexpr char ParityLetters[] = {'N', 'O', 'E'};
constexpr int StopBitsTable[] = {1, 2};
constexpr int DataBitsTable[] = {5, 6, 7, 8};

// The entry of Value, or of Default when Value lies outside the table.
template <class E, class T, size_t N> E Setting(const E (&Table)[N], T Value, T Default) {
    const auto index = static_cast<size_t>(Value);
    return index < N ? Table[index] : Table[static_cast<size_t>(Default)];
}

int64_t MsLeft(TClock::time_point Deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return left > 0 ? left : 0;
}

// Milliseconds, rounded up, of Us microseconds.
int32_t CeilMs(int64_t Us) {
    return static_cast<int32_t>((Us + 999) / 1000);
}

} // namespace

// ---- Watch thread -------------------------------------------------------------------

// While the port is open the watch looks at the device once a second; while it is
// closed it sleeps until the port's link changes (the port is opened).
class TSerialPortDriver::TDeviceWatch : public TCrossThread, public IPortLinkListener {
public:
    explicit TDeviceWatch(TSerialPortDriver& Port) : FPort(Port) {
        FPort.AddLinkListener(this);
        WakeUp();
    }
    ~TDeviceWatch() override {
        FPort.RemoveLinkListener(this);
        TerminateAndWait();
    }
    void Terminate() override {
        TCrossThread::Terminate();
        FWake.SetEvent();
    }
    void PortLinkChanged() override { FWake.SetEvent(); }

protected:
    void Execute() override {
        CrossSetThreadName("serial watch");
        while (!Terminated()) {
            FWake.WaitFor(FPort.GetActive() ? WatchIntervalMs : INFINITE);
            if (Terminated())
                break;
            try {
                FPort.WatchDevice();
            } catch (...) {
                // The pass is abandoned; the next one comes a second later.
            }
        }
    }

private:
    TSerialPortDriver& FPort;
    TCrossEvent FWake{false, false};
};

// ---- TSerialPortDriver -------------------------------------------------------------

TSerialPortDriver::TSerialPortDriver(TComponent* AOwner)
    : TCommPortDriver(AOwner), FLine(std::make_unique<TSerialLine>()) {
    FExclusiveDevice = true;
    FWatch = std::make_unique<TDeviceWatch>(*this);
}

TSerialPortDriver::~TSerialPortDriver() {
    // A transfer the watch thread waits for ends at once.
    AbortTransfers();
    FWatch.reset();
    ShutdownPort();
}

bool TSerialPortDriver::ReallyActive() {
    return GetActive() && FPortHandle.load() != NoWaitHandle;
}

bool TSerialPortDriver::ComExist(const std::string& V) const {
    if (FAcceptAnyPortName)
        return true;
    return SerialDeviceNameValid(V);
}

std::string TSerialPortDriver::MakeDCBString() const {
    return FormatText(
        SModeFmt, static_cast<int>(FBaudRate), Setting(ParityLetters, FParity, spNone),
        Setting(StopBitsTable, FStopBits, sb1), Setting(DataBitsTable, FDataBits, db8));
}

bool TSerialPortDriver::ComSettingsOK() {
    return ComExist(FPortName) && SerialModeValid(MakeDCBString());
}

void TSerialPortDriver::SetComPort(const std::string& V) {
    DoExceptionInActive();
    if (ComExist(V))
        FPortName = V;
    else if (V.empty() || V == SSerialNoPortName)
        FPortName.clear();
    else
        throw Exception(FormatText(SSerialPortDoesNotExistFmt, V.c_str()));
}

void TSerialPortDriver::SetTimeout(int32_t V) {
    DoExceptionInActive();
    FTimeout = V;
}

void TSerialPortDriver::SetByteGap(int32_t V) {
    DoExceptionInActive();
    FByteGap = V;
}

void TSerialPortDriver::SetRWTimeout(int32_t V) {
    DoExceptionInActive();
    FRWTimeout = V;
}

bool SerialBaudRateOffered(int32_t Rate) {
    return SerialSpeedOffered(Rate);
}

void TSerialPortDriver::SetTurnaround(int32_t V) {
    DoExceptionInActive();
    FTurnaroundMs = V;
}

std::chrono::microseconds TSerialPortDriver::QuietTime() const {
    // Above 19200 baud 3.5 characters would be too short a time to tell apart on most
    // adapters: a fixed 1.75 ms.
    int64_t charTimeUs = 0;
    LineTimeouts(charTimeUs);
    if (static_cast<int64_t>(FBaudRate) > 19200)
        return std::chrono::microseconds(kFastLineQuietUs);
    return std::chrono::microseconds((charTimeUs * 7 + 1) / 2);
}

void TSerialPortDriver::BroadcastSent() {
    std::lock_guard<std::recursive_mutex> io(IOCmdCS());
    FQuietUntil = TClock::now() + std::chrono::milliseconds(std::max<int32_t>(FTurnaroundMs, 0));
}

void TSerialPortDriver::WaitQuietLine() {
    const auto until = std::max(FLastLineByte + FQuietTime, FQuietUntil);
    for (auto left = until - TClock::now(); left.count() > 0 && !TransfersAborted();
         left = until - TClock::now()) {
        // Whole milliseconds wait on the abort handle; the rest of one is slept.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        if (ms > 0)
            PauseFor(static_cast<uint32_t>(ms));
        else
            std::this_thread::sleep_until(until);
    }
}

template <class T> void TSerialPortDriver::SetLineSetting(T& Field, T V) {
    DoExceptionInActive();
    const T old = Field;
    Field = V;
    if (!SerialModeValid(MakeDCBString())) {
        RefreshLastOSError();
        Field = old;
        throw Exception(SInvalidMode);
    }
}

void TSerialPortDriver::SetBaudRate(TSerialBaudRate V) {
    SetLineSetting(FBaudRate, V);
}
void TSerialPortDriver::SetStopBits(TSerialStopBits V) {
    SetLineSetting(FStopBits, V);
}
void TSerialPortDriver::SetParity(TSerialParity V) {
    SetLineSetting(FParity, V);
}
void TSerialPortDriver::SetDataBits(TSerialDataBits V) {
    SetLineSetting(FDataBits, V);
}

void TSerialPortDriver::PortStart(bool& Ok) {
    FLost.store(false);
    if (FPortHandle.load() != NoWaitHandle) {
        Ok = true;
        errno = 0;
        return;
    }
    Ok = OpenDevice();
    if (Ok) {
        errno = 0;
        return;
    }
    // A device that is not there yet is waited for as a lost one; errno stays to tell
    // why it could not be opened.
    if (FAwaitDevice && !FPortName.empty() && ComExist(FPortName)) {
        FLost.store(true);
        Ok = true;
    }
}

TCommTimeouts TSerialPortDriver::LineTimeoutsAt(int32_t TimeoutMs, int64_t& CharTimeUs) const {
    // The limits follow the line: a byte takes a character time (start bit, data
    // bits, parity, stop bits) on the wire, so a long answer on a slow line is given
    // the time it needs, and a gap is only a gap when it is longer than a few
    // characters.
    const int64_t baud = FBaudRate > 0 ? FBaudRate : br19200;
    const int64_t bits = 1 + (5 + std::clamp<int64_t>(FDataBits, db5, db8)) +
                         (FParity == spNone ? 0 : 1) + (FStopBits == sb2 ? 2 : 1);
    CharTimeUs = (bits * 1000000 + baud - 1) / baud;
    const int32_t perByte = std::max(MsPerByte, CeilMs(CharTimeUs * 3 / 2));
    TCommTimeouts limits;
    limits.ReadIntervalTimeout =
        std::max(FByteGap > 0 ? FByteGap : TimeoutMs, CeilMs(CharTimeUs * 4));
    limits.ReadTotalTimeoutMultiplier = perByte;
    limits.ReadTotalTimeoutConstant = TimeoutMs / 4;
    limits.WriteTotalTimeoutMultiplier = perByte;
    limits.WriteTotalTimeoutConstant = TimeoutMs / 4;
    return limits;
}

uint32_t TSerialPortDriver::AnswerTimeLimitMs(uint32_t Bytes) {
    return AnswerTimeLimitAtMs(Bytes, FTimeout);
}

uint32_t TSerialPortDriver::AnswerTimeLimitAtMs(uint32_t Bytes, int32_t TimeoutMs) {
    // A read attempt waits for the missing bytes within the total limit; a silent
    // device costs every attempt, after the pause between the halves.
    int64_t charTimeUs = 0;
    const TCommTimeouts limits = LineTimeoutsAt(TimeoutMs, charTimeUs);
    const int64_t attempt = int64_t(limits.ReadTotalTimeoutMultiplier) * Bytes +
                            std::max<int32_t>(limits.ReadTotalTimeoutConstant, 0);
    return static_cast<uint32_t>(std::max<int32_t>(FRWTimeout, 0) + attempt * GetReadRetries());
}

bool TSerialPortDriver::OpenDevice() {
    CommTimeouts = LineTimeouts(FCharTimeUs);
    FQuietTime = QuietTime();
    // Whatever the line carried before it was opened: it is quiet from now on.
    LineBusyNow();
    FQuietUntil = FLastLineByte;

    if (!ComExist(FPortName) || FPortName.empty()) {
        errno = ENODEV;
        return false;
    }
    const TWaitHandle line = FLine->Open(FPortName, MakeDCBString(), FBackupPortSettings);
    if (line == NoWaitHandle)
        return false; // errno tells why
    NewLink();        // before a transfer can use the device
    FPortHandle.store(line);
    InternalClearAllBuffers();
    return true;
}

void TSerialPortDriver::CloseDevice() {
    const TWaitHandle line = FPortHandle.load();
    if (line == NoWaitHandle)
        return;
    FPortHandle.store(NoWaitHandle);
    NewLink();
    FLine->Close(line, FBackupPortSettings);
}

void TSerialPortDriver::PortStop(bool& Ok) {
    CloseDevice();
    FLost.store(false);
    Ok = true;
    errno = 0;
}

void TSerialPortDriver::DeviceLost() {
    std::lock_guard<std::recursive_mutex> io(IOCmdCS());
    if (FPortHandle.load() == NoWaitHandle)
        return;
    const int error = errno;
    CloseDevice();
    FLost.store(true);
    errno = error ? error : ENODEV;
    RefreshLastOSError();
    CommPortDisconected();
}

void TSerialPortDriver::WatchDevice() {
    if (!GetActive() || PortDestroying())
        return;
    std::lock_guard<std::recursive_mutex> io(IOCmdCS());
    // Closing (or destroying) marks transfers aborted before it takes the mutex.
    if (!GetActive() || TransfersAborted())
        return;
    const TWaitHandle line = FPortHandle.load();
    if (line != NoWaitHandle) {
        if (SerialLineHungUp(line))
            DeviceLost();
        return;
    }
    if (!FLost.load() || !OpenDevice())
        return; // not there yet: the next pass tries again
    FLost.store(false);
    errno = 0;
    RefreshLastOSError();
    CommPortOpened();
}

bool TSerialPortDriver::ReadAttempt(TIOPacket* Packet) {
    const TWaitHandle line = FPortHandle.load();
    const uint32_t missing = Packet->ToRead - Packet->Received;
    const auto start = TClock::now();
    const auto total = start + std::chrono::milliseconds(
                                   int64_t(CommTimeouts.ReadTotalTimeoutMultiplier) * missing +
                                   std::max<int32_t>(CommTimeouts.ReadTotalTimeoutConstant, 0));
    // The interval limit counts from the last byte received in this attempt.
    bool gotAny = false;
    TClock::time_point lastByte = start;
    for (;;) {
        const int64_t n = SerialLineRead(line, Packet->BufferToRead.data() + Packet->Received,
                                         Packet->ToRead - Packet->Received);
        if (n > 0) {
            Packet->Received += static_cast<uint32_t>(n);
            if (Packet->Received >= Packet->ToRead) {
                LineBusyNow();
                return true;
            }
            gotAny = true;
            lastByte = TClock::now();
            FLastLineByte = lastByte;
            continue;
        }
        if (n == 0)
            return false; // a hang-up
        if (n != MoveWouldBlock)
            return n != MoveGone; // any other error: this attempt gets nothing more
        int64_t wait = MsLeft(total);
        if (gotAny)
            wait = std::min(wait, MsLeft(lastByte + std::chrono::milliseconds(
                                                        CommTimeouts.ReadIntervalTimeout)));
        if (wait <= 0)
            return true;
        const TReadyResult ready = WaitHandle(line, wfRead, wait);
        if (ready != rrReady && ready != rrTimeOut && !TransfersAborted() && SerialLineHungUp(line))
            return false;
        if (ready != rrReady)
            return true;
    }
}

void TSerialPortDriver::Read(TIOPacket* Packet) {
    uint32_t attempts = 0;
    Packet->Received = 0;
    if (Packet->BufferToRead.size() < Packet->ToRead)
        Packet->BufferToRead.resize(Packet->ToRead, 0);
    if (FPortHandle.load() == NoWaitHandle) {
        // The device went away in an earlier half of this transfer, which said so.
        Packet->ReadRetries = 0;
        Packet->ReadIOResult = iorNotReady;
        CommError(false, Packet->ReadIOResult);
        return;
    }
    bool gone = false;
    while (Packet->Received < Packet->ToRead && attempts < Packet->ReadRetries &&
           !TransfersAborted() && !gone) {
        gone = !ReadAttempt(Packet);
        ++attempts;
    }
    Packet->ReadRetries = attempts;
    if (gone && !TransfersAborted()) {
        DeviceLost();
        Packet->ReadIOResult = iorPortError;
        CommError(false, Packet->ReadIOResult);
        return;
    }
    if (Packet->Received < Packet->ToRead && TransfersAborted()) {
        // The port is being closed: not a fault of the line.
        Packet->ReadIOResult = iorNotReady;
        return;
    }
    if (Packet->Received < Packet->ToRead) {
        Packet->ReadIOResult = iorTimeOut;
        if (GetClearBuffersOnCommErrors())
            InternalClearAllBuffers();
    } else {
        Packet->ReadIOResult = iorOK;
    }
    if (Packet->ReadIOResult != iorOK)
        CommError(false, Packet->ReadIOResult);
}

void TSerialPortDriver::Write(TIOPacket* Packet) {
    const uint32_t count =
        std::min<uint32_t>(Packet->ToWrite, static_cast<uint32_t>(Packet->BufferToWrite.size()));
    // A write lasts no longer than its total limit or Timeout, whichever is shorter.
    const int64_t limit =
        std::min<int64_t>(std::max<int32_t>(FTimeout, 0),
                          int64_t(CommTimeouts.WriteTotalTimeoutMultiplier) * count +
                              std::max<int32_t>(CommTimeouts.WriteTotalTimeoutConstant, 0));
    const auto start = TClock::now();
    const auto deadline = start + std::chrono::milliseconds(limit);
    const TWaitHandle line = FPortHandle.load();
    Packet->Written = 0;
    if (line == NoWaitHandle) {
        // The device went away in an earlier half of this transfer, which said so.
        Packet->WriteIOResult = iorNotReady;
        CommError(true, Packet->WriteIOResult);
        return;
    }
    WaitQuietLine();
    bool gone = false;
    while (Packet->Written < count && !gone && !TransfersAborted()) {
        const int64_t n = SerialLineWrite(line, Packet->BufferToWrite.data() + Packet->Written,
                                          count - Packet->Written, MsLeft(deadline), AbortHandle());
        if (n > 0) {
            Packet->Written += static_cast<uint32_t>(n);
            continue;
        }
        if (n != MoveWouldBlock) {
            gone = n == MoveGone;
            break;
        }
        const int64_t wait = MsLeft(deadline);
        if (wait <= 0)
            break;
        const TReadyResult ready = WaitHandle(line, wfWrite, wait);
        if (ready != rrReady && ready != rrTimeOut && !TransfersAborted())
            gone = SerialLineHungUp(line);
        if (ready != rrReady)
            break;
    }
    if (gone && !TransfersAborted()) {
        DeviceLost();
        Packet->WriteIOResult = iorPortError;
        CommError(true, Packet->WriteIOResult);
        return;
    }
    // Only a complete write that has left the port is a success: the answer's read
    // window opens once the request is on the wire, not while it still is being sent.
    const bool sent = Packet->Written == count && WaitSent(start, count);
    LineBusyNow(); // the last byte has just left (or the write ended)
    if (TransfersAborted()) {
        Packet->WriteIOResult = iorNotReady; // the port is being closed
        return;
    }
    if (sent) {
        Packet->WriteIOResult = iorOK;
        return;
    }
    Packet->WriteIOResult = iorTimeOut;
    if (GetClearBuffersOnCommErrors())
        InternalClearAllBuffers();
    CommError(true, Packet->WriteIOResult);
}

void TSerialPortDriver::NeedSleepBetweenRW() {
    if (FRWTimeout > 0)
        PauseFor(static_cast<uint32_t>(FRWTimeout));
}

std::chrono::microseconds TSerialPortDriver::WireTime(uint32_t Bytes) const {
    return std::chrono::microseconds(FCharTimeUs * Bytes);
}

bool TSerialPortDriver::DrainOutput(std::chrono::steady_clock::time_point Deadline) {
    for (;;) {
        if (SerialLineOutputQueued(FPortHandle.load()) == 0)
            return true;
        if (MsLeft(Deadline) <= 0 || TransfersAborted())
            return false;
        PauseFor(1);
    }
}

bool TSerialPortDriver::WaitSent(std::chrono::steady_clock::time_point Start, uint32_t Bytes) {
    // The driver's queue empties as the bytes leave (a stalled line cannot hold this
    // up beyond the bytes' wire time and Timeout); a device that takes bytes at once
    // (a pseudo-terminal) still gets the time a line would need.
    const auto onWire = Start + WireTime(Bytes);
    if (!DrainOutput(onWire + std::chrono::milliseconds(std::max<int32_t>(FTimeout, 0))))
        return false;
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             onWire - TClock::now() + std::chrono::microseconds(999))
                             .count();
    if (left > 0)
        PauseFor(static_cast<uint32_t>(left));
    return !TransfersAborted();
}

void TSerialPortDriver::ClearAllBuffers() {
    const TWaitHandle line = FPortHandle.load();
    if (line == NoWaitHandle)
        return;
    const uint32_t queued = SerialLineOutputQueued(line);
    if (queued > 0)
        DrainOutput(TClock::now() + WireTime(queued) +
                    std::chrono::milliseconds(std::max<int32_t>(FTimeout, 0)));
    SerialLinePurge(line);
}

void TSerialPortDriver::DiscardWaitingInput(TBytes& Kept) {
    const TWaitHandle line = FPortHandle.load();
    const size_t before = Kept.size();
    if (line != NoWaitHandle)
        DiscardFromHandle(line, SerialLineRead, 0, WaitingInputLimit, 0, &Kept);
    // Bytes were waiting: they may have just arrived, and the line is quiet only
    // from now on.
    if (Kept.size() != before)
        LineBusyNow();
}

bool TSerialPortDriver::DiscardInput(uint32_t MaxBytes, uint32_t MaxMs, TBytes* Kept) {
    const TWaitHandle line = FPortHandle.load();
    if (line == NoWaitHandle)
        return false;
    // Quiet: no byte for as long as a single-byte read would wait, and never less than
    // a few characters. A slow line gets the time its bytes need.
    const int32_t quiet =
        std::max(CommTimeouts.ReadTotalTimeoutMultiplier + CommTimeouts.ReadTotalTimeoutConstant,
                 CeilMs(FCharTimeUs * 4));
    const int64_t limit =
        std::max<int64_t>(MaxMs, CeilMs(FCharTimeUs * 3 / 2 * static_cast<int64_t>(MaxBytes)));
    TBytes taken;
    const bool quietNow = DiscardFromHandle(line, SerialLineRead, quiet, MaxBytes, limit, &taken);
    if (!taken.empty())
        LineBusyNow();
    if (Kept != nullptr)
        KeepDiscarded(Kept, taken.data(), taken.size());
    return quietNow;
}
