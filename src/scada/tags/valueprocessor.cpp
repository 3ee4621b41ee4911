/*
 * Converts values through scale processors and links each processor to the queue items that point
 * at it. The processor's list of items and each item's processor pointer are kept matching from
 * both sides. SetScaleProcessor moves an item between lists, and an item's destructor takes it out
 * of its processor's list. A processor's destructor clears each item's pointer without calling
 * back into itself.
 */
#include "valueprocessor.h"

#include "exception.h"

#include <algorithm>

namespace {
constexpr size_t ParameterSlots = 8;
}

TScaleProcessor::TScaleProcessor(TComponent* AOwner)
    : TComponent(AOwner), FParameters(ParameterSlots, 0.0) {}

TScaleProcessor::~TScaleProcessor() {
    Destroying();
    FParameters.clear();
    // RemoveScaleProcessor only clears the pointer; going through SetScaleProcessor would call
    // DelQueueItem and change FQueueItems during this loop.
    for (TScaleQueueItem* item : FQueueItems)
        item->RemoveScaleProcessor();
    FQueueItems.clear();
}

double TScaleProcessor::SetInGetOut(TComponent*, double Input) {
    return Input;
}

double TScaleProcessor::SetOutGetIn(TComponent*, double Output) {
    return Output;
}

// The stored input passes through the virtual conversion, so a derived processor's scaling
// applies; the base returns FValueIn unchanged.
double TScaleProcessor::GetOutput() {
    return SetInGetOut(this, FValueIn);
}

void TScaleProcessor::SetOutput(double Value) {
    FValueIn = SetOutGetIn(this, Value);
}

void TScaleProcessor::AddQueueItem(TObject* QueueItem) {
    auto* item = dynamic_cast<TScaleQueueItem*>(QueueItem);
    if (!item)
        throw Exception(SInvalidType);
    if (std::find(FQueueItems.begin(), FQueueItems.end(), item) == FQueueItems.end())
        FQueueItems.push_back(item);
}

void TScaleProcessor::DelQueueItem(TObject* QueueItem) {
    auto it = std::find(FQueueItems.begin(), FQueueItems.end(),
                        dynamic_cast<TScaleQueueItem*>(QueueItem));
    if (it == FQueueItems.end())
        return;
    *it = FQueueItems.back();
    FQueueItems.pop_back();
}

TScaleQueueItem::TScaleQueueItem(TComponent* CollectionOwner) : FCollectionOwner(CollectionOwner) {}

TScaleQueueItem::~TScaleQueueItem() {
    // The processor keeps a list of its items; leave it before this item goes away.
    if (SProcessor)
        SProcessor->DelQueueItem(this);
}

void TScaleQueueItem::SetScaleProcessor(TScaleProcessor* SP) {
    if (SP && SP == FCollectionOwner)
        throw Exception(SQueueAsQueueItem);
    if (SP == SProcessor)
        return;
    // Leaves the old processor's list before joining the new one, so an item sits in at most one
    // list.
    if (SProcessor)
        SProcessor->DelQueueItem(this);
    if (SP)
        SP->AddQueueItem(this);
    SProcessor = SP;
}

std::string TScaleQueueItem::GetDisplayName() const {
    return SProcessor ? SProcessor->GetName() : std::string(SScaleQueueItemEmpty);
}
