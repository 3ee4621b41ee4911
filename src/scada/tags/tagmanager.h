// The process-wide tag manager: it keeps the identifications of restored tags
// unique. Main thread only (tags are created, restored and destroyed there).
#pragma once

#include "tag.h"

#include <vector>

// What the tag manager needs of a tag.
class IManagedTagInterface {
public:
    virtual void RebuildTagGUID() = 0;

protected:
    virtual ~IManagedTagInterface() = default;
};

using TManagedTags = std::vector<TTag*>;

// Texts of the tag manager's failures (tests compare them).
inline constexpr const char* STagIDRebuildFailed = "Cannot rebuild the tag identification (TagID).";
inline constexpr const char* STagManagerInUse =
    "The tag manager cannot be destroyed while it's in use!";

// Keeps the identifications of restored tags unique. One instance per process.
class TTagManager {
public:
    TTagManager() = default;
    // Refused with "The tag manager cannot be destroyed while it's in use!" while it
    // still holds tags (on purpose: see the source).
    ~TTagManager() noexcept(false); // NOLINT(bugprone-exception-escape)
    TTagManager(const TTagManager&) = delete;
    TTagManager& operator=(const TTagManager&) = delete;

    // Registers Tag; a tag whose identification clashes with a registered one gets a
    // new identification (through IManagedTagInterface). A tag already registered is
    // not added again.
    void AddTag(TTag* Tag);
    // Unregisters Tag; the last entry takes its place. Unknown tags are ignored.
    void RemoveTag(TTag* Tag);
    int TagCount() const { return static_cast<int>(FTags.size()); }

private:
    TManagedTags FTags;
};

TTagManager* GetTagManager();
