// Serial line port (the Modbus RTU medium): exclusive open, line settings from the
// mode string, read and write time limits kept by waits on the line, purge, RTS and
// DTR dropped on close. The system calls are the serial line's (serialline.h).
//
// Every write waits until the line has been quiet for 3.5 characters of its frame
// (start, data, parity and stop bits; a fixed 1.75 ms above 19200 baud), counted from
// the last byte received or sent, so a device on the line always sees the end of the
// frame before; after a broadcast it waits the turnaround delay as well, for the
// devices to act on it. Between a request and the read of its answer the port pauses
// the answer pause (the write/read delay); the answer's read ends as soon as its bytes
// are there, or at the read limits.
//
// A device that goes away while the port is open (a USB adapter unplugged: the
// terminal hangs up, reads end, writes fail with EIO) is a loss, not a slow line:
// the port closes the device, raises the disconnected event and refuses transfers
// (ReallyActive is false) while staying Active. With AwaitDevice, a device that
// cannot be opened when the port is opened (absent, busy) is waited for the same
// way: the port becomes Active, raises the open error event and opens the device
// once it can. Its own watch thread looks at the
// device about once a second: it notices a hang-up while no transfer runs, and
// opens the same name again, with the same settings, once it is back (a stable
// name such as /dev/serial/by-id/... then reaches the adapter under whatever
// number it got), raising the opened event. The watch thread takes only the
// port's I/O mutex; events reach the main thread through the notification thread.
#pragma once

#include "commport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// The line's rate in bits per second: the named rates, or any other rate the system's
// serial driver offers (SerialBaudRateOffered) cast to the type.
enum TSerialBaudRate : int32_t {
    br110 = 110,
    br300 = 300,
    br600 = 600,
    br1200 = 1200,
    br2400 = 2400,
    br4800 = 4800,
    br9600 = 9600,
    br19200 = 19200,
    br38400 = 38400,
    br57600 = 57600,
    br115200 = 115200,
    br230400 = 230400,
    br460800 = 460800,
    br921600 = 921600
};
// Whether the system's serial driver offers Rate bits per second.
bool SerialBaudRateOffered(int32_t Rate);
enum TSerialParity : int32_t { spNone = 0, spOdd, spEven };
enum TSerialStopBits : int32_t { sb1 = 0, sb2 };
enum TSerialDataBits : int32_t { db5 = 0, db6, db7, db8 };

// Time limits of the line, in milliseconds (a total limit is the multiplier per byte
// plus the constant).
struct TCommTimeouts {
    int32_t ReadIntervalTimeout = 0;
    int32_t ReadTotalTimeoutMultiplier = 0;
    int32_t ReadTotalTimeoutConstant = 0;
    int32_t WriteTotalTimeoutMultiplier = 0;
    int32_t WriteTotalTimeoutConstant = 0;
};

// The device name that clears the port's name (as the empty name does).
inline constexpr const char* SSerialNoPortName = "(none)";

class TSerialLine;

class TSerialPortDriver : public TCommPortDriver {
public:
    explicit TSerialPortDriver(TComponent* AOwner);
    ~TSerialPortDriver() override;

    // Whether V is accepted as a serial device name: checked as text (on POSIX an
    // absolute path under /dev/; the device is not opened); any name with
    // AcceptAnyPortName.
    bool ComExist(const std::string& V) const;
    // The mode string of the current settings.
    std::string MakeDCBString() const;
    bool ComSettingsOK() override;
    // The port is open and waits for its device (not opened yet, or lost).
    bool DeviceAwaited() override { return FLost.load(); }
    // Open, and the device is there (not lost since opening).
    bool ReallyActive() override;
    // The device went away while the port was open and has not come back yet.
    bool GetDeviceLost() const { return FLost.load(); }
    // The pause between the halves and the read attempts for Bytes, at the current
    // line settings.
    uint32_t AnswerTimeLimitMs(uint32_t Bytes) override;
    uint32_t AnswerTimeLimitAtMs(uint32_t Bytes, int32_t TimeoutMs) override;

    // ---- Published properties ----
    const std::string& GetCOMPort() const { return FPortName; }
    void SetComPort(const std::string& V);
    int32_t GetTimeout() const { return FTimeout; }
    void SetTimeout(int32_t V);
    // The pause between a request and the read of its answer, ms (default 20).
    int32_t GetWriteReadDelay() const { return FRWTimeout; }
    void SetRWTimeout(int32_t V);
    // The quiet time after a broadcast before the next request, ms (default 100).
    int32_t GetTurnaround() const { return FTurnaroundMs; }
    void SetTurnaround(int32_t V);
    // The quiet time the line keeps before every request at the current settings.
    std::chrono::microseconds QuietTime() const;
    void BroadcastSent() override;
    TSerialBaudRate GetBaudRate() const { return FBaudRate; }
    void SetBaudRate(TSerialBaudRate V);
    TSerialDataBits GetDataBits() const { return FDataBits; }
    void SetDataBits(TSerialDataBits V);
    TSerialParity GetParity() const { return FParity; }
    void SetParity(TSerialParity V);
    TSerialStopBits GetStopBits() const { return FStopBits; }
    void SetStopBits(TSerialStopBits V);
    bool GetBackupPortSettings() const { return FBackupPortSettings; }
    void SetBackupPortSettings(bool V) { FBackupPortSettings = V; }
    bool GetAcceptAnyPortName() const { return FAcceptAnyPortName; }
    void SetAcceptAnyPortName(bool V) { FAcceptAnyPortName = V; }
    // Opening the port with a device that cannot be opened yet waits for it (off:
    // opening fails).
    bool GetAwaitDevice() const { return FAwaitDevice; }
    void SetAwaitDevice(bool V) { FAwaitDevice = V; }
    // The longest gap in ms between two bytes of one answer before the answer counts
    // as ended, at least four character times; 0 (the default) means Timeout.
    int32_t GetByteGap() const { return FByteGap; }
    void SetByteGap(int32_t V);

protected:
    void Read(TIOPacket* Packet) override;
    void Write(TIOPacket* Packet) override;
    void NeedSleepBetweenRW() override;
    void PortStart(bool& Ok) override;
    void PortStop(bool& Ok) override;
    void ClearAllBuffers() override;
    void DiscardWaitingInput(TBytes& Kept) override;
    bool DiscardInput(uint32_t MaxBytes, uint32_t MaxMs, TBytes* Kept) override;

private:
    class TDeviceWatch;

    // Stores a line setting after checking that the resulting mode string parses.
    template <class T> void SetLineSetting(T& Field, T V);
    // The line's time limits at the current settings, and its character time.
    TCommTimeouts LineTimeouts(int64_t& CharTimeUs) const {
        return LineTimeoutsAt(FTimeout, CharTimeUs);
    }
    // The same were Timeout TimeoutMs.
    TCommTimeouts LineTimeoutsAt(int32_t TimeoutMs, int64_t& CharTimeUs) const;
    // Opens FPortName with the current settings; false (errno set) when it cannot.
    bool OpenDevice();
    // One read attempt: waits for the missing bytes within the line's read limits.
    // False when the device is gone.
    bool ReadAttempt(TIOPacket* Packet);
    // Under the I/O mutex: closes a device that went away, marks the loss and raises
    // the disconnected event (once per loss).
    void DeviceLost();
    // One pass of the watch thread: a hang-up while idle is a loss; a lost device
    // whose name is back is opened again.
    void WatchDevice();
    // Waits until queued output has left the port, at most until Deadline.
    bool DrainOutput(std::chrono::steady_clock::time_point Deadline);
    // Waits until the Bytes written from Start on are on the wire: the port's queue
    // empty and the bytes' wire time passed. False when that did not happen in time.
    bool WaitSent(std::chrono::steady_clock::time_point Start, uint32_t Bytes);
    // How long Bytes take on the line at the current settings.
    std::chrono::microseconds WireTime(uint32_t Bytes) const;
    // Waits until the line has been quiet for QuietTime since its last byte, and past
    // the turnaround delay of a broadcast (under the I/O mutex, before a write).
    void WaitQuietLine();
    // A byte was on the line just now (received, sent, or discarded).
    void LineBusyNow() { FLastLineByte = std::chrono::steady_clock::now(); }
    void CloseDevice();

    std::string FPortName;
    int32_t FTimeout = 100;
    TSerialBaudRate FBaudRate = br19200;
    TSerialStopBits FStopBits = sb1;
    TSerialParity FParity = spNone;
    TSerialDataBits FDataBits = db8;
    bool FAcceptAnyPortName = false;
    bool FAwaitDevice = false;
    int32_t FByteGap = 0;
    // The open line's records: the settings found on opening and those applied.
    std::unique_ptr<TSerialLine> FLine;
    TCommTimeouts CommTimeouts;
    // The line's handle, -1 while closed. Changed under the I/O mutex only; read
    // without it by ReallyActive.
    std::atomic<intptr_t> FPortHandle{-1};
    std::atomic<bool> FLost{false};
    bool FBackupPortSettings = false;
    int32_t FRWTimeout = 20;
    int32_t FTurnaroundMs = 100;
    // The last byte on the line and the end of a broadcast's turnaround delay (under
    // the I/O mutex).
    std::chrono::steady_clock::time_point FLastLineByte;
    std::chrono::steady_clock::time_point FQuietUntil;
    // QuietTime at the settings the line was opened with.
    std::chrono::microseconds FQuietTime{1750};
    // One character on the line (start, data, parity and stop bits), set on opening.
    int64_t FCharTimeUs = 573;
    // Ended first by the destructor (it calls into the port).
    std::unique_ptr<TDeviceWatch> FWatch;
};
