#include "component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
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

// Owning and watching many components: order, membership and counts stay right across
// the length where positions start being indexed, with removals at the front, in the
// middle and at the end (the holes they leave are closed later).
TEST(Component, LongListsKeepOrderThroughRemovals) {
    struct Case {
        const char* name;
        size_t count;
        std::vector<size_t> removed; // indices of the children freed, in this order
    };
    const Case cases[] = {
        {"short, middle", 5, {2}},
        {"short, ends", 5, {0, 4}},
        {"indexed, every other from the front", 40, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20}},
        {"indexed, most from the back", 40, {39, 38, 37, 1, 30, 29, 28, 27, 26, 25, 24, 23, 22}},
        {"indexed, all but one",
         20,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        gLog = &log;
        auto* owner = new Probe(nullptr, "owner");
        Probe watcher(nullptr, "watcher");
        std::vector<Probe*> children;
        for (size_t i = 0; i < c.count; ++i) {
            children.push_back(new Probe(owner, std::to_string(i)));
            watcher.FreeNotification(children.back());
            watcher.FreeNotification(children.back()); // once only
        }
        std::vector<Probe*> alive = children;
        for (size_t i : c.removed) {
            delete children[i];
            alive.erase(std::find(alive.begin(), alive.end(), children[i]));
            ASSERT_EQ(owner->ComponentCount(), int(alive.size()));
            for (size_t k = 0; k < alive.size(); ++k)
                ASSERT_EQ(owner->GetComponent(int(k)), alive[k]) << "position " << k;
        }
        ASSERT_EQ(watcher.removed.size(), c.removed.size());
        // A child added now goes to the end, after the survivors.
        auto* late = new Probe(owner, "late");
        alive.push_back(late);
        EXPECT_EQ(owner->GetComponent(int(alive.size() - 1)), late);
        std::vector<std::string> expected{"destroy owner"};
        for (auto it = alive.rbegin(); it != alive.rend(); ++it)
            expected.push_back("destroy " + (*it)->label);
        log.clear();
        delete owner; // last created first
        gLog = nullptr;
        EXPECT_EQ(log, expected);
        // The watcher heard of every child as it went ("late" it never watched).
        EXPECT_EQ(watcher.removed.size(), children.size());
    }
}

// Watch pairs between many components on both sides: each side finds the pair from
// the shorter list, and long lists on both sides are searched through an index. Pairs
// are made twice, some undone from either side, and components are freed in a mixed
// order (closing the holes in the lists of those left); every component still paired
// with a freed one hears of it exactly once, and no other does.
TEST(Component, WatchPairsHoldThroughRemovalsOnBothSides) {
    struct Case {
        const char* name;
        size_t hubs, spokes;
    };
    const Case cases[] = {
        {"one hub, long spoke list", 1, 40},
        {"both sides long", 24, 30},
        {"many hubs, few spokes", 40, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(uint32_t(c.hubs * 100 + c.spokes));
        std::vector<std::unique_ptr<Probe>> all;
        for (size_t i = 0; i < c.hubs + c.spokes; ++i)
            all.push_back(std::make_unique<Probe>(nullptr, std::to_string(i)));
        // paired[a][b]: a and b are paired (a hub and a spoke, either way round).
        std::vector<std::vector<bool>> paired(all.size(), std::vector<bool>(all.size()));
        for (size_t h = 0; h < c.hubs; ++h)
            for (size_t s = c.hubs; s < all.size(); ++s) {
                all[h]->FreeNotification(all[s].get());
                all[s]->FreeNotification(all[h].get()); // the same pair
                paired[h][s] = paired[s][h] = true;
            }
        for (size_t h = 0; h < c.hubs; ++h)
            for (size_t s = c.hubs; s < all.size(); ++s)
                if (random() % 3 == 0) {
                    if (random() % 2)
                        all[h]->RemoveFreeNotification(all[s].get());
                    else
                        all[s]->RemoveFreeNotification(all[h].get());
                    paired[h][s] = paired[s][h] = false;
                }
        std::vector<size_t> order(all.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), random);
        std::vector<std::vector<TComponent*>> expected(all.size());
        for (size_t gone : order) {
            TComponent* freed = all[gone].get();
            for (size_t k = 0; k < all.size(); ++k)
                if (all[k] && paired[gone][k]) {
                    expected[k].push_back(freed);
                    paired[k][gone] = false;
                }
            all[gone].reset();
            for (size_t k = 0; k < all.size(); ++k)
                if (all[k]) {
                    ASSERT_EQ(all[k]->removed, expected[k]) << "component " << k;
                }
        }
    }
}

// A name is kept only while it is set; a copy is a text of its own.
TEST(SparseStringTest, EmptyUntilSetAndCopiesStandAlone) {
    TSparseString a;
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.Get(), "");
    a = std::string("Pump1");
    EXPECT_FALSE(a.IsEmpty());
    TSparseString b = a;
    b = std::string("Pump2");
    EXPECT_EQ(a.Get(), "Pump1");
    EXPECT_EQ(b.Get(), "Pump2");
    a = b;
    EXPECT_TRUE(a == b);
    a = std::string();
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.Get(), "");
    EXPECT_EQ(b.Get(), "Pump2");

    TComponent named(nullptr);
    named.SetName("Valve");
    EXPECT_EQ(named.GetName(), "Valve");
    named.SetName("");
    EXPECT_EQ(named.GetName(), "");
}
