// The list of Modbus register tags the page asks for: one device tag per entry of the
// page's list (registerentry.h: a plain number is a holding register of the current
// station, as always; the longer form names station, table, bit, type and order),
// made by entrytags.h, all with the same event handlers and protocol driver, and the
// list's station for entries that name none. Changing one of these settings applies
// it to every tag of the list, in index order. Main thread only.
//
// Work on the whole list (building it, clearing it, a new setting or driver for every
// tag) registers and unregisters the tags in one batch with the driver, so it waits
// for the device at most once and costs time in proportion to the list.
#pragma once

#include "component.h"
#include "modbuscodes.h"
#include "plcstring.h"
#include "plctagnumber.h"
#include "tag.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TProtocolDriver;

// The most entries one register list string may have: one tag per Modbus register
// address. A longer list is refused as a whole.
inline constexpr int32_t kMaxRegisterListEntries = 65536;

class TRegisterList {
public:
    TRegisterList();
    // Destroys the tags (Clear).
    ~TRegisterList();
    TRegisterList(const TRegisterList&) = delete;
    TRegisterList& operator=(const TRegisterList&) = delete;

    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    TPLCTag* Items(int32_t Index) const { return FItems.at(size_t(Index)); }

    // Removes every entry and destroys its tag, first to last.
    void Clear();
    // Replaces (or, with Append, extends) the list with one new tag owned by Owner
    // per entry of Text ("10|ir30:f32|2/co5"), each with the list's handlers and
    // driver, and the list's station unless the entry names one. A plain number reads
    // a holding register (function 3) and writes it with the single-register write
    // function (16 unless set otherwise). A piece that is no entry (ParseRegisterEntry)
    // gets no tag; the others are still created. A list of more than
    // kMaxRegisterListEntries entries is refused before anything changes. Returns the
    // refusal's text (the list's, or the one naming the first bad piece), empty when
    // every piece got its tag.
    std::string Activate(const std::string& Text, TComponent* Owner, bool Append);
    // The first plain entry whose MemAddress is Addr, or null.
    TPLCTagNumber* Find(int32_t Addr) const;
    // The tag of the page's text of an entry: a text that reads as a number finds the
    // plain entry of that address (Find), any other the first entry of the longer form
    // written exactly so. Null when there is none.
    TPLCTag* FindText(const std::string& Text) const;

    void SetOnAsyncValueChange(const TASyncValueChangeNotify& Value);
    void SetOnValueChange(const TNotifyEvent& Value);
    void SetOnUpdate(const TNotifyEvent& Value);
    void SetOnAsyncStringChange(const TASyncStringValueChange& Value);
    // The station of every entry that names none.
    void SetPLCStation(int32_t Value);
    // The function that writes a value of one 16-bit register: 16 (the default) or 6.
    void SetSingleWriteFunction(uint32_t Value) { FSingleWriteFunction = Value; }
    void SetProtocolDriver(TProtocolDriver* Value);

private:
    class TWatcher;
    class TValueRuns;
    void Remove(TComponent* Tag);
    // Appends Tag with the list's handlers and, when TakesListStation, its station,
    // and last its driver (so it registers once, with its full address).
    void Add(TPLCTag* Tag, bool TakesListStation);
    void ApplyHandlers(TPLCTag* Tag);
    // Apply(tag) for every tag, in index order.
    template <class F> void ForEach(F&& Apply);
    // Creates and adds the tag of one piece; the text of the error that refuses the
    // piece (empty when it got its tag).
    std::string AddPiece(const std::string& Piece, TComponent* Owner, TValueRuns& Runs);

    TASyncValueChangeNotify FOnAsyncValueChange;
    TNotifyEvent FOnValueChange;
    TNotifyEvent FOnUpdate;
    TASyncStringValueChange FOnAsyncStringChange;
    int32_t FPLCStation = 247;
    uint32_t FSingleWriteFunction = mfWriteMultipleRegisters;
    TProtocolDriver* FProtocolDriver = nullptr;

    std::vector<TPLCTag*> FItems;
    // Hears when a tag is destroyed by someone else (its owner), so the list never
    // keeps a dangling entry.
    std::unique_ptr<TWatcher> FWatcher;
};
