#include "tagmanager.h"

#include "exception.h"

#include <algorithm>

// Destroying a manager that still holds tags is refused with an exception on purpose:
// the tags would keep a dangling manager. NOLINTNEXTLINE(bugprone-exception-escape)
TTagManager::~TTagManager() noexcept(false) {
    if (!FTags.empty())
        throw Exception(STagManagerInUse);
}

void TTagManager::AddTag(TTag* Tag) {
    for (TTag* registered : FTags) {
        if (registered == Tag)
            return;
        if (registered->TagGUID() == Tag->TagGUID()) {
            auto* managed = dynamic_cast<IManagedTagInterface*>(Tag);
            if (!managed)
                throw Exception(STagIDRebuildFailed);
            managed->RebuildTagGUID();
        }
    }
    FTags.push_back(Tag);
}

void TTagManager::RemoveTag(TTag* Tag) {
    auto it = std::find(FTags.begin(), FTags.end(), Tag);
    if (it == FTags.end())
        return;
    *it = FTags.back();
    FTags.pop_back();
}

TTagManager* GetTagManager() {
    // Lives for the whole process and is never destroyed: a tag still registered at
    // exit (one leaked by the application) must not turn the exit into a crash.
    static TTagManager* const manager = new TTagManager;
    return manager;
}
