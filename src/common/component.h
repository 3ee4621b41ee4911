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

// Components in the order they were added, without duplicates. Adding, finding and
// removing one costs the same however long the list is, so a component that owns
// or watches thousands of others (a window and its tags, a driver and the tags that
// watch it) does not walk the whole list for each change. A removed entry leaves a
// hole that is closed once holes make up half the list.
class TComponentList {
public:
    size_t Size() const { return FItems.size() - FHoles; }
    bool Empty() const { return Size() == 0; }
    bool Contains(const TComponent* C) const { return Find(C) != npos; }
    // The entry at Index (0 .. Size() - 1), in order.
    TComponent* At(size_t Index) const;
    TComponent* Back() const { return FItems.back(); }
    // Appends C unless it is in the list already.
    void Add(TComponent* C);
    // Removes C; false when it was not in the list.
    bool Remove(const TComponent* C);
    // Calls F(entry) for every entry in order; F must not change the list.
    template <class F> void ForEach(F&& Fn) const {
        for (TComponent* c : FItems)
            if (c)
                Fn(c);
    }

private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    // Short lists are searched; from this length on, positions are kept in FIndex.
    static constexpr size_t IndexFrom = 16;
    size_t Find(const TComponent* C) const;
    void Compact() const;
    void DropTrailingHoles();

    mutable std::vector<TComponent*> FItems; // null = a removed entry
    // Made once the list is long (every component has two lists, most short).
    mutable std::unique_ptr<TPointerMap<uint32_t>> FIndex;
    mutable size_t FHoles = 0;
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
    TComponent* FOwner = nullptr;
    TSparseString FName;
    TComponentState FComponentState = 0;
    TComponentList FComponents;
    TComponentList FFreeNotifies;
};
