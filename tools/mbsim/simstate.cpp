/*
 * Parses the values and commands of the simulator's options and control channel, and keeps the
 * state every link shares: one libmodbus memory map per served unit, the fault settings, the live
 * ranges and the request and connection counters. TSimState guards all of it with one mutex. Links
 * take a copy of the faults through GetFaults and consume one-shot late faults through TakeLate,
 * while Command splits a control line into words, runs it through Execute and turns any TSimError
 * into an "ERR" reply. A typed register value goes from text to big-endian bytes, then to 16-bit
 * registers, then into the requested word order. Addresses are checked against the single table
 * size the constructor gives every table of every unit.
 */
#include "simstate.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <type_traits>

namespace mbsim {

namespace {

// std::getline drops an empty last field, so a trailing separator adds one here. "5:" therefore
// splits into {"5", ""} and the empty part is rejected later instead of being ignored; empty text
// gives no parts at all.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

// Splits on any run of whitespace. A blank line gives no words, which Command reports as an empty
// command.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

int ParseUnit(const std::string& text) {
    return int(ParseNumber(text, 0, 255, "unit"));
}
int ParseAddress(const std::string& text) {
    return int(ParseNumber(text, 0, 65535, "address"));
}

// Only the exact texts on, 1, off and 0 are accepted; any other case or spelling throws.
bool ParseSwitch(const std::string& text) {
    if (text == "on" || text == "1") {
        return true;
    }
    if (text == "off" || text == "0") {
        return false;
    }
    throw TSimError("expected on or off, got '" + text + "'");
}

// Calls `fn` with a reference to one coil, input or register of a unit's memory.
template <class F> void VisitCell(modbus_mapping_t* memory, TSimTable table, int address, F&& fn) {
    // `fn` receives a uint8_t cell for the bit tables and a uint16_t cell for the register tables.
    // The address is not checked here, so callers run CheckRange first.
    switch (table) {
    case stCoil:
        fn(memory->tab_bits[address]);
        break;
    case stDiscreteInput:
        fn(memory->tab_input_bits[address]);
        break;
    case stHoldingRegister:
        fn(memory->tab_registers[address]);
        break;
    case stInputRegister:
        fn(memory->tab_input_registers[address]);
        break;
    }
}

const char* const CommandHelp =
    "commands: set TABLE UNIT ADDR VALUE...; get TABLE UNIT ADDR [COUNT]; "
    "fault exception [UNIT:]ADDR:CODE | wrong-unit on|off | bad-crc on|off | silent on|off | "
    "delay MS | truncate N | drop-after N | late [UNIT:]ADDR:MS | short N | stream MS; clear; "
    "live [UNIT:]ADDR[:COUNT]; stats; replay; help "
    "(TABLE: hr ir coil di)";

} // namespace

TSimTable ParseTable(const std::string& text) {
    if (text == "hr") {
        return stHoldingRegister;
    }
    if (text == "ir") {
        return stInputRegister;
    }
    if (text == "coil") {
        return stCoil;
    }
    if (text == "di") {
        return stDiscreteInput;
    }
    throw TSimError("unknown table '" + text + "' (hr, ir, coil, di)");
}

// An optional '-' comes first, then an optional 0x prefix, but only when digits follow it. "-0x10"
// gives -16. "0x" alone stays base 10 and fails at the 'x'. The range check runs after the sign is
// applied.
long ParseNumber(const std::string& text, long min, long max, const char* what) {
    long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    int base = 10;
    bool negative = false;
    if (first != last && *first == '-') {
        negative = true;
        ++first;
    }
    if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
        base = 16;
        first += 2;
    }
    auto [end, error] = std::from_chars(first, last, value, base);
    // This catches empty text, a lone "-", overflow of long and any trailing characters, such as
    // "12a".
    if (first == last || error != std::errc() || end != last) {
        throw TSimError(std::string("bad ") + what + " '" + text + "'");
    }
    if (negative) {
        value = -value;
    }
    if (value < min || value > max) {
        throw TSimError(std::string(what) + " " + text + " out of range " + std::to_string(min) +
                        ".." + std::to_string(max));
    }
    return value;
}

namespace {

// The register orders of a typed value: the value's bytes big-endian ("abcd"), the
// registers reversed ("cdab"), the bytes of each register swapped ("badc"), or both.
void ApplyOrder(std::vector<int>& registers, const std::string& order) {
    // Example for u32 0x11223344, whose registers are {0x1122, 0x3344}. cdab gives {0x3344,
    // 0x1122}, badc gives {0x2211, 0x4433} and dcba gives {0x4433, 0x2211}.
    const bool reverse = order == "cdab" || order == "dcba";
    const bool swapBytes = order == "badc" || order == "dcba";
    if (!reverse && !swapBytes && order != "abcd") {
        throw TSimError("unknown order '" + order + "' (abcd, cdab, badc, dcba)");
    }
    if (reverse) {
        std::reverse(registers.begin(), registers.end());
    }
    if (swapBytes) {
        for (int& r : registers) {
            r = ((r & 0xFF) << 8) | ((r >> 8) & 0xFF);
        }
    }
}

// Big-endian bytes into registers, two bytes each (a last odd byte fills the high half).
std::vector<int> BytesToRegisters(const std::vector<uint8_t>& bytes) {
    // The register count rounds up. The bytes {1, 2, 3} give {0x0102, 0x0300}.
    std::vector<int> registers((bytes.size() + 1) / 2, 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        registers[i / 2] |= int(bytes[i]) << (i % 2 == 0 ? 8 : 0);
    }
    return registers;
}

// The value's object representation is copied into a 64-bit integer, so float and double types
// work as well as integers. Bytes are then written from the most significant end. T must be at
// most 8 bytes.
template <class T> std::vector<uint8_t> BigEndian(T value) {
    std::vector<uint8_t> bytes(sizeof(T));
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[sizeof(T) - 1 - i] = uint8_t(bits >> (8 * i));
    }
    return bytes;
}

// Parses base 10 only, with no hex prefix, unlike ParseNumber. The whole text must be consumed,
// and a value that overflows T is reported as a bad value, not as out of range.
template <class T> T ParseInteger(const std::string& text, const std::string& type) {
    T value{};
    const char* first = text.data();
    const char* last = first + text.size();
    auto [end, error] = std::from_chars(first, last, value);
    if (first == last || error != std::errc() || end != last) {
        throw TSimError("bad " + type + " value '" + text + "'");
    }
    return value;
}

// strtod may stop early, so the end pointer must reach the end of the text for the value to be
// accepted. The double is then narrowed to T.
template <class T> T ParseFloat(const std::string& text, const std::string& type) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) {
        throw TSimError("bad " + type + " value '" + text + "'");
    }
    return static_cast<T>(value);
}

template <class T>
std::vector<uint8_t> RangedBytes(const std::string& text, const std::string& type) {
    using TWide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    // The text is parsed into a 64-bit type of the same signedness so that a value parsed but too
    // big for T, such as u16 70000, gets an out-of-range message. For an unsigned type, "-1"
    // already fails the parse as a bad value.
    const TWide wide = ParseInteger<TWide>(text, type);
    if (wide < TWide(std::numeric_limits<T>::min()) ||
        wide > TWide(std::numeric_limits<T>::max())) {
        throw TSimError(type + " value " + text + " out of range");
    }
    return BigEndian(T(wide));
}

// The big-endian bytes of a typed value: u16 i16 u32 i32 u64 i64 f32 f64 or strN (the
// text's bytes, padded with NUL bytes to N).
std::vector<uint8_t> TypedBytes(const std::string& type, const std::string& text) {
    if (type == "u16")
        return RangedBytes<uint16_t>(text, type);
    if (type == "i16")
        return RangedBytes<int16_t>(text, type);
    if (type == "u32")
        return RangedBytes<uint32_t>(text, type);
    if (type == "i32")
        return RangedBytes<int32_t>(text, type);
    if (type == "u64")
        return BigEndian(ParseInteger<uint64_t>(text, type));
    if (type == "i64")
        return BigEndian(ParseInteger<int64_t>(text, type));
    if (type == "f32")
        return BigEndian(ParseFloat<float>(text, type));
    if (type == "f64")
        return BigEndian(ParseFloat<double>(text, type));
    // This is a prefix test for "str". For example, str5 with "ab" gives the bytes 61 62 00 00 00,
    // which become the registers {0x6162, 0x0000, 0x0000}.
    if (type.rfind("str", 0) == 0) {
        const long size = ParseNumber(type.substr(3), 1, 250, "string size");
        if (text.size() > size_t(size)) {
            throw TSimError("string '" + text + "' longer than " + std::to_string(size) + " bytes");
        }
        std::vector<uint8_t> bytes(text.begin(), text.end());
        bytes.resize(size_t(size), 0);
        return bytes;
    }
    throw TSimError("unknown type '" + type + "' (u16 i16 u32 i32 u64 i64 f32 f64 strN)");
}

// One value of a register table: a plain number (one register), or TYPE:VALUE[:ORDER].
std::vector<int> ParseRegisterValues(const std::string& text) {
    // A plain number may be given as signed or unsigned 16-bit; masking maps -1 to 65535.
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        return {int(ParseNumber(text, -32768, 65535, "register value") & 0xFFFF)};
    }
    const std::string type = text.substr(0, colon);
    std::string value = text.substr(colon + 1);
    std::string order = "abcd";
    // The text after the last colon is always taken as the order. A string value that holds a
    // colon therefore needs an explicit order: "str8:a:b" fails on the unknown order "b", while
    // "str8:a:b:abcd" stores "a:b".
    if (const auto last = value.rfind(':'); last != std::string::npos) {
        order = value.substr(last + 1);
        value.resize(last);
    }
    std::vector<int> registers = BytesToRegisters(TypedBytes(type, value));
    ApplyOrder(registers, order);
    return registers;
}

// Appends one value as the options and the control channel give it: a bit (0 or 1) of
// a bit table, one or more registers of a register table.
void AppendValue(TSimTable table, const std::string& text, std::vector<int>& values) {
    // The bit tables take only 0 or 1; typed values are accepted in the register tables only.
    if (table == stCoil || table == stDiscreteInput) {
        values.push_back(int(ParseNumber(text, 0, 1, "bit value")));
        return;
    }
    const std::vector<int> registers = ParseRegisterValues(text);
    values.insert(values.end(), registers.begin(), registers.end());
}

} // namespace

// `unit` is used when the text has no UNIT: part. For a holding register, "3:100=1,u32:70000"
// gives unit 3, address 100 and the values {1, 0x0001, 0x1170}. Addresses and units are checked
// later, by SetValues.
TValueBlock ParseValueBlock(TSimTable table, const std::string& text, int unit) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        throw TSimError("expected [UNIT:]ADDR=VALUE[,VALUE...], got '" + text + "'");
    }
    TValueBlock block;
    block.Table = table;
    block.Unit = unit;
    const auto where = Split(text.substr(0, equals), ':');
    if (where.size() == 2) {
        block.Unit = ParseUnit(where[0]);
        block.Address = ParseAddress(where[1]);
    } else if (where.size() == 1) {
        block.Address = ParseAddress(where[0]);
    } else {
        throw TSimError("expected [UNIT:]ADDR=VALUE[,VALUE...], got '" + text + "'");
    }
    // "100=" splits into no values and is rejected below; "100=1," leaves an empty last value,
    // which fails to parse.
    for (const auto& value : Split(text.substr(equals + 1), ',')) {
        AppendValue(table, value, block.Values);
    }
    if (block.Values.empty()) {
        throw TSimError("no values in '" + text + "'");
    }
    return block;
}

// Two parts mean ADDR:COUNT, not UNIT:ADDR: "2:7" is address 2 with count 7 for the default unit.
// With one part, the count keeps the value TLiveRange starts with.
TLiveRange ParseLiveRange(const std::string& text, int unit) {
    const auto parts = Split(text, ':');
    TLiveRange range;
    range.Unit = unit;
    if (parts.size() == 3) {
        range.Unit = ParseUnit(parts[0]);
    } else if (parts.empty() || parts.size() > 3) {
        throw TSimError("expected ADDR, ADDR:COUNT or UNIT:ADDR:COUNT, got '" + text + "'");
    }
    const size_t first = parts.size() == 3 ? 1 : 0;
    range.Address = ParseAddress(parts[first]);
    if (parts.size() > first + 1) {
        range.Count = int(ParseNumber(parts[first + 1], 1, 65536, "count"));
    }
    return range;
}

namespace {

// [UNIT:]ADDR:VALUE with VALUE in [min, max]; `form` names VALUE in the expected form,
// `what` in a range error.
struct TAddressFault {
    // The unit starts as AllUnits, so a fault given without a UNIT: part matches a request for any
    // unit.
    int Unit = AllUnits;
    int Address = 0;
    int Value = 0;
};
// The value is always the last part and the address the part before it, whether there are two
// parts or three.
TAddressFault ParseAddressFault(const std::string& text, long min, long max, const char* form,
                                const char* what) {
    const auto parts = Split(text, ':');
    if (parts.size() != 2 && parts.size() != 3) {
        throw TSimError(std::string("expected ADDR:") + form + " or UNIT:ADDR:" + form + ", got '" +
                        text + "'");
    }
    TAddressFault fault;
    if (parts.size() == 3) {
        fault.Unit = ParseUnit(parts[0]);
    }
    fault.Address = ParseAddress(parts[parts.size() - 2]);
    fault.Value = int(ParseNumber(parts.back(), min, max, what));
    return fault;
}

} // namespace

TExceptionFault ParseExceptionFault(const std::string& text) {
    // libmodbus answers the exception codes it knows, 1 to 11.
    const TAddressFault f =
        ParseAddressFault(text, 1, MODBUS_EXCEPTION_MAX - 1, "CODE", "exception code");
    return {f.Unit, f.Address, f.Value};
}

TLateFault ParseLateFault(const std::string& text) {
    const TAddressFault f = ParseAddressFault(text, 1, 600000, "MS", "delay");
    return {f.Unit, f.Address, f.Value};
}

namespace {

// Whether a fault for `unit` and `address` applies to a request of `unit` touching `ranges`.
bool Touches(int faultUnit, int address, int unit, const std::vector<TAddressRange>& ranges) {
    // Ranges are half-open: address 10 with count 5 covers 10 to 14, so a fault at address 15 does
    // not match. Requests with unknown function codes bring no ranges and never match.
    if (faultUnit != AllUnits && faultUnit != unit) {
        return false;
    }
    for (const auto& range : ranges) {
        if (address >= range.Address && address < range.Address + range.Count) {
            return true;
        }
    }
    return false;
}

} // namespace

// Faults are checked in the order they were added, and the first match decides the code. This runs
// on the copy from GetFaults, so it takes no lock.
int TSimFaults::ExceptionFor(int unit, const std::vector<TAddressRange>& ranges) const {
    for (const auto& fault : Exceptions) {
        if (Touches(fault.Unit, fault.Address, unit, ranges)) {
            return fault.Code;
        }
    }
    return 0;
}

// A late fault fires once: the first request that matches it removes it. The entry is erased only
// just before the return, so the invalidated iterator is never used again. This works on the
// shared faults under the lock, not on a link's copy.
int TSimState::TakeLate(int unit, const std::vector<TAddressRange>& ranges) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& late = faults_.Late;
    for (auto it = late.begin(); it != late.end(); ++it) {
        if (Touches(it->Unit, it->Address, unit, ranges)) {
            const int delay = it->DelayMs;
            late.erase(it);
            return delay;
        }
    }
    return 0;
}

// Each unit gets all four tables with `size` entries each.
TSimState::TSimState(const std::vector<int>& units, int size, bool rtu)
    : units_(units), size_(size), rtu_(rtu) {
    for (int unit : units_) {
        modbus_mapping_t* mapping = modbus_mapping_new(size, size, size, size);
        if (mapping == nullptr) {
            throw TSimError("out of memory for unit " + std::to_string(unit));
        }
        memory_[unit] = mapping;
    }
}

TSimState::~TSimState() {
    for (auto& [unit, mapping] : memory_) {
        modbus_mapping_free(mapping);
    }
}

// AllUnits passes this check, because it stands for every served unit.
void TSimState::CheckUnit(int unit) const {
    if (unit != AllUnits && !Serves(unit)) {
        throw TSimError("unit " + std::to_string(unit) + " is not served");
    }
}

// The last address, address + count - 1, must be below size_. With a size of 100, address 98 with
// count 3 reaches 100 and is rejected.
void TSimState::CheckRange(int address, int count) const {
    if (address < 0 || count < 1 || address + count > size_) {
        throw TSimError("addresses " + std::to_string(address) + ".." +
                        std::to_string(address + count - 1) + " outside 0.." +
                        std::to_string(size_ - 1));
    }
}

std::vector<int> TSimState::UnitsOf(int unit) const {
    return unit == AllUnits ? units_ : std::vector<int>{unit};
}

// Values are checked before the lock is taken. Each value is converted to the cell's type, and a
// block for AllUnits writes the same values into every unit.
void TSimState::SetValues(const TValueBlock& block) {
    CheckUnit(block.Unit);
    CheckRange(block.Address, int(block.Values.size()));
    std::lock_guard<std::mutex> lock(mutex_);
    for (int unit : UnitsOf(block.Unit)) {
        for (size_t i = 0; i < block.Values.size(); ++i) {
            VisitCell(memory_.at(unit), block.Table, block.Address + int(i), [&](auto& cell) {
                cell = std::remove_reference_t<decltype(cell)>(block.Values[i]);
            });
        }
    }
}

// Reading needs one real unit, because AllUnits could name several memories with different values.
std::vector<int> TSimState::GetValues(TSimTable table, int unit, int address, int count) const {
    if (unit == AllUnits) {
        throw TSimError("a unit is needed");
    }
    CheckUnit(unit);
    CheckRange(address, count);
    std::vector<int> values;
    std::lock_guard<std::mutex> lock(mutex_);
    for (int a = address; a < address + count; ++a) {
        VisitCell(memory_.at(unit), table, a, [&](auto& cell) { values.push_back(cell); });
    }
    return values;
}

void TSimState::AddLive(const TLiveRange& range) {
    CheckUnit(range.Unit);
    CheckRange(range.Address, range.Count);
    std::lock_guard<std::mutex> lock(mutex_);
    live_.push_back(range);
}

bool TSimState::HasLive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !live_.empty();
}

// Only holding registers step. Each register in every live range goes up by one, and 65535 wraps
// to 0; a range for AllUnits steps every unit.
void TSimState::StepLive() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& range : live_) {
        for (int unit : UnitsOf(range.Unit)) {
            uint16_t* registers = memory_.at(unit)->tab_registers;
            for (int a = range.Address; a < range.Address + range.Count; ++a) {
                registers[a] = uint16_t(registers[a] + 1);
            }
        }
    }
}

// A copy is returned so that a link can act on it, including the waiting and sending, without
// holding the lock.
TSimFaults TSimState::GetFaults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

// Each argument is parsed before any field is assigned, so a bad argument leaves the faults as
// they were. Exception and late faults add up, while the other faults replace their previous
// setting.
void TSimState::ApplyFault(const std::string& name, const std::string& arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == "exception") {
        const TExceptionFault fault = ParseExceptionFault(arg);
        CheckUnit(fault.Unit);
        faults_.Exceptions.push_back(fault);
    } else if (name == "wrong-unit") {
        faults_.WrongUnit = ParseSwitch(arg);
    } else if (name == "bad-crc") {
        if (!rtu_) {
            throw TSimError("bad-crc applies to RTU only");
        }
        faults_.BadCrc = ParseSwitch(arg);
    } else if (name == "silent") {
        faults_.Silent = ParseSwitch(arg);
    } else if (name == "late") {
        const TLateFault fault = ParseLateFault(arg);
        CheckUnit(fault.Unit);
        faults_.Late.push_back(fault);
    } else if (name == "short") {
        faults_.Short = int(ParseNumber(arg, 0, 250, "short"));
    } else if (name == "stream") {
        faults_.StreamMs = int(ParseNumber(arg, 0, 1000, "stream period"));
    } else if (name == "delay") {
        faults_.DelayMs = int(ParseNumber(arg, 0, 600000, "delay"));
    } else if (name == "truncate") {
        faults_.Truncate = int(ParseNumber(arg, 0, 1000, "truncate"));
    } else if (name == "drop-after") {
        if (rtu_) {
            throw TSimError("drop-after applies to TCP only");
        }
        faults_.DropAfter = int(ParseNumber(arg, 0, 1000000000, "drop-after"));
    } else {
        throw TSimError("unknown fault '" + name + "'");
    }
}

// This resets every fault, including the accumulated exception and late lists. Memory and live
// ranges are left as they are.
void TSimState::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = TSimFaults();
}

void TSimState::CountRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
}

// accepted_ counts every connection ever opened, while open_ follows the ones open now.
void TSimState::CountConnection(bool opened) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (opened) {
        ++accepted_;
        ++open_;
    } else {
        --open_;
    }
}

std::string TSimState::Command(const std::string& line) {
    try {
        const auto words = Words(line);
        if (words.empty()) {
            throw TSimError("empty command");
        }
        return Execute(words);
    } catch (const TSimError& error) {
        return std::string("ERR ") + error.what();
    }
}

// Each verb is matched together with its word count. A wrong count falls through to the
// unknown-command error, which carries the help text. For example, "set hr 1 10 5 u32:70000"
// writes registers 10 to 12 of unit 1.
std::string TSimState::Execute(const std::vector<std::string>& words) {
    const std::string& verb = words[0];
    const size_t n = words.size();
    if (verb == "set" && n >= 5) {
        TValueBlock block;
        block.Table = ParseTable(words[1]);
        block.Unit = ParseUnit(words[2]);
        block.Address = ParseAddress(words[3]);
        for (size_t i = 4; i < n; ++i) {
            AppendValue(block.Table, words[i], block.Values);
        }
        SetValues(block);
        return "OK";
    }
    if (verb == "get" && (n == 4 || n == 5)) {
        // Without a count, one value is read. The values come back joined by single spaces.
        const int count = n == 5 ? int(ParseNumber(words[4], 1, 65536, "count")) : 1;
        const auto values =
            GetValues(ParseTable(words[1]), ParseUnit(words[2]), ParseAddress(words[3]), count);
        std::string answer;
        for (int value : values) {
            if (!answer.empty())
                answer += ' ';
            answer += std::to_string(value);
        }
        return answer;
    }
    if (verb == "fault" && (n == 2 || n == 3)) {
        const bool isSwitch =
            words[1] == "wrong-unit" || words[1] == "bad-crc" || words[1] == "silent";
        // The switch faults given without a value mean on, so "fault silent" turns silence on;
        // "fault delay" without a value is an error.
        if (n == 2 && !isSwitch) {
            throw TSimError("fault " + words[1] + " needs a value");
        }
        ApplyFault(words[1], n == 3 ? words[2] : "on");
        return "OK";
    }
    if (verb == "clear" && n == 1) {
        ClearFaults();
        return "OK";
    }
    if (verb == "live" && n == 2) {
        AddLive(ParseLiveRange(words[1]));
        return "OK";
    }
    if (verb == "stats" && n == 1) {
        // The counters are read under the lock so the three numbers match one moment.
        std::lock_guard<std::mutex> lock(mutex_);
        return "requests " + std::to_string(requests_) + " accepted " + std::to_string(accepted_) +
               " open " + std::to_string(open_);
    }
    if (verb == "replay" && n == 1) {
        // replayProgress_ is only set while a capture is being replayed; until then this command
        // fails.
        if (!replayProgress_) {
            throw TSimError("no capture is being replayed");
        }
        return replayProgress_();
    }
    if (verb == "help" && n == 1) {
        return CommandHelp;
    }
    throw TSimError("unknown command or wrong arguments: '" + verb + "'; " + CommandHelp);
}

} // namespace mbsim
