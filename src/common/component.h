// Component base: an owner destroys what it owns; a component knows when it is
// being restored (loading, reading) or destroyed, runs Loaded after restoring, and
// is told when a component it asked to watch is destroyed. Components are used on
// one thread (the main thread); nothing here takes a lock.
#pragma once

#include "pointermap.h"
#include "sparsestring.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TObject {
public:
    TObject() = default;
    virtual ~TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
};

enum TComponentStateFlag : uint32_t {
    csLoading = 1u << 0,
    csReading = 1u << 1,
    csDestroying = 1u << 2,
    csDesigning = 1u << 3,
};
using TComponentState = uint32_t;

enum TOperation : int32_t { opInsert = 0, opRemove = 1 };

class TComponent;

// The components a component owns, in the order they were added. Each owned
// component keeps its own position in the list, so adding and removing one costs the
// same however long the list is and looks nothing up (a window owns its page's
// thousands of register tags). A removed entry leaves a hole that is closed once
// holes make up half the list.
class TOwnedList {
public:
    size_t Size() const { return FItems.size() - FHoles; }
    bool Empty() const { return Size() == 0; }
    // The entry at Index (0 .. Size() - 1), in order.
    TComponent* At(size_t Index) const;
    // The last entry (the list is not empty).
    TComponent* Back() const { return FItems.back(); }
    // Appends C unless it is in the list already.
    void Add(TComponent* C);
    // Removes C; nothing when it is not in the list.
    void Remove(TComponent* C);
    // Calls F(entry) for every entry in order; F must not change the list.
    template <class F> void ForEach(F&& Fn) const {
        for (TComponent* c : FItems)
            if (c)
                Fn(c);
    }

private:
    // C stands in this list, where it says it does.
    bool Holds(const TComponent* C) const;
    void Compact() const;

    mutable std::vector<TComponent*> FItems; // null = a removed entry, never the last
    mutable size_t FHoles = 0;
};

// One component's half of its watch pairs (FreeNotification): the components it is
// paired with, in the order paired, without duplicates. Each entry also holds where
// the entry naming this component stands in the other's list, so a pair is found by
// searching the shorter of its two lists and the other half is reached at once: a
// driver watched by every one of 200,000 register tags never searches its own list,
// each tag's short list leads to its entry. A list is indexed by address only once it
// must be searched while long (both lists of a pair long). A removed entry leaves a
// hole that is closed once holes make up half the list.
class TWatchList {
public:
    size_t Size() const { return FItems.size() - FHoles; }
    bool Empty() const { return Size() == 0; }
    // The component paired last (the list is not empty).
    TComponent* Back() const { return FItems.back().Other; }

    // Pairs A and B unless they are paired already.
    static void Link(TComponent* A, TComponent* B);
    // Unpairs A and B; false when they were not paired.
    static bool Unlink(TComponent* A, TComponent* B);

private:
    struct TEntry {
        TComponent* Other; // null = a removed entry, never the last
        uint32_t Back;     // where the entry naming this list's component stands in Other's
    };
    static constexpr size_t npos = static_cast<size_t>(-1);
    // Short lists are searched one by one; a longer one searched gets an index.
    static constexpr size_t IndexFrom = 16;

    // Where Other stands in this list (npos: nowhere); Me owns this list.
    size_t PositionOf(const TComponent* Me, TComponent* Other);
    // Where C stands, searching this list itself.
    size_t Search(const TComponent* C);
    void Append(TComponent* Other, size_t Back);
    void Drop(size_t Pos);
    void Compact();

    std::vector<TEntry> FItems;
    // Positions by address, once this list had to be searched while long.
    std::unique_ptr<TPointerMap<uint32_t>> FIndex;
    size_t FHoles = 0;
};

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    TComponent* GetOwner() const { return FOwner; }
    const std::string& GetName() const { return FName.Get(); }
    void SetName(const std::string& Value) { FName = Value; }
    TComponentState GetComponentState() const { return FComponentState; }
    bool IsLoading() const { return (FComponentState & csLoading) != 0; }
    bool IsReading() const { return (FComponentState & csReading) != 0; }
    bool IsDestroying() const { return (FComponentState & csDestroying) != 0; }
    int ComponentCount() const { return static_cast<int>(FComponents.Size()); }
    TComponent* GetComponent(int Index) const { return FComponents.At(size_t(Index)); }

    // Restoring from a stored description: BeginLoading sets loading and reading;
    // EndLoading clears reading, then Loaded clears loading (and runs the hook).
    void BeginLoading();
    void EndLoading();

    // Ask to be told (Notification with opRemove) when AComponent is destroyed.
    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

    // Enters the destroying state (a destructor's first step; done by the base too).
    void Destroying();

    // Frees Component if it is not null (owned components remove themselves).
    static void Free(TComponent* Component) { delete Component; }

protected:
    virtual void Loaded();
    virtual void Notification(TComponent* AComponent, TOperation Operation);
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);

private:
    friend class TOwnedList;
    friend class TWatchList;

    TComponent* FOwner = nullptr;
    TSparseString FName;
    TComponentState FComponentState = 0;
    // Where this component stands in its owner's list.
    uint32_t FOwnerPos = 0;
    TOwnedList FComponents;
    TWatchList FFreeNotifies;
};
