#include "component.h"

#include <stdexcept>

// ---- TComponentList -------------------------------------------------------------------

size_t TComponentList::Find(const TComponent* C) const {
    if (!C)
        return npos;
    if (FIndex) {
        const uint32_t* pos = FIndex->Find(C);
        return pos ? *pos : npos;
    }
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i] == C)
            return i;
    return npos;
}

TComponent* TComponentList::At(size_t Index) const {
    if (Index >= Size())
        throw std::out_of_range("TComponentList::At");
    if (FHoles != 0)
        Compact();
    return FItems[Index];
}

void TComponentList::Add(TComponent* C) {
    if (!C)
        return;
    if (FIndex) {
        // One search both refuses a duplicate and files the new entry.
        FItems.push_back(C);
        if (!FIndex->Insert(C, uint32_t(FItems.size() - 1)))
            FItems.pop_back();
        return;
    }
    if (Contains(C))
        return;
    FItems.push_back(C);
    if (FItems.size() > IndexFrom) {
        FIndex = std::make_unique<TPointerMap<uint32_t>>();
        Compact();
    }
}

bool TComponentList::Remove(const TComponent* C) {
    const size_t pos = Find(C);
    if (pos == npos)
        return false;
    FItems[pos] = nullptr;
    ++FHoles;
    if (FIndex)
        FIndex->Erase(C);
    DropTrailingHoles();
    if (FHoles * 2 > FItems.size())
        Compact();
    return true;
}

void TComponentList::DropTrailingHoles() {
    while (!FItems.empty() && FItems.back() == nullptr) {
        FItems.pop_back();
        --FHoles;
    }
}

void TComponentList::Compact() const {
    size_t to = 0;
    for (TComponent* c : FItems)
        if (c)
            FItems[to++] = c;
    FItems.resize(to);
    FHoles = 0;
    if (!FIndex)
        return;
    FIndex->Clear();
    for (size_t i = 0; i < FItems.size(); ++i)
        FIndex->Set(FItems[i], uint32_t(i));
}

// ---- TComponent -------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
    if (AOwner)
        AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    Destroying();
    // Tell everyone watching us, then stop watching others.
    while (!FFreeNotifies.Empty()) {
        TComponent* other = FFreeNotifies.Back();
        FFreeNotifies.Remove(other);
        other->FFreeNotifies.Remove(this);
        other->Notification(this, opRemove);
    }
    // Destroy owned components, last created first.
    while (!FComponents.Empty()) {
        TComponent* child = FComponents.Back();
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
    if (!AComponent || AComponent == this)
        return;
    FFreeNotifies.Add(AComponent);
    AComponent->FFreeNotifies.Add(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (!AComponent)
        return;
    FFreeNotifies.Remove(AComponent);
    AComponent->FFreeNotifies.Remove(this);
}
