/*
 * Holds the bookkeeping behind component ownership and watch pairs, and runs a component's life
 * through it. TOwnedList writes each child's index into the child's FOwnerPos. TWatchList gives
 * both partners an entry holding the position of the other's matching entry, so removals search
 * little or nothing. Both lists null removed slots, pop trailing nulls and compact once holes pass
 * half, rewriting the stored positions as they go. The destructor marks itself destroying, unpairs
 * and notifies each partner, deletes owned children newest first, then leaves its owner.
 */
#include "component.h"

#include <stdexcept>

// ---- TOwnedList -----------------------------------------------------------------------

TComponent* TOwnedList::At(size_t Index) const {
    if (Index >= Size())
        throw std::out_of_range("TOwnedList::At");
    // Holes would shift every later entry, so positions are made dense before indexing; Compact
    // can be const because both fields are mutable.
    if (FHoles != 0)
        Compact();
    return FItems[Index];
}

bool TOwnedList::Holds(const TComponent* C) const {
    // FOwnerPos alone proves nothing: a component outside this list may carry a position from
    // another owner's list, so the slot must also hold C.
    return C->FOwnerPos < FItems.size() && FItems[C->FOwnerPos] == C;
}

void TOwnedList::Add(TComponent* C) {
    if (Holds(C))
        return;
    C->FOwnerPos = static_cast<uint32_t>(FItems.size());
    FItems.push_back(C);
}

void TOwnedList::Remove(TComponent* C) {
    if (!Holds(C))
        return;
    // Trailing nulls are popped at once so Back always names a live entry; each popped null had
    // been counted as a hole. Example: 10 slots with 6 holes gives 12 > 10, so the list compacts
    // to 4.
    FItems[C->FOwnerPos] = nullptr;
    ++FHoles;
    while (!FItems.empty() && FItems.back() == nullptr) {
        FItems.pop_back();
        --FHoles;
    }
    if (FHoles * 2 > FItems.size())
        Compact();
}

void TOwnedList::Compact() const {
    size_t to = 0;
    for (TComponent* c : FItems)
        if (c) {
            // Each survivor's FOwnerPos is rewritten, or Holds and Remove would look at stale
            // slots; [A, null, B] becomes [A, B] with B at 1.
            c->FOwnerPos = static_cast<uint32_t>(to);
            FItems[to++] = c;
        }
    FItems.resize(to);
    FHoles = 0;
}

// ---- TWatchList -----------------------------------------------------------------------

size_t TWatchList::Search(const TComponent* C) {
    // Lists of up to IndexFrom entries are scanned directly; the index is built only on the first
    // search of a longer list, then kept current by Append, Drop and Compact.
    if (FItems.size() <= IndexFrom) {
        for (size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i].Other == C)
                return i;
        return npos;
    }
    if (!FIndex) {
        FIndex = std::make_unique<TPointerMap<uint32_t>>();
        FIndex->Reserve(FItems.size());
        for (size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i].Other)
                FIndex->Set(FItems[i].Other, static_cast<uint32_t>(i));
    }
    const uint32_t* pos = FIndex->Find(C);
    return pos ? *pos : npos;
}

size_t TWatchList::PositionOf(const TComponent* Me, TComponent* Other) {
    TWatchList& theirs = Other->FFreeNotifies;
    // Searches the shorter side: if this list is no longer than Other's, Other is looked for here;
    // otherwise Me is looked for in Other's list and that entry's Back gives the position here. A
    // tag with one pair facing a driver with 200,000 costs one comparison.
    if (FItems.size() <= theirs.FItems.size())
        return Search(Other);
    const size_t mine = theirs.Search(Me);
    return mine == npos ? npos : theirs.FItems[mine].Back;
}

void TWatchList::Append(TComponent* Other, size_t Back) {
    if (FIndex)
        FIndex->Set(Other, static_cast<uint32_t>(FItems.size()));
    FItems.push_back({Other, static_cast<uint32_t>(Back)});
}

void TWatchList::Link(TComponent* A, TComponent* B) {
    TWatchList& a = A->FFreeNotifies;
    TWatchList& b = B->FFreeNotifies;
    if (a.PositionOf(A, B) != npos)
        return;
    // Each entry records where its partner's entry will land, which is the partner list's size
    // before its append; inA is read first because A's list grows.
    const size_t inA = a.FItems.size();
    a.Append(B, b.FItems.size());
    b.Append(A, inA);
}

bool TWatchList::Unlink(TComponent* A, TComponent* B) {
    TWatchList& a = A->FFreeNotifies;
    const size_t inA = a.PositionOf(A, B);
    if (inA == npos)
        return false;
    // Read before either drop, because a.Drop nulls the entry that holds it.
    const size_t inB = a.FItems[inA].Back;
    a.Drop(inA);
    B->FFreeNotifies.Drop(inB);
    return true;
}

void TWatchList::Drop(size_t Pos) {
    if (FIndex)
        FIndex->Erase(FItems[Pos].Other);
    FItems[Pos].Other = nullptr;
    ++FHoles;
    while (!FItems.empty() && FItems.back().Other == nullptr) {
        FItems.pop_back();
        --FHoles;
    }
    if (FHoles * 2 > FItems.size())
        Compact();
}

void TWatchList::Compact() {
    size_t to = 0;
    for (const TEntry& entry : FItems) {
        if (!entry.Other)
            continue;
        // The other half of the pair learns where this entry now stands.
        entry.Other->FFreeNotifies.FItems[entry.Back].Back = static_cast<uint32_t>(to);
        FItems[to++] = entry;
    }
    FItems.resize(to);
    FHoles = 0;
    if (!FIndex)
        return;
    // Every survivor may have moved, so the index is rebuilt from scratch.
    FIndex->Clear();
    for (size_t i = 0; i < FItems.size(); ++i)
        FIndex->Set(FItems[i].Other, static_cast<uint32_t>(i));
}

// ---- TComponent -------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
    if (AOwner)
        AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    // The flag is set before any partner is told, so handlers can see this component as
    // destroying.
    Destroying();
    // Tell everyone watching us, then stop watching others.
    while (!FFreeNotifies.Empty()) {
        TComponent* other = FFreeNotifies.Back();
        // The pair is removed before the partner is notified, so a handler calling
        // RemoveFreeNotification finds nothing to undo and the list shrinks on every pass.
        TWatchList::Unlink(this, other);
        other->Notification(this, opRemove);
    }
    // Destroy owned components, last created first.
    while (!FComponents.Empty()) {
        TComponent* child = FComponents.Back();
        // The child is detached and its owner cleared first, so its own destructor does not call
        // back into this list.
        FComponents.Remove(child);
        child->FOwner = nullptr;
        delete child;
    }
    if (FOwner)
        FOwner->RemoveComponent(this);
}

void TComponent::Destroying() {
    FComponentState |= csDestroying;
}

void TComponent::BeginLoading() {
    FComponentState |= csLoading | csReading;
}

void TComponent::EndLoading() {
    FComponentState &= ~static_cast<TComponentState>(csReading);
    Loaded();
}

void TComponent::Loaded() {
    FComponentState &= ~static_cast<TComponentState>(csLoading);
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
    // Removals are forwarded to every owned child, so a child hears of a destroyed component its
    // owner was told about.
    if (Operation == opRemove)
        FComponents.ForEach([&](TComponent* child) { child->Notification(AComponent, Operation); });
}

void TComponent::InsertComponent(TComponent* AComponent) {
    AComponent->FOwner = this;
    FComponents.Add(AComponent);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    FComponents.Remove(AComponent);
    AComponent->FOwner = nullptr;
}

void TComponent::FreeNotification(TComponent* AComponent) {
    // Null and self are ignored. The pair is symmetric: whichever of the two is destroyed first
    // notifies the other.
    if (!AComponent || AComponent == this)
        return;
    TWatchList::Link(this, AComponent);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (!AComponent)
        return;
    TWatchList::Unlink(this, AComponent);
}
