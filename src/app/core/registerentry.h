// One entry of the page's register list, as text and as what it names: the station,
// the Modbus table, the address, a bit of a register, the value's type and the order
// of its bytes in the registers. A plain number ("10", "0x0A") is a holding register
// of the current station read as an unsigned 16-bit number, exactly as it always was;
// the longer form ("2/ir30:f32:cdab", "co5", "hr40.3", "hr200:str16") names the rest.
//
// Pure functions on values: any thread.
#pragma once

#include "recode.h"

#include <cstdint>
#include <string>

// The Modbus table an entry lives in.
enum class TEntryTable : uint8_t { Holding, Input, Coil, Discrete };

// The value an entry's registers hold (coils, discrete inputs and bits: U16, shown
// as 0 or 1).
enum class TEntryType : uint8_t { U16, I16, U32, I32, U64, I64, F32, F64, Str };

// The bytes of a value in register order, the most significant byte called "a":
// Abcd is big-endian (the most significant register first, the Modbus custom), Cdab
// has the registers reversed, Badc the two bytes of each register swapped, Dcba both.
enum class TEntryOrder : uint8_t { Abcd, Cdab, Badc, Dcba };

// The station of an entry that names none: the list's (MODBUS_ID).
inline constexpr int32_t kCurrentStation = -1;
// The longest string an entry may hold, in bytes.
inline constexpr uint32_t kMaxEntryStringBytes = 250;

struct TRegisterEntry {
    // The page's own text of an entry in the longer form; empty for a plain number.
    std::string Text;
    int32_t Station = kCurrentStation;
    TEntryTable Table = TEntryTable::Holding;
    uint32_t Address = 0;
    int32_t Bit = -1; // -1: the whole register
    TEntryType Type = TEntryType::U16;
    uint32_t StringBytes = 0; // Str: N
    TStringEncodings Encoding = CP8859_1;
    TEntryOrder Order = TEntryOrder::Abcd;

    bool Plain() const { return Text.empty(); }
    // Coil or discrete input: one bit of its own table.
    bool BitTable() const { return Table == TEntryTable::Coil || Table == TEntryTable::Discrete; }
    // The page may write it: holding registers (not one bit of them) and coils.
    bool Writable() const {
        return (Table == TEntryTable::Holding && Bit < 0) || Table == TEntryTable::Coil;
    }
    // Registers (or bits) the value takes from Address on.
    uint32_t Width() const;
    // The name callbacks give it: the decimal address of a plain number, else Text.
    std::string PageName() const;
};

// Registers of a value of Type (Str: of StringBytes bytes).
uint32_t TypeRegisters(TEntryType Type, uint32_t StringBytes);

// What parsing one entry gave: the entry, or the refusal naming the piece and why.
struct TEntryParse {
    bool Ok = false;
    TRegisterEntry Entry;
    std::string Error;
};

// Parses one piece of a register list. A piece that reads as a number (leading
// blanks, sign, "$"/"0x"/"&"/"%" prefixes) is a plain entry of that address; any other
// follows the grammar [station "/"] [table] address ["." bit] [":" type] [":" order],
// table, type and order case-insensitive, a string type "str<N>" optionally followed
// by "@" and a code page ("str16@utf8"; ISO 8859-1 by default).
TEntryParse ParseRegisterEntry(const std::string& Piece);

// A piece quoted for an error text: cut short when long, ended at a NUL character.
std::string QuotedPiece(const std::string& Piece);
