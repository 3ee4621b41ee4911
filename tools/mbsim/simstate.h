// The simulated devices: one memory of coils, discrete inputs, holding and input registers per
// unit identifier, the faults the simulator injects into its answers, the live registers and
// the interpreter of the control channel. Every member is safe to call from any thread.
#pragma once

#include <modbus/modbus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace mbsim {

// A wrong option, argument or control command; the text says what is wrong.
class TSimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TSimTable { stCoil, stDiscreteInput, stHoldingRegister, stInputRegister };

// Unit of an option or command that names no unit: it applies to every served unit.
inline constexpr int AllUnits = -1;

// "hr", "ir", "coil", "di".
TSimTable ParseTable(const std::string& text);

// Whole number in decimal or with a 0x prefix, within [min, max]; `what` names it in errors.
long ParseNumber(const std::string& text, long min, long max, const char* what);

// Values from an address on, as the options give them: [UNIT:]ADDR=VALUE[,VALUE...].
// A register value is a number (one register) or TYPE:VALUE[:ORDER], TYPE one of u16
// i16 u32 i32 u64 i64 f32 f64 strN (N bytes of text, padded with NUL bytes), ORDER
// one of abcd (big-endian, the default), cdab, badc, dcba; it takes the registers
// its type needs. Without UNIT the block is for `unit` (AllUnits: every unit).
struct TValueBlock {
    TSimTable Table = stHoldingRegister;
    int Unit = AllUnits;
    int Address = 0;
    std::vector<int> Values;
};
TValueBlock ParseValueBlock(TSimTable table, const std::string& text, int unit = AllUnits);

// Live holding registers: ADDR, ADDR:COUNT or UNIT:ADDR:COUNT
struct TLiveRange {
    int Unit = AllUnits;
    int Address = 0;
    int Count = 1;
};
TLiveRange ParseLiveRange(const std::string& text, int unit = AllUnits);

// Exception answers: ADDR:CODE or UNIT:ADDR:CODE
struct TExceptionFault {
    int Unit = AllUnits;
    int Address = 0;
    int Code = 0;
};
TExceptionFault ParseExceptionFault(const std::string& text);

// One late answer: the next request of UNIT touching ADDR is answered MS late.
// [UNIT:]ADDR:MS
struct TLateFault {
    int Unit = AllUnits;
    int Address = 0;
    int DelayMs = 0;
};
TLateFault ParseLateFault(const std::string& text);

// An address range a request touches.
struct TAddressRange {
    int Address = 0;
    int Count = 0;
};

struct TSimFaults {
    std::vector<TExceptionFault> Exceptions;
    bool WrongUnit = false;
    bool BadCrc = false;
    // Requests are taken (the connection stays open) and never answered.
    bool Silent = false;
    int DelayMs = 0;
    int Truncate = 0;
    int DropAfter = 0;
    // Late answers still to come, each used once.
    std::vector<TLateFault> Late;
    // The link is never quiet: a burst of foreign bytes every StreamMs ms (0: off).
    int StreamMs = 0;
    // Read answers carry this many data bytes fewer than asked for, as a sound frame
    // (byte count, length and CRC made to fit).
    int Short = 0;

    // The exception code configured for a request of `unit` touching `ranges`, 0 for none.
    int ExceptionFor(int unit, const std::vector<TAddressRange>& ranges) const;
};

class TSimState {
public:
    TSimState(const std::vector<int>& units, int size, bool rtu);
    ~TSimState();
    TSimState(const TSimState&) = delete;
    TSimState& operator=(const TSimState&) = delete;

    const std::vector<int>& GetUnits() const { return units_; }
    bool Serves(int unit) const { return memory_.count(unit) != 0; }

    void SetValues(const TValueBlock& block);
    std::vector<int> GetValues(TSimTable table, int unit, int address, int count) const;

    void AddLive(const TLiveRange& range);
    bool HasLive() const;
    // Advances every live holding register by one (wrapping at 65535).
    void StepLive();

    TSimFaults GetFaults() const;
    // The delay of a late answer armed for this request (used up by it), 0 for none.
    int TakeLate(int unit, const std::vector<TAddressRange>& ranges);
    // Sets one fault by its option name without the dashes ("delay", "wrong-unit", ...);
    // `arg` is its value ("on"/"off" for the switches).
    void ApplyFault(const std::string& name, const std::string& arg);
    void ClearFaults();

    // Runs `fn(mapping)` with the memory of a served unit while holding the lock.
    template <class F> void WithMemory(int unit, F&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        fn(memory_.at(unit));
    }

    void CountRequest();
    void CountConnection(bool opened);

    // Executes one line of the control channel and gives the one-line answer.
    std::string Command(const std::string& line);
    // What the control command "replay" answers (set before serving starts).
    void SetReplayProgress(std::function<std::string()> progress) {
        replayProgress_ = std::move(progress);
    }

private:
    std::string Execute(const std::vector<std::string>& words);
    void CheckUnit(int unit) const;
    void CheckRange(int address, int count) const;
    std::vector<int> UnitsOf(int unit) const;

    const std::vector<int> units_;
    const int size_;
    const bool rtu_;
    mutable std::mutex mutex_;
    std::map<int, modbus_mapping_t*> memory_;
    std::vector<TLiveRange> live_;
    TSimFaults faults_;
    std::function<std::string()> replayProgress_;
    long requests_ = 0;
    long accepted_ = 0;
    long open_ = 0;
};

} // namespace mbsim
