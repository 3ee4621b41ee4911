// The list of Modbus register tags the page asks for: one numeric device tag per
// register address, all with the same station, read and write functions, event
// handlers and protocol driver. Changing one of these settings applies it to every
// tag of the list, in index order.
#pragma once

#include "component.h"
#include "plctagnumber.h"
#include "tag.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TProtocolDriver;

class TMBRegList {
public:
    TMBRegList();
    virtual ~TMBRegList();
    TMBRegList(const TMBRegList&) = delete;
    TMBRegList& operator=(const TMBRegList&) = delete;

    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    TPLCTag* Items(int32_t Index) const { return FItems.at(size_t(Index)); }

    // Appends Tag; a TPLCTagNumber then gets the list's handlers, station and
    // functions, and last its driver (so it registers once, with its full address).
    void Add(TPLCTag* Tag);
    // Removes entry Index and destroys its tag.
    void Delete(int32_t Index);
    // Removes every entry; with FreeOnDelete the tags are destroyed, first to last.
    void Clear();
    // Replaces (or, with Append, extends) the list with one new TPLCTagNumber owned
    // by Owner per address of Cfg ("10|11|40"). A piece that is not a number gets no
    // tag; the others are still created, then Exception names the first bad piece.
    void StartReadMBRegs(const std::string& Cfg, TComponent* Owner, bool Append);
    // The first entry whose MemAddress is Addr, or null.
    TPLCTagNumber* LocateMBRegByAddr(int32_t Addr) const;

    TASyncValueChangeNotify GetOnAsyncValueChange() const { return FOnAsyncValueChange; }
    void SetOnAsyncValueChange(const TASyncValueChangeNotify& Value);
    TNotifyEvent GetOnValueChange() const { return FOnValueChange; }
    void SetOnValueChange(const TNotifyEvent& Value);
    TNotifyEvent GetOnUpdate() const { return FOnUpdate; }
    void SetOnUpdate(const TNotifyEvent& Value);
    int32_t GetPLCStation() const { return FPLCStation; }
    void SetPLCStation(int32_t Value);
    int32_t GetMemReadFunction() const { return FMemReadFunction; }
    void SetMemReadFunction(int32_t Value);
    int32_t GetMemWriteFunction() const { return FMemWriteFunction; }
    void SetMemWriteFunction(int32_t Value);
    TProtocolDriver* GetProtocolDriver() const { return FProtocolDriver; }
    void SetProtocolDriver(TProtocolDriver* Value);

    // true: clearing the list destroys its tags.
    bool FreeOnDelete = false;

private:
    class TWatcher;
    void Remove(TComponent* Tag);
    void ApplySettings(TPLCTagNumber* Tag);
    template <class F> void ForEachNumber(F&& Apply);

    TASyncValueChangeNotify FOnAsyncValueChange;
    TNotifyEvent FOnValueChange;
    TNotifyEvent FOnUpdate;
    int32_t FPLCStation = 247;
    int32_t FMemReadFunction = 3;
    int32_t FMemWriteFunction = 16;
    TProtocolDriver* FProtocolDriver = nullptr;

    std::vector<TPLCTag*> FItems;
    // Hears when a tag is destroyed by someone else (its owner), so the list never
    // keeps a dangling entry.
    std::unique_ptr<TWatcher> FWatcher;
};
