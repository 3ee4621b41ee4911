// The serial line on a POSIX terminal device: names under /dev/, exclusive open
// (TIOCEXCL plus flock), termios settings from the mode string, non-blocking reads and
// writes, TIOCOUTQ, tcflush, and RTS and DTR dropped on close.
#include "posix/serialline_posix.h"
#include "serialline.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char* DevicePrefix = "/dev/";

// The speeds a mode string may name: every termios speed constant this system
// defines.
struct TSpeedEntry {
    int Value;
    speed_t Speed;
};
const TSpeedEntry SpeedTable[] = {
    {50, B50},           {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},         {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

const TSpeedEntry* FindSpeed(int32_t Value) {
    const TSpeedEntry* entry = std::find_if(std::begin(SpeedTable), std::end(SpeedTable),
                                            [&](const TSpeedEntry& e) { return e.Value == Value; });
    return entry == std::end(SpeedTable) ? nullptr : entry;
}

// Errors of a read or write that mean the device itself is gone.
bool DeviceGoneError(int Error) {
    return Error == EIO || Error == ENXIO || Error == ENODEV || Error == EBADF;
}

int64_t FailedMove() {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return MoveWouldBlock;
    return DeviceGoneError(errno) ? MoveGone : MoveFailed;
}

int Fd(TWaitHandle Line) {
    return static_cast<int>(Line);
}

} // namespace

bool BuildCommDCB(const std::string& Mode, DCB& Dcb) {
    DCB result = Dcb;
    ::cfmakeraw(&result);
    result.c_cflag |= CREAD | CLOCAL;
    result.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    result.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With O_NONBLOCK, VMIN 1 makes an empty read fail with EAGAIN (VMIN 0 would
    // return 0, indistinguishable from a hang-up); the waits are done with poll.
    result.c_cc[VMIN] = 1;
    result.c_cc[VTIME] = 0;

    TSerialMode mode;
    if (!ParseSerialMode(Mode, mode))
        return false; // errno EINVAL
    if (mode.Baud != 0) {
        const TSpeedEntry* entry = FindSpeed(mode.Baud);
        if (entry == nullptr || ::cfsetispeed(&result, entry->Speed) != 0 ||
            ::cfsetospeed(&result, entry->Speed) != 0) {
            errno = EINVAL;
            return false;
        }
    }
    if (mode.Parity != 0) {
        result.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        if (mode.Parity != 'N')
            result.c_cflag |= PARENB | (mode.Parity == 'O' ? PARODD : 0);
    }
    if (mode.StopBits != 0) {
        result.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        if (mode.StopBits == 2)
            result.c_cflag |= CSTOPB;
    }
    if (mode.DataBits != 0) {
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        result.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        result.c_cflag |= sizes[mode.DataBits - 5];
    }
    Dcb = result;
    return true;
}

bool SerialSpeedOffered(int32_t Speed) {
    return FindSpeed(Speed) != nullptr;
}

bool SerialDeviceNameValid(const std::string& Name) {
    const std::string prefix = DevicePrefix;
    if (Name.size() <= prefix.size() || Name.compare(0, prefix.size(), prefix) != 0)
        return false;
    if (Name.back() == '/')
        return false;
    for (const char ch : Name) {
        // Compared as a byte: a UTF-8 byte of a name is above ' ' and allowed.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == 0x7F)
            return false;
    }
    // Every component after /dev/ is a plain name: no empty, "." or ".." parts.
    size_t start = prefix.size();
    while (start <= Name.size()) {
        size_t end = Name.find('/', start);
        if (end == std::string::npos)
            end = Name.size();
        const std::string part = Name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// ---- TSerialLine ---------------------------------------------------------------------

struct TSerialLine::TRecords {
    DCB Saved{};
    bool SavedValid = false;
    DCB Applied{};
};

TSerialLine::TSerialLine() : FRecords(std::make_unique<TRecords>()) {}

TSerialLine::~TSerialLine() = default;

TWaitHandle TSerialLine::Open(const std::string& Name, const std::string& Mode, bool KeepSaved) {
    // Non-blocking: the time limits are kept with poll.
    const int fd = ::open(Name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return NoWaitHandle; // errno tells why
    auto failClose = [fd](int Error) {
        ::close(fd);
        errno = Error;
        return NoWaitHandle;
    };
    // One program only: the advisory lock also covers a privileged opener that
    // TIOCEXCL would let through.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return failClose(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::ioctl(fd, TIOCEXCL) != 0)
        return failClose(errno);
    DCB current{};
    if (::tcgetattr(fd, &current) != 0)
        return failClose(errno);
    TRecords& records = *FRecords;
    records.Applied = current;
    if (!BuildCommDCB(Mode, records.Applied))
        return failClose(EINVAL);
    records.SavedValid = KeepSaved;
    if (records.SavedValid)
        records.Saved = current;
    if (::tcsetattr(fd, TCSANOW, &records.Applied) != 0) {
        const int err = errno;
        if (records.SavedValid)
            ::tcsetattr(fd, TCSANOW, &records.Saved);
        ::ioctl(fd, TIOCNXCL);
        return failClose(err);
    }
    return fd;
}

void TSerialLine::Close(TWaitHandle Line, bool RestoreSaved) {
    if (Line == NoWaitHandle)
        return;
    const int fd = Fd(Line);
    int lines = TIOCM_RTS | TIOCM_DTR;
    ::ioctl(fd, TIOCMBIC, &lines); // not every device has modem lines
    if (RestoreSaved && FRecords->SavedValid)
        ::tcsetattr(fd, TCSANOW, &FRecords->Saved);
    ::ioctl(fd, TIOCNXCL);
    ::close(fd); // also releases the flock
}

// ---- Transfers ---------------------------------------------------------------------------

int64_t SerialLineRead(intptr_t Line, uint8_t* Buffer, uint32_t Size) {
    for (;;) {
        // With VMIN 1 an empty read fails with EAGAIN; 0 is a hang-up.
        const ssize_t n = ::read(Fd(Line), Buffer, Size);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return FailedMove();
    }
}

int64_t SerialLineWrite(intptr_t Line, const uint8_t* Buffer, uint32_t Size, int64_t /*WaitMs*/,
                        const TWakeHandle* /*Wake*/) {
    // The descriptor never blocks: the caller waits for room with WaitReady.
    for (;;) {
        const ssize_t n = ::write(Fd(Line), Buffer, Size);
        if (n > 0)
            return n;
        if (n == 0)
            return MoveWouldBlock;
        if (errno != EINTR)
            return FailedMove();
    }
}

uint32_t SerialLineOutputQueued(TWaitHandle Line) {
    int queued = 0;
    if (::ioctl(Fd(Line), TIOCOUTQ, &queued) != 0 || queued <= 0)
        return 0;
    return static_cast<uint32_t>(queued);
}

void SerialLinePurge(TWaitHandle Line) {
    ::tcflush(Fd(Line), TCIOFLUSH);
}

bool SerialLineHungUp(TWaitHandle Line) {
    pollfd p{Fd(Line), 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}
