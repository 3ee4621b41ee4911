// Scale processors: conversion between a tag's device value (input) and the value
// presented to the application (output). The base processor is the identity; a
// derived processor replaces the two conversions. Queue items link processors into
// an ordered queue.
#pragma once

#include "component.h"

#include <string>
#include <vector>

// Texts of the scale processors (tests compare them): a value of a type a processor
// does not take, a queue made an item of itself, and the display name of an item
// without a processor.
inline constexpr const char* SInvalidType = "Invalid type!";
inline constexpr const char* SQueueAsQueueItem = "Impossible add the queue as a queue item!";
inline constexpr const char* SScaleQueueItemEmpty = "Empty";

class TScaleQueueItem;

class TScaleProcessor : public TComponent {
public:
    explicit TScaleProcessor(TComponent* AOwner);
    ~TScaleProcessor() override;

    // Sender is the object on whose behalf the conversion runs (a tag, or the
    // processor itself for Input/Output); derived processors may keep state per caller.
    virtual double SetInGetOut(TComponent* Sender, double Input);
    virtual double SetOutGetIn(TComponent* Sender, double Output);

    double GetInput() const { return FValueIn; }
    void SetInput(double Value) { FValueIn = Value; }
    double GetOutput();
    void SetOutput(double Value);

    // Accepts only TScaleQueueItem objects ("Invalid type!" otherwise); no duplicates.
    void AddQueueItem(TObject* QueueItem);
    // Removes the item if present; the last entry takes its place.
    void DelQueueItem(TObject* QueueItem);
    int QueueItemCount() const { return static_cast<int>(FQueueItems.size()); }

protected:
    double FValueIn = 0.0;
    std::vector<TScaleQueueItem*> FQueueItems;
    // Parameter slots for derived processors.
    std::vector<double> FParameters;
};

// An item of a queue of processors. CollectionOwner is the owner of the collection
// the item belongs to (a queue may not link to the processor that owns it).
class TScaleQueueItem : public TObject {
public:
    explicit TScaleQueueItem(TComponent* CollectionOwner = nullptr);
    ~TScaleQueueItem() override;

    TScaleProcessor* GetScaleProcessor() const { return SProcessor; }
    void SetScaleProcessor(TScaleProcessor* SP);
    // The linked processor's component name, or "Empty".
    std::string GetDisplayName() const;
    // Forgets the processor without telling it.
    void RemoveScaleProcessor() { SProcessor = nullptr; }

private:
    TScaleProcessor* SProcessor = nullptr;
    TComponent* FCollectionOwner;
};
