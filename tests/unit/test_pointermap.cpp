// The flat address map: every look-up agrees with a node map through long runs of
// insertions, overwrites and removals (removals shift entries back across the end
// of the table), and clearing or reserving loses nothing it should keep.
#include "pointermap.h"
#include "testrandom.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Keys are addresses of the elements of one array, as registered objects are.
struct TKeys {
    std::vector<uint64_t> Objects = std::vector<uint64_t>(4096);
    const void* operator[](size_t I) const { return &Objects[I]; }
};

void ExpectSame(const TPointerMap<uint32_t>& Map,
                const std::unordered_map<const void*, uint32_t>& Reference, const TKeys& Keys) {
    ASSERT_EQ(Map.Size(), Reference.size());
    for (size_t i = 0; i < Keys.Objects.size(); ++i) {
        const auto it = Reference.find(Keys[i]);
        const uint32_t* found = Map.Find(Keys[i]);
        ASSERT_EQ(found != nullptr, it != Reference.end()) << "key " << i;
        if (found) {
            ASSERT_EQ(*found, it->second) << "key " << i;
        }
    }
}

TEST(PointerMapTest, AgreesWithANodeMapThroughMixedChanges) {
    struct TCase {
        size_t KeyRange;     // keys drawn from the first KeyRange addresses
        uint32_t EraseShare; // of 10 steps
        int Steps;
    };
    const TCase cases[] = {{8, 5, 2000}, {300, 3, 20000}, {4096, 2, 40000}, {4096, 7, 40000}};
    const TKeys keys;
    for (const TCase& c : cases) {
        SCOPED_TRACE("keys " + std::to_string(c.KeyRange) + ", erase share " +
                     std::to_string(c.EraseShare));
        TPointerMap<uint32_t> map;
        std::unordered_map<const void*, uint32_t> reference;
        TRandom32 random(uint32_t(c.KeyRange * 31 + c.EraseShare));
        for (int step = 0; step < c.Steps; ++step) {
            const void* key = keys[random() % c.KeyRange];
            if (random() % 10 < c.EraseShare) {
                ASSERT_EQ(map.Erase(key), reference.erase(key) == 1);
            } else if (random() % 2) {
                const uint32_t value = random();
                map.Set(key, value);
                reference[key] = value;
            } else {
                // Insert keeps a value already there.
                const uint32_t value = random();
                ASSERT_EQ(map.Insert(key, value), reference.emplace(key, value).second);
            }
            if (step % 997 == 0)
                ExpectSame(map, reference, keys);
        }
        ExpectSame(map, reference, keys);
        // Emptying one by one leaves nothing behind.
        for (const auto& [key, value] : reference)
            ASSERT_TRUE(map.Erase(key));
        EXPECT_TRUE(map.Empty());
        EXPECT_FALSE(map.Contains(keys[0]));
    }
}

TEST(PointerMapTest, ClearReserveAndNullKeys) {
    const TKeys keys;
    TPointerMap<uint64_t> map;
    EXPECT_EQ(map.Find(keys[0]), nullptr);
    EXPECT_FALSE(map.Erase(keys[0]));
    EXPECT_FALSE(map.Contains(nullptr));
    map.Reserve(1000);
    for (size_t i = 0; i < 1000; ++i)
        map.Set(keys[i], i * 7);
    map.Reserve(10); // never shrinks
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(*map.Find(keys[i]), i * 7);
    size_t seen = 0;
    map.ForEach([&](const void*, uint64_t) { ++seen; });
    EXPECT_EQ(seen, 1000u);
    map.Clear();
    EXPECT_TRUE(map.Empty());
    EXPECT_EQ(map.Find(keys[5]), nullptr);
    map.Set(keys[5], 1);
    EXPECT_EQ(*map.Find(keys[5]), 1u);
}

} // namespace
