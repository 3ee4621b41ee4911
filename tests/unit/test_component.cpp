#include "component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string>* gLog = nullptr;

class Probe : public TComponent {
public:
    Probe(TComponent* owner, std::string name) : TComponent(owner), label(std::move(name)) {}
    ~Probe() override {
        if (gLog)
            gLog->push_back("destroy " + label);
    }
    std::string label;
    std::vector<TComponent*> removed;
    bool loadedSeen = false;
    bool wasLoadingInLoaded = false;

protected:
    void Loaded() override {
        wasLoadingInLoaded = IsLoading();
        TComponent::Loaded();
        loadedSeen = true;
    }
    void Notification(TComponent* c, TOperation op) override {
        TComponent::Notification(c, op);
        if (op == opRemove)
            removed.push_back(c);
    }
};

} // namespace

TEST(Component, OwnerDestroysWhatItOwnsLastCreatedFirst) {
    std::vector<std::string> log;
    gLog = &log;
    auto* owner = new Probe(nullptr, "owner");
    new Probe(owner, "a");
    auto* b = new Probe(owner, "b");
    new Probe(b, "b1");
    EXPECT_EQ(owner->ComponentCount(), 2);
    delete owner;
    gLog = nullptr;
    EXPECT_EQ(log,
              (std::vector<std::string>{"destroy owner", "destroy b", "destroy b1", "destroy a"}));
}

TEST(Component, FreedChildLeavesItsOwner) {
    Probe owner(nullptr, "owner");
    auto* a = new Probe(&owner, "a");
    delete a;
    EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST(Component, LoadingStateAndLoadedHook) {
    Probe p(nullptr, "p");
    p.BeginLoading();
    EXPECT_TRUE(p.IsLoading());
    EXPECT_TRUE(p.IsReading());
    p.EndLoading();
    EXPECT_TRUE(p.loadedSeen);
    EXPECT_TRUE(p.wasLoadingInLoaded);
    EXPECT_FALSE(p.IsLoading());
    EXPECT_FALSE(p.IsReading());
}

TEST(Component, FreeNotificationTellsTheWatcherOnce) {
    Probe watcher(nullptr, "watcher");
    auto* watched = new Probe(nullptr, "watched");
    watcher.FreeNotification(watched);
    watcher.FreeNotification(watched);
    delete watched;
    ASSERT_EQ(watcher.removed.size(), 1u);
    EXPECT_EQ(watcher.removed[0], watched);

    auto* other = new Probe(nullptr, "other");
    watcher.FreeNotification(other);
    watcher.RemoveFreeNotification(other);
    delete other;
    EXPECT_EQ(watcher.removed.size(), 1u);
}
