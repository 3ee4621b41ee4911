// TPointerMap: a map from object addresses to small values, kept in two flat arrays
// (open addressing with linear probing). It takes no memory block per entry and no
// pointer chase per look-up, so tables of hundreds of thousands of registered objects
// cost about 12 to 24 bytes an entry and stay quick to fill, search and empty. Keys
// are never null. Not synchronised: its owner serialises every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

template <class V> class TPointerMap {
public:
    size_t Size() const { return FSize; }
    bool Empty() const { return FSize == 0; }

    // The value of Key, or null. Valid until the next change of the map.
    V* Find(const void* Key) {
        const size_t i = SlotOf(Key);
        return i != npos ? &FValues[i] : nullptr;
    }
    const V* Find(const void* Key) const {
        const size_t i = SlotOf(Key);
        return i != npos ? &FValues[i] : nullptr;
    }
    bool Contains(const void* Key) const { return SlotOf(Key) != npos; }

    // Key gets Value, whether it was in the map or not.
    void Set(const void* Key, const V& Value) { FValues[Place(Key)] = Value; }

    // Key gets Value unless it is in the map already (then nothing changes); false
    // when it was. One search either way.
    bool Insert(const void* Key, const V& Value) {
        const size_t before = FSize;
        const size_t i = Place(Key);
        if (FSize == before)
            return false;
        FValues[i] = Value;
        return true;
    }

    // Removes Key; false when it was not in the map. The entries after it in its run
    // move back, so no search ever has to step over a removed entry.
    bool Erase(const void* Key) {
        size_t hole = SlotOf(Key);
        if (hole == npos)
            return false;
        for (size_t j = (hole + 1) & Mask(); FKeys[j]; j = (j + 1) & Mask()) {
            const size_t home = Home(FKeys[j]);
            // An entry stays when its home lies cyclically in (hole, j].
            const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays)
                continue;
            FKeys[hole] = FKeys[j];
            FValues[hole] = FValues[j];
            hole = j;
        }
        FKeys[hole] = nullptr;
        --FSize;
        return true;
    }

    // Forgets every entry; the room stays for the next ones.
    void Clear() {
        std::fill(FKeys.begin(), FKeys.end(), nullptr);
        FSize = 0;
    }

    // Room for Count entries without growing again.
    void Reserve(size_t Count) {
        size_t room = MinSlots;
        while (room * 3 < Count * 4)
            room *= 2;
        if (room > FKeys.size())
            Rehash(room);
    }

    // Fn(key, value) for every entry, in no particular order.
    template <class F> void ForEach(F&& Fn) const {
        for (size_t i = 0; i < FKeys.size(); ++i)
            if (FKeys[i])
                Fn(FKeys[i], FValues[i]);
    }

private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    static constexpr size_t MinSlots = 16;

    size_t Mask() const { return FKeys.size() - 1; }
    // Every bit of the address moves the slot (the finaliser of MurmurHash3). Objects
    // made one after another lie at a fixed distance, and a single multiplication maps
    // some distances (near 500 or 1000 bytes, say) onto a few long runs of slots, which
    // every search for a new key then walks to its end.
    size_t Home(const void* Key) const {
        uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(Key));
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 33;
        return size_t(h) & Mask();
    }
    // The slot of Key, taken for it when it was not in the map.
    size_t Place(const void* Key) {
        if ((FSize + 1) * 4 > FKeys.size() * 3)
            Rehash(FKeys.empty() ? MinSlots : FKeys.size() * 2);
        size_t i = Home(Key);
        while (FKeys[i] && FKeys[i] != Key)
            i = (i + 1) & Mask();
        if (!FKeys[i]) {
            FKeys[i] = Key;
            ++FSize;
        }
        return i;
    }
    size_t SlotOf(const void* Key) const {
        if (FSize == 0 || !Key)
            return npos;
        for (size_t i = Home(Key); FKeys[i]; i = (i + 1) & Mask())
            if (FKeys[i] == Key)
                return i;
        return npos;
    }
    void Rehash(size_t Slots) {
        std::vector<const void*> keys(Slots, nullptr);
        std::vector<V> values(Slots);
        keys.swap(FKeys);
        values.swap(FValues);
        for (size_t i = 0; i < keys.size(); ++i) {
            if (!keys[i])
                continue;
            size_t j = Home(keys[i]);
            while (FKeys[j])
                j = (j + 1) & Mask();
            FKeys[j] = keys[i];
            FValues[j] = values[i];
        }
    }

    std::vector<const void*> FKeys; // null = a free slot; the size is a power of two
    std::vector<V> FValues;
    size_t FSize = 0;
};
