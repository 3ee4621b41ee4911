// The list of Modbus register tags the page asks for: one numeric device tag per
// register address, all with the same station, read and write functions, event
// handlers and protocol driver. Changing one of these settings applies it to every
// tag of the list, in index order. Main thread only.
//
// Work on the whole list (building it, clearing it, a new setting or driver for every
// tag) registers and unregisters the tags in one batch with the driver, so it waits
// for the device at most once and costs time in proportion to the list.
#pragma once

#include "component.h"
#include "modbuscodes.h"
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
    TPLCTagNumber* Items(int32_t Index) const { return FItems.at(size_t(Index)); }

    // Removes every entry and destroys its tag, first to last.
    void Clear();
    // Replaces (or, with Append, extends) the list with one new TPLCTagNumber owned
    // by Owner per address of Text ("10|11|40"), each with the list's handlers,
    // station and driver, reading holding registers (function 3) and writing with
    // function 16. A piece that is not a number, or not a Modbus address (0 ...
    // 65535), gets no tag; the others are still created. A list of more than
    // kMaxRegisterListEntries entries is refused before anything changes. Returns the
    // refusal's text (the list's, or the one naming the first bad piece), empty when
    // every piece got its tag.
    std::string Activate(const std::string& Text, TComponent* Owner, bool Append);
    // The first entry whose MemAddress is Addr, or null.
    TPLCTagNumber* Find(int32_t Addr) const;

    void SetOnAsyncValueChange(const TASyncValueChangeNotify& Value);
    void SetOnValueChange(const TNotifyEvent& Value);
    void SetOnUpdate(const TNotifyEvent& Value);
    void SetPLCStation(int32_t Value);
    void SetProtocolDriver(TProtocolDriver* Value);

private:
    class TWatcher;
    void Remove(TComponent* Tag);
    // Appends Tag with the list's handlers and station, and last its driver (so it
    // registers once, with its full address).
    void Add(TPLCTagNumber* Tag);
    // Apply(tag) for every tag, in index order.
    template <class F> void ForEach(F&& Apply);
    // Creates and adds the tag of one piece; the text of the error that refuses the
    // piece (empty when it got its tag).
    std::string AddPiece(const std::string& Piece, TComponent* Owner);

    TASyncValueChangeNotify FOnAsyncValueChange;
    TNotifyEvent FOnValueChange;
    TNotifyEvent FOnUpdate;
    int32_t FPLCStation = 247;
    TProtocolDriver* FProtocolDriver = nullptr;

    std::vector<TPLCTagNumber*> FItems;
    // Hears when a tag is destroyed by someone else (its owner), so the list never
    // keeps a dangling entry.
    std::unique_ptr<TWatcher> FWatcher;
};
