// Device memory manager: grouping of registered addresses into blocks, reference
// counts, carrying cached values over a regrouping, and storing/serving values.
#include "plcmemorymanager.h"

#include "exception.h"
#include "testrandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using TSpans = std::vector<std::pair<int32_t, int32_t>>;

TSpans Spans(const TPLCMemoryManager& m) {
    TSpans s;
    for (const TRegisterRange* b : m.GetBlocks())
        s.emplace_back(b->GetAddressStart(), b->GetAddressEnd());
    return s;
}

// The invariants every public operation keeps.
void ExpectInvariants(const TPLCMemoryManager& m) {
    // Each block must span at least one address and cache exactly one value per address in its
    // span, holes included. Blocks must come in strictly ascending order, and the manager's size
    // must equal the sum of the block sizes.
    const auto& blocks = m.GetBlocks();
    int32_t total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const TRegisterRange* b = blocks[i];
        EXPECT_LE(b->GetAddressStart(), b->GetAddressEnd());
        EXPECT_EQ(b->GetValues().size(), size_t(b->GetSize()));
        if (i > 0) {
            // A block may start right after the previous one ends, for example {0,122} then
            // {123,129}, but it may never start on or before that end.
            EXPECT_GT(b->GetAddressStart(), blocks[i - 1]->GetAddressEnd());
        }
        total += b->GetSize();
    }
    EXPECT_EQ(m.GetSize(), total);
    std::set<int32_t> registered;
    for (const TMemoryRec& r : m.GetAddresses())
        registered.insert(r.Address);
    for (const TRegisterRange* b : blocks) {
        // Neither end of a block is a hole: both the start and the end must be registered
        // addresses, so blocks are trimmed to what was asked for.
        EXPECT_TRUE(registered.count(b->GetAddressStart()));
        EXPECT_TRUE(registered.count(b->GetAddressEnd()));
    }
    // Every registered address must lie in exactly one block: a count of 0 means it went unread,
    // and a count of 2 means two blocks overlap.
    for (int32_t a : registered) {
        int hits = 0;
        for (const TRegisterRange* b : blocks)
            hits += (a >= b->GetAddressStart() && a <= b->GetAddressEnd()) ? 1 : 0;
        EXPECT_EQ(hits, 1) << "address " << a;
    }
}

// Hole is the largest run of unregistered addresses a block may bridge. BlockSize is the largest
// span of one block, where 0 means no limit, as the "no limit" and "hole 0" cases show.
struct TGroupingCase {
    const char* Name;
    int32_t Hole;
    int32_t BlockSize;
    std::vector<uint32_t> Addresses;
    TSpans Expected;
};

// Gives Count addresses spaced Step apart from 0, so Every(10, 3) is {0, 10, 20}.
std::vector<uint32_t> Every(uint32_t Step, uint32_t Count) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < Count; ++i)
        v.push_back(i * Step);
    return v;
}

} // namespace

TEST(PLCMemoryManager, GroupsAddressesByHoleAndBlockSize) {
    // With hole 10, the run 3 to 10 leaves 4..9 unregistered (6 addresses) and joins, while 10 to
    // 30 leaves 11..29 (19 addresses) and splits. In the next two cases, 0 and 11 leave ten
    // addresses between them and share a block, but 0 and 12 leave eleven and split.
    const std::vector<TGroupingCase> cases = {
        {"worked example", 10, 125, {0, 1, 2, 3, 10, 30}, {{0, 10}, {30, 30}}},
        {"hole of exactly 10", 10, 125, {0, 11}, {{0, 11}}},
        {"hole of 11", 10, 125, {0, 12}, {{0, 0}, {12, 12}}},
        {"5 and 16 share", 10, 125, {5, 16}, {{5, 16}}},
        {"5 and 17 split", 10, 125, {5, 17}, {{5, 5}, {17, 17}}},
        {"block size 2", 0, 2, {1, 2, 3}, {{1, 2}, {3, 3}}},
        {"hole 0 merges only neighbours", 0, 0, {1, 2, 4, 5, 7}, {{1, 2}, {4, 5}, {7, 7}}},
        {"default hole 5", 5, 0, {0, 6, 13}, {{0, 6}, {13, 13}}},
        // One block is one read request, so its span (holes included) stays within
        // the block size.
        {"span, holes included, is bounded",
         10,
         125,
         Every(10, 30),
         {{0, 120}, {130, 250}, {260, 290}}},
        {"126th neighbour opens a block", 10, 125, Every(1, 126), {{0, 124}, {125, 125}}},
        {"no limit", 1, 0, Every(2, 300), {{0, 598}}},
        {"nothing registered", 5, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The result must not depend on the order in which addresses arrive.
        for (bool reversed : {false, true}) {
            TPLCMemoryManager m;
            m.SetHoleSize(c.Hole);
            m.SetBlockSize(c.BlockSize);
            std::vector<uint32_t> order = c.Addresses;
            if (reversed)
                std::reverse(order.begin(), order.end());
            // Each call registers one value of one address with a scan interval of 1000, so in
            // these cases only addresses, holes and block size shape the blocks.
            for (uint32_t a : order)
                m.AddAddress(a, 1, 1, 1000);
            EXPECT_EQ(Spans(m), c.Expected);
            ExpectInvariants(m);
        }
    }
}

// Both setters must regroup the addresses already registered, not only those added later.
TEST(PLCMemoryManager, ChangingHoleOrBlockSizeRegroups) {
    TPLCMemoryManager m;
    m.SetHoleSize(10);
    m.AddAddress(10, 1, 1, 1000);
    m.AddAddress(22, 1, 1, 1000);
    // Between 10 and 22 lie eleven unregistered addresses (11..21), one more than hole 10 allows;
    // hole 20 bridges them, and block size 1 then forces one address per block.
    EXPECT_EQ(Spans(m), (TSpans{{10, 10}, {22, 22}}));
    m.SetHoleSize(20);
    EXPECT_EQ(Spans(m), (TSpans{{10, 22}}));
    m.SetBlockSize(1);
    EXPECT_EQ(Spans(m), (TSpans{{10, 10}, {22, 22}}));
}

TEST(PLCMemoryManager, ReferenceCountsAndMinScanWithoutRegrouping) {
    TPLCMemoryManager m;
    m.AddAddress(7, 1, 1, 1000);
    // SetValues returns 0 here because the answer falls wholly inside a block, and the call marks
    // that block read once with ioOk.
    ASSERT_EQ(m.SetValues(7, 1, 1, {42}, ioOk), 0);
    TRegisterRange* block = m.GetBlocks().at(0);

    // A second registration of a known address only counts and lowers MinScan; the
    // block (with its counters and result, which a regrouping resets) stays.
    m.AddAddress(7, 1, 1, 200);
    ASSERT_EQ(m.GetAddresses().size(), 1u);
    EXPECT_EQ(m.GetAddresses()[0].Count, 2);
    EXPECT_EQ(m.GetAddresses()[0].MinScan, 200);
    ASSERT_EQ(m.GetBlocks().size(), 1u);
    EXPECT_EQ(m.GetBlocks()[0], block);
    EXPECT_EQ(block->GetReadSuccess(), 1u);
    EXPECT_EQ(block->GetLastError(), ioOk);
    EXPECT_EQ(block->GetScanTime(), 1000u);

    // Removal only lowers the count while it stays above zero, and the lowered MinScan is not
    // raised back.
    m.RemoveAddress(7, 1, 1);
    ASSERT_EQ(m.GetAddresses().size(), 1u);
    EXPECT_EQ(m.GetAddresses()[0].Count, 1);
    EXPECT_EQ(m.GetAddresses()[0].MinScan, 200);
    EXPECT_EQ(block->GetReadSuccess(), 1u);

    // Removing an address that is not registered changes nothing either.
    m.RemoveAddress(99, 1, 1);
    EXPECT_EQ(block->GetReadSuccess(), 1u);
    // An equal hole size is no change.
    m.SetHoleSize(m.GetMaxHole());
    EXPECT_EQ(block->GetReadSuccess(), 1u);

    // The next regrouping takes the lowered MinScan into the block's scan time.
    m.AddAddress(8, 1, 1, 5000);
    ASSERT_EQ(m.GetBlocks().size(), 1u);
    EXPECT_EQ(m.GetBlocks()[0]->GetScanTime(), 200u);
    EXPECT_EQ(m.GetBlocks()[0]->GetReadSuccess(), 0u);
    EXPECT_EQ(m.GetBlocks()[0]->GetLastError(), ioNone);

    // A record goes once its count reaches zero, and with no records left no block remains.
    m.RemoveAddress(7, 1, 1);
    m.RemoveAddress(8, 1, 1);
    EXPECT_TRUE(m.GetAddresses().empty());
    EXPECT_TRUE(m.GetBlocks().empty());
}

TEST(PLCMemoryManager, RangesUseSizeTimesRegSizeAndRefuseSizeZero) {
    TPLCMemoryManager m;
    // A range covers size times register-size addresses, so 2 values of 2 registers give 10..13,
    // each address with its own record.
    m.AddAddress(10, 2, 2, 1000);
    EXPECT_EQ(Spans(m), (TSpans{{10, 13}}));
    EXPECT_EQ(m.GetAddresses().size(), 4u);

    // A zero in either the size or the register size is refused with the same message.
    // RemoveAddress refuses it too, and neither call may change the registrations.
    for (auto [size, regSize] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 0}}) {
        try {
            m.AddAddress(50, size, regSize, 1000);
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "The size must be at least 1!");
        }
        EXPECT_THROW(m.RemoveAddress(10, size, regSize), Exception);
    }
    EXPECT_EQ(m.GetAddresses().size(), 4u);
    EXPECT_EQ(Spans(m), (TSpans{{10, 13}}));
}

// The addresses of one value (an item of several addresses) come from one answer: a
// block cut at the block size is cut between values, whatever order they arrive in.
TEST(PLCMemoryManager, AValueIsNeverSplitBetweenBlocks) {
    // Passed as AddAddress(Address, Count, Size): Count values of Size addresses each, so {123, 1,
    // 4} is one value over 123..126.
    struct TItems {
        uint32_t Address, Count, Size;
    };
    const struct {
        const char* Name;
        int32_t Hole, BlockSize;
        std::vector<TItems> Registered;
        TSpans Expected;
    } cases[] = {
        {"u64 across register 125 of a run",
         10,
         125,
         {{0, 123, 1}, {123, 1, 4}, {127, 3, 1}},
         {{0, 122}, {123, 129}}},
        {"f64 ending at the limit stays", 10, 125, {{0, 121, 1}, {121, 1, 4}}, {{0, 124}}},
        {"pairs back to back", 0, 5, {{0, 6, 2}}, {{0, 3}, {4, 7}, {8, 11}}},
        {"a plain register on a value's half",
         0,
         2,
         {{9, 1, 1}, {10, 1, 2}, {11, 1, 1}},
         {{9, 9}, {10, 11}}},
        {"over a hole", 3, 6, {{0, 1, 1}, {4, 1, 4}}, {{0, 0}, {4, 7}}},
        {"a value longer than the block size is cut", 0, 3, {{0, 1, 5}}, {{0, 2}, {3, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // All four mixes of arrival order and batching (BeginUpdate/EndUpdate around the calls)
        // must give the same blocks.
        for (bool reversed : {false, true})
            for (bool batch : {false, true}) {
                SCOPED_TRACE(testing::Message() << "reversed " << reversed << " batch " << batch);
                TPLCMemoryManager m;
                m.SetHoleSize(c.Hole);
                m.SetBlockSize(c.BlockSize);
                std::vector<TItems> order = c.Registered;
                if (reversed)
                    std::reverse(order.begin(), order.end());
                if (batch)
                    m.BeginUpdate();
                for (const TItems& r : order)
                    m.AddAddress(r.Address, r.Count, r.Size, 1000);
                if (batch)
                    m.EndUpdate();
                EXPECT_EQ(Spans(m), c.Expected);
                ExpectInvariants(m);
            }
    }
}

// A value laid over registered addresses joins them without a new address, and its
// removal frees them again, one by one and in a batch alike.
TEST(PLCMemoryManager, AddingOrRemovingAValueOverKnownAddressesRegroups) {
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch);
        TPLCMemoryManager m;
        m.SetHoleSize(10);
        m.SetBlockSize(125);
        // Registers 130 single addresses, 0..129, which the block size cuts after 124.
        m.AddAddress(0, 130, 1, 1000);
        ASSERT_EQ(Spans(m), (TSpans{{0, 124}, {125, 129}}));
        auto change = [&](bool Add) {
            if (batch)
                m.BeginUpdate();
            // Every address of the value over 123..126 is already registered, so the record set
            // stays the same, yet the cut must still move to 123 and, on removal, move back.
            Add ? m.AddAddress(123, 1, 4, 1000) : m.RemoveAddress(123, 1, 4);
            if (batch)
                m.EndUpdate();
        };
        change(true);
        EXPECT_EQ(Spans(m), (TSpans{{0, 122}, {123, 129}}));
        change(false);
        EXPECT_EQ(Spans(m), (TSpans{{0, 124}, {125, 129}}));
        ExpectInvariants(m);
    }
}

// Random registrations of values of one to three addresses side by side, added and
// removed one by one: the blocks are those of the same registrations made at once into an empty
// manager, and no value lies in two blocks.
TEST(PLCMemoryManager, ValuesStayWholeThroughRandomChanges) {
    // A fixed seed keeps every round reproducible. Holes range over 0..2 and block sizes over
    // 3..6.
    TRandom32 rng(2024);
    for (int round = 0; round < 40; ++round) {
        const int32_t hole = static_cast<int32_t>(rng() % 3);
        const int32_t blockSize = 3 + static_cast<int32_t>(rng() % 4);
        TPLCMemoryManager m;
        m.SetHoleSize(hole);
        m.SetBlockSize(blockSize);
        std::vector<std::pair<uint32_t, uint32_t>> live; // address, value size
        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
            // Values are 1 to 3 addresses long, starting at 0..39.
            const uint32_t address = rng() % 40, size = 1 + rng() % 3;
            // Values that overlap join into one run that may pass the block size; the
            // values of a page lie side by side.
            const bool overlaps = std::any_of(live.begin(), live.end(), [&](const auto& v) {
                return address < v.first + v.second && v.first < address + size;
            });
            // A value that overlaps a live one is never added. In that case, or with a
            // one-in-three chance otherwise, a random live value is removed instead.
            if (!overlaps && (live.empty() || rng() % 3 != 0)) {
                live.emplace_back(address, size);
                m.AddAddress(address, 1, size, 1000);
            } else if (!live.empty()) {
                const size_t k = rng() % live.size();
                m.RemoveAddress(live[k].first, 1, live[k].second);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
            }
            // The reference is the same live values registered at once, in one batch, into a new
            // manager, so the result must not depend on the history of additions and removals.
            TPLCMemoryManager fresh;
            fresh.SetHoleSize(hole);
            fresh.SetBlockSize(blockSize);
            fresh.BeginUpdate();
            for (const auto& [address, size] : live)
                fresh.AddAddress(address, 1, size, 1000);
            fresh.EndUpdate();
            ASSERT_EQ(Spans(m), Spans(fresh));
            ExpectInvariants(m);
            // Each live value must lie wholly inside one block.
            for (const auto& [address, size] : live) {
                const TSpans spans = Spans(m);
                EXPECT_TRUE(std::any_of(spans.begin(), spans.end(),
                                        [&](const auto& b) {
                                            return b.first <= int32_t(address) &&
                                                   int32_t(address + size - 1) <= b.second;
                                        }))
                    << "value at " << address << " of " << size;
            }
        }
    }
}

TEST(PLCMemoryManager, RegroupingCarriesValuesOfRegisteredAddresses) {
    TPLCMemoryManager m;
    m.SetHoleSize(10);
    // With hole 10, registering 13 next to 10..12 makes one block 10..13.
    m.AddAddress(10, 3, 1, 1000);
    ASSERT_EQ(m.SetValues(10, 3, 1, {1, 2, 3}, ioOk), 0);
    const TDateTime read = m.GetBlocks()[0]->GetLastUpdate();
    // TDateTime counts days, so subtracting 1.0 backdates the stamp to check that regrouping keeps
    // it.
    m.GetBlocks()[0]->SetLastUpdate(read - 1.0); // a day old

    // The rebuild carries 1, 2 and 3 over by address, and the new address 13 starts at 0. The
    // block keeps the old stamp but resets its read counters and last error.
    m.AddAddress(13, 1, 1, 1000);
    ASSERT_EQ(Spans(m), (TSpans{{10, 13}}));
    const TRegisterRange* b = m.GetBlocks()[0];
    EXPECT_EQ(b->GetValues(), (TArrayOfDouble{1, 2, 3, 0}));
    EXPECT_DOUBLE_EQ(b->GetLastUpdate(), read - 1.0);
    EXPECT_EQ(b->GetReadSuccess(), 0u);
    EXPECT_EQ(b->GetLastError(), ioNone);

    // A block made only of new addresses looks freshly read.
    const TDateTime before = CrossNow();
    // Address 100 lies far beyond the hole, so it forms a second block whose stamp is the rebuild
    // time, while the first block keeps its day-old stamp.
    m.AddAddress(100, 1, 1, 1000);
    ASSERT_EQ(m.GetBlocks().size(), 2u);
    EXPECT_GE(m.GetBlocks()[1]->GetLastUpdate(), before);
    EXPECT_DOUBLE_EQ(m.GetBlocks()[0]->GetLastUpdate(), read - 1.0);
}

TEST(PLCMemoryManager, RegroupingResetsEveryBlockNotOnlyTheChangedOnes) {
    TPLCMemoryManager m;
    m.AddAddress(0, 3, 1, 1000);
    m.AddAddress(100, 3, 1, 1000);
    ASSERT_EQ(m.SetValues(0, 3, 1, {1, 2, 3}, ioOk), 0);
    ASSERT_EQ(m.SetValues(100, 3, 1, {4, 5, 6}, ioOk), 0);
    // The faults and the future stamp sit on the block 100..102 only, so the loop below shows that
    // the rebuild resets untouched blocks too.
    m.SetFault(100, 3, 1, ioTimeOut);
    m.GetBlocks()[1]->SetLastUpdate(IncMilliSecond(CrossNow(), 86400000)); // clock went back
    m.AddAddress(100, 1, 1, 200); // known address: only MinScan goes down

    // Registering the new address 50 rebuilds all three blocks at once.
    m.AddAddress(50, 1, 1, 1000); // a new block far from both
    ASSERT_EQ(Spans(m), (TSpans{{0, 2}, {50, 50}, {100, 102}}));
    for (const TRegisterRange* b : m.GetBlocks()) {
        EXPECT_EQ(b->GetReadSuccess(), 0u);
        EXPECT_EQ(b->GetReadFaults(), 0u);
        EXPECT_EQ(b->GetLastError(), ioNone);
        // The future stamp of the block 100..102 must not survive as it is: every stamp is at most
        // the present time.
        EXPECT_LE(b->GetLastUpdate(), CrossNow());
    }
    EXPECT_EQ(m.GetBlocks()[0]->GetValues(), (TArrayOfDouble{1, 2, 3}));
    EXPECT_EQ(m.GetBlocks()[2]->GetValues(), (TArrayOfDouble{4, 5, 6}));
    // The MinScan lowered earlier, without a regrouping, reaches the block's scan time now.
    EXPECT_EQ(m.GetBlocks()[2]->GetScanTime(), 200u);

    // Counting starts again from 0 after the regrouping.
    ASSERT_EQ(m.SetValues(100, 3, 1, {7, 8, 9}, ioOk), 0);
    EXPECT_EQ(m.GetBlocks()[2]->GetReadSuccess(), 1u);
    EXPECT_EQ(m.GetBlocks()[2]->GetReadFaults(), 0u);
}

// A straightforward model of regrouping, used to check the manager's result after
// each operation of a random sequence: blocks, values (holes 0), counters reset,
// and LastUpdate = the oldest old block a value came from, else the rebuild time.
namespace {

// The state of one block that the model compares: its span, cached values and stamp.
struct TModelBlock {
    int32_t Start, End;
    TArrayOfDouble Values;
    TDateTime LastUpdate;
};

// Copies each block's span, values and stamp, so a state taken before an operation stays intact
// after the manager rebuilds its blocks.
std::vector<TModelBlock> Snapshot(const TPLCMemoryManager& m) {
    std::vector<TModelBlock> s;
    for (const TRegisterRange* b : m.GetBlocks())
        s.push_back({b->GetAddressStart(), b->GetAddressEnd(), b->GetValues(), b->GetLastUpdate()});
    return s;
}

// The std::map yields registered addresses in ascending order. A new block starts when the gap
// exceeds the hole or the span would pass blockSize (0 means no limit). The arithmetic is done in
// int64_t so that End + hole + 1 cannot overflow.
std::vector<TModelBlock> ModelRebuild(const std::map<int32_t, int>& regs, int32_t hole,
                                      int32_t blockSize, const std::vector<TModelBlock>& old) {
    std::vector<TModelBlock> out;
    for (auto [a, count] : regs) {
        (void)count;
        // For example, with hole 1 the addresses 0 and 3 split, because 3 > 0 + 1 + 1 = 2, while 0
        // and 2 share a block.
        if (out.empty() || int64_t(a) > int64_t(out.back().End) + hole + 1 ||
            (blockSize != 0 && int64_t(a) - out.back().Start + 1 > blockSize)) {
            // A stamp of -1 means no old block has yet supplied a value to this block.
            out.push_back({a, a, {}, -1});
        } else {
            out.back().End = a;
        }
    }
    for (auto& nb : out) {
        // Hole positions start at 0 and stay 0, because values are copied only for registered
        // addresses.
        nb.Values.assign(size_t(nb.End - nb.Start) + 1, 0.0);
        for (auto [a, count] : regs) {
            (void)count;
            if (a < nb.Start || a > nb.End)
                continue;
            for (const auto& ob : old)
                if (a >= ob.Start && a <= ob.End) {
                    // Values are copied by address, so an address moved into another block keeps
                    // its cached value.
                    nb.Values[size_t(a - nb.Start)] = ob.Values[size_t(a - ob.Start)];
                    // The new stamp is the oldest stamp among the old blocks that supplied a
                    // value, so a block never looks fresher than its oldest data.
                    nb.LastUpdate =
                        nb.LastUpdate < 0 ? ob.LastUpdate : std::min(nb.LastUpdate, ob.LastUpdate);
                    break;
                }
        }
    }
    return out;
}

} // namespace

TEST(PLCMemoryManager, RandomOperationsMatchTheModel) {
    TRandom32 rng(12345);
    for (int round = 0; round < 30; ++round) {
        TPLCMemoryManager m;
        // Block size 0 (no limit) is among the random choices, and so is hole 0.
        int32_t hole = static_cast<int32_t>(rng() % 4);
        int32_t blockSize = static_cast<int32_t>(rng() % 5);
        m.SetHoleSize(hole);
        m.SetBlockSize(blockSize);
        std::map<int32_t, int> regs;
        for (int step = 0; step < 120; ++step) {
            // Give every block a distinct past time stamp and, now and then, new values,
            // holes included.
            int k = 0;
            // Store 1 writes a whole answer over 0..69, which covers every address used (at most
            // 61). Store 2 writes straight into each block, holes included.
            const unsigned store = rng() % 3;
            if (store == 1) {
                TArrayOfDouble answer(70);
                for (double& v : answer)
                    v = double(rng() % 1000 + 1);
                m.SetValues(0, 70, 1, answer, ioOk);
            }
            // A stray scan time of 99999 must be replaced by the recomputed minimum after any
            // regrouping.
            if (!m.GetBlocks().empty() && rng() % 4 == 0)
                m.GetBlocks()[rng() % m.GetBlocks().size()]->SetScanTime(99999);
            for (TRegisterRange* b : m.GetBlocks()) {
                for (int32_t i = 0; store == 2 && i < b->GetSize(); ++i)
                    b->SetValue(i, double(rng() % 1000 + 1));
                // The stamps 1000..1499, plus k times 0.001 for the k-th block, differ from block
                // to block, so the oldest source is never a tie. Each stays far below the 2000
                // bound checked for rebuild stamps.
                b->SetLastUpdate(1000.0 + (rng() % 500) + k++ * 0.001);
            }
            const auto old = Snapshot(m);
            const size_t recordsBefore = regs.size();
            const uint32_t addr = rng() % 60;
            const uint32_t size = rng() % 3 + 1;
            // Operations 0..5 add, 6..8 remove, and 9 changes the hole or the block size, each
            // with equal odds.
            const unsigned op = rng() % 10;
            bool regrouped = true;
            if (op < 6) {
                m.AddAddress(addr, size, 1, 100 + rng() % 1000);
                for (uint32_t a = addr; a < addr + size; ++a)
                    regs[int32_t(a)]++;
                // Only a change in the set of records forces a rebuild. A count that merely rises
                // or falls leaves the blocks and their values alone.
                regrouped = regs.size() != recordsBefore;
            } else if (op < 9) {
                m.RemoveAddress(addr, size, 1);
                for (uint32_t a = addr; a < addr + size; ++a)
                    if (regs.count(int32_t(a)) && --regs[int32_t(a)] == 0)
                        regs.erase(int32_t(a));
                regrouped = regs.size() != recordsBefore;
            } else if (rng() % 2) {
                hole = static_cast<int32_t>(rng() % 4);
                // Compared before the setter runs, so setting an equal value counts as no change.
                regrouped = hole != m.GetMaxHole();
                m.SetHoleSize(hole);
            } else {
                blockSize = static_cast<int32_t>(rng() % 5);
                regrouped = blockSize != m.GetMaxBlockItems();
                m.SetBlockSize(blockSize);
            }
            ExpectInvariants(m);
            const auto now = Snapshot(m);
            // Without a regrouping, blocks and cached values must match the earlier state exactly.
            // The scan check below is skipped, because a stray 99999 may remain.
            if (!regrouped) {
                ASSERT_EQ(now.size(), old.size());
                for (size_t i = 0; i < now.size(); ++i)
                    EXPECT_EQ(now[i].Values, old[i].Values);
                continue;
            }
            const auto expected = ModelRebuild(regs, hole, blockSize, old);
            ASSERT_EQ(now.size(), expected.size()) << "round " << round << " step " << step;
            for (size_t i = 0; i < now.size(); ++i) {
                SCOPED_TRACE(testing::Message()
                             << "round " << round << " step " << step << " block " << i);
                EXPECT_EQ(now[i].Start, expected[i].Start);
                EXPECT_EQ(now[i].End, expected[i].End);
                EXPECT_EQ(now[i].Values, expected[i].Values);
                // Model -1 means no old value fed this block, so the manager must have stamped it
                // with the rebuild time.
                if (expected[i].LastUpdate >= 0)
                    EXPECT_DOUBLE_EQ(now[i].LastUpdate, expected[i].LastUpdate);
                else
                    EXPECT_GT(now[i].LastUpdate, 2000.0); // the rebuild time
                const TRegisterRange* b = m.GetBlocks()[i];
                EXPECT_EQ(b->GetReadSuccess(), 0u);
                EXPECT_EQ(b->GetReadFaults(), 0u);
                EXPECT_EQ(b->GetLastError(), ioNone);
            }
            // After a rebuild, each block's scan time is the smallest MinScan among the records
            // inside its span.
            for (const TRegisterRange* b : m.GetBlocks()) {
                uint32_t scan = UINT32_MAX;
                for (const TMemoryRec& r : m.GetAddresses())
                    if (r.Address >= b->GetAddressStart() && r.Address <= b->GetAddressEnd())
                        scan = std::min(scan, uint32_t(r.MinScan));
                EXPECT_EQ(b->GetScanTime(), scan);
            }
        }
    }
}

// Changes made in a batch end where the same changes made one at a time end: the
// same records (counts and shortest scans), blocks and block scan times, and the
// cached values of every address that stayed registered throughout. Additions and
// removals mix, touch the same addresses, and the batch nests.
TEST(PLCMemoryManager, ABatchEndsWhereTheSameChangesOneByOneEnd) {
    TRandom32 rng(4711);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        TPLCMemoryManager single, batched;
        // Block sizes range over 0..5 here, where 0 means no limit.
        const int32_t hole = static_cast<int32_t>(rng() % 4);
        const int32_t blockSize = static_cast<int32_t>(rng() % 6);
        std::map<int32_t, int> regs;
        for (TPLCMemoryManager* m : {&single, &batched}) {
            m->SetHoleSize(hole);
            m->SetBlockSize(blockSize);
        }
        // Fifteen identical registrations give both managers the same starting blocks.
        for (int i = 0; i < 15; ++i) {
            const uint32_t addr = rng() % 50, size = rng() % 3 + 1, scan = 100 + rng() % 900;
            for (TPLCMemoryManager* m : {&single, &batched})
                m->AddAddress(addr, size, 1, scan);
            for (uint32_t a = addr; a < addr + size; ++a)
                regs[int32_t(a)]++;
        }
        // Address i holds 1000 + i, so a cached value shows which address it was read for.
        TArrayOfDouble answer(60);
        for (size_t i = 0; i < answer.size(); ++i)
            answer[i] = double(1000 + i);
        for (TPLCMemoryManager* m : {&single, &batched})
            m->SetValues(0, 60, 1, answer, ioOk);

        std::map<int32_t, int> lowest = regs; // lowest count each address reaches
        std::vector<int32_t> before;
        for (const TMemoryRec& r : batched.GetAddresses())
            before.push_back(r.Address);
        // Two nested batches. The inner one closes halfway through the changes, and the manager
        // must hold its regrouping until the outer EndUpdate.
        batched.BeginUpdate();
        batched.BeginUpdate();
        const int changes = 1 + int(rng() % 40);
        for (int i = 0; i < changes; ++i) {
            if (i == changes / 2)
                batched.EndUpdate(); // the outer batch is still open
            const uint32_t addr = rng() % 50, size = rng() % 3 + 1, scan = 100 + rng() % 900;
            const bool add = rng() % 2 == 0;
            for (TPLCMemoryManager* m : {&single, &batched})
                add ? m->AddAddress(addr, size, 1, scan) : m->RemoveAddress(addr, size, 1);
            for (uint32_t a = addr; a < addr + size; ++a) {
                int& count = regs[int32_t(a)];
                // The count is floored at 0 to mirror that removing an unregistered address is
                // ignored.
                count = add ? count + 1 : std::max(count - 1, 0);
                // Looking up lowest default-inserts 0, so an address first registered inside the
                // batch never counts as registered throughout.
                int& low = lowest[int32_t(a)]; // 0 for an address not registered before
                low = std::min(low, count);
            }
        }
        batched.EndUpdate();

        ExpectInvariants(batched);
        // Records must match one for one, in the same order, with the same addresses, counts and
        // MinScan.
        ASSERT_EQ(batched.GetAddresses().size(), single.GetAddresses().size());
        for (size_t i = 0; i < single.GetAddresses().size(); ++i) {
            const TMemoryRec& a = single.GetAddresses()[i];
            const TMemoryRec& b = batched.GetAddresses()[i];
            EXPECT_EQ(b.Address, a.Address);
            EXPECT_EQ(b.Count, a.Count) << "address " << a.Address;
            EXPECT_EQ(b.MinScan, a.MinScan) << "address " << a.Address;
        }
        ASSERT_EQ(Spans(batched), Spans(single));
        std::vector<int32_t> after;
        for (const TMemoryRec& r : batched.GetAddresses())
            after.push_back(r.Address);
        for (size_t i = 0; i < single.GetBlocks().size(); ++i) {
            const TRegisterRange* a = single.GetBlocks()[i];
            const TRegisterRange* b = batched.GetBlocks()[i];
            // A lowered scan interval reaches a block at the next regrouping; the batch
            // regroups once, at its end, when its addresses changed.
            uint32_t shortest = UINT32_MAX;
            for (const TMemoryRec& r : batched.GetAddresses())
                if (r.Address >= b->GetAddressStart() && r.Address <= b->GetAddressEnd())
                    shortest = std::min(shortest, uint32_t(r.MinScan));
            // When the record set ends as it began, the batch has nothing to regroup, and its scan
            // times must equal those of the one-by-one run.
            if (after != before)
                EXPECT_EQ(b->GetScanTime(), shortest) << "block " << i;
            else
                EXPECT_EQ(b->GetScanTime(), a->GetScanTime()) << "block " << i;
            // Only addresses whose count never reached zero must keep their cached value in both
            // managers, 1000 + address.
            for (int32_t addr = a->GetAddressStart(); addr <= a->GetAddressEnd(); ++addr) {
                const auto low = lowest.find(addr);
                if (low == lowest.end() || low->second == 0)
                    continue; // not registered throughout
                const int32_t at = addr - a->GetAddressStart();
                EXPECT_EQ(b->GetValue(at), 1000.0 + addr) << "address " << addr;
                EXPECT_EQ(a->GetValue(at), 1000.0 + addr) << "address " << addr;
            }
        }
    }
}

// A batch that both adds and removes addresses may leave a block of the same span and
// count holding another set, so the blocks it changed must be read again before their
// values count; a block far from its changes keeps holding the device's values, also
// when a later change keeps its span.
TEST(PLCMemoryManager, ABatchDistrustsOnlyTheBlocksItChanged) {
    TPLCMemoryManager m;
    m.SetHoleSize(5);
    // With hole 5, the registrations at 1000 and 1004 join over the one-address hole into
    // 1000..1006.
    m.AddAddress(0, 10, 1, 1000);
    m.AddAddress(1000, 3, 1, 1000);
    m.AddAddress(1004, 3, 1, 1000);
    ASSERT_EQ(Spans(m), (TSpans{{0, 9}, {1000, 1006}}));
    ASSERT_EQ(m.SetValues(0, 10, 1, TArrayOfDouble(10, 1.0), ioOk), 0);
    ASSERT_EQ(m.SetValues(1000, 7, 1, TArrayOfDouble(7, 2.0), ioOk), 0);

    m.BeginUpdate();
    // Address 5's only registration goes and 12 is added, so the batch changes the set of the
    // first block and moves its end to 12 (the gap 10..11 is within 5).
    m.RemoveAddress(5, 1, 1);
    m.AddAddress(12, 1, 1, 1000);
    m.EndUpdate();
    // Addresses 1004 and 1006 stay, so the block still spans 1000..1006 after this unbatched
    // removal.
    m.RemoveAddress(1005, 1, 1); // the far block keeps its span
    ASSERT_EQ(Spans(m), (TSpans{{0, 12}, {1000, 1006}}));

    struct TCase {
        uint32_t Address, Count;
        bool HasValues;
    };
    const TCase cases[] = {
        {12, 1, false},  // added by the batch: never read
        {0, 5, false},   // its block is new
        {1000, 3, true}, // far from the batch
        {1004, 1, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << c.Address);
        TRangeState state;
        // GetRangeState reports whether the range's cached values may be trusted without a new
        // read.
        m.GetRangeState(c.Address, c.Count, state);
        EXPECT_EQ(state.HasValues, c.HasValues);
    }
}

namespace {

// Blocks 10..12 and 20..22 (hole size 5).
class TwoBlocks : public testing::Test {
protected:
    void SetUp() override {
        // The hole between the blocks, 13..19, is seven addresses long, so the two ranges stay
        // apart.
        M.AddAddress(10, 3, 1, 1000);
        M.AddAddress(20, 3, 1, 1000);
        ASSERT_EQ(Spans(M), (TSpans{{10, 12}, {20, 22}}));
    }
    // at() throws std::out_of_range for a missing block, so a bad index fails the test instead of
    // reading past the vector.
    const TRegisterRange& B(size_t I) { return *M.GetBlocks().at(I); }
    TPLCMemoryManager M;
};

} // namespace

// SetValues stores whatever part of the answer falls inside blocks. It returns -1 as soon as any
// address of the answer is outside every block, and 0 otherwise.
TEST(PLCMemoryManager, SetValuesStoresTheCoveredPartAndReportsTheRest) {
    struct TCase {
        const char* Name;
        uint32_t Start;
        TArrayOfDouble Values;
        int32_t Result;
        TArrayOfDouble Block0, Block1;
    };
    const std::vector<TCase> cases = {
        {"exact block", 10, {1, 2, 3}, 0, {1, 2, 3}, {0, 0, 0}},
        {"inside a block", 11, {5, 6}, 0, {0, 5, 6}, {0, 0, 0}},
        {"starts before the block", 8, {7, 8, 9, 10}, -1, {9, 10, 0}, {0, 0, 0}},
        {"ends after the block", 21, {4, 5, 6}, -1, {0, 0, 0}, {0, 4, 5}},
        {"across both and the gap",
         10,
         {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 4, 5, 6},
         -1,
         {1, 2, 3},
         {4, 5, 6}},
        {"outside every block", 30, {1, 2}, -1, {0, 0, 0}, {0, 0, 0}},
        {"nothing to store", 10, {}, 0, {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLCMemoryManager m;
        m.AddAddress(10, 3, 1, 1000);
        m.AddAddress(20, 3, 1, 1000);
        EXPECT_EQ(m.SetValues(c.Start, uint32_t(c.Values.size()), 1, c.Values, ioOk), c.Result);
        EXPECT_EQ(m.GetBlocks()[0]->GetValues(), c.Block0);
        EXPECT_EQ(m.GetBlocks()[1]->GetValues(), c.Block1);
    }
}

TEST_F(TwoBlocks, SetValuesMarksBlocksReadAndSetFaultOnlyCounts) {
    const TDateTime before = CrossNow();
    // A stored answer stamps the block with the present time, counts one read and records ioOk.
    // The other block stays unread.
    EXPECT_EQ(M.SetValues(10, 3, 1, {1, 2, 3}, ioOk), 0);
    EXPECT_GE(B(0).GetLastUpdate(), before);
    EXPECT_EQ(B(0).GetReadSuccess(), 1u);
    EXPECT_EQ(B(0).GetLastError(), ioOk);
    EXPECT_EQ(B(1).GetReadSuccess(), 0u);

    M.GetBlocks()[0]->SetLastUpdate(before - 1.0);
    // Each block the range touches counts one fault and takes the error, while its values and
    // stamp stay. With the stamp a day old, the block is due.
    M.SetFault(11, 12, 1, ioTimeOut); // 11 .. 22: both blocks
    EXPECT_EQ(B(0).GetReadFaults(), 1u);
    EXPECT_EQ(B(1).GetReadFaults(), 1u);
    EXPECT_EQ(B(0).GetLastError(), ioTimeOut);
    EXPECT_EQ(B(0).GetValues(), (TArrayOfDouble{1, 2, 3}));
    EXPECT_DOUBLE_EQ(B(0).GetLastUpdate(), before - 1.0);
    EXPECT_TRUE(B(0).NeedRefresh());

    // A range that touches no block changes no counter or error.
    M.SetFault(13, 7, 1, ioCommError); // 13 .. 19: the gap only
    EXPECT_EQ(B(0).GetReadFaults(), 1u);
    EXPECT_EQ(B(1).GetLastError(), ioTimeOut);
}

TEST_F(TwoBlocks, GetValuesServesFromTheCache) {
    ASSERT_EQ(M.SetValues(10, 3, 1, {1, 2, 3}, ioOk), 0);
    // The result is 0 even with ioIllegalValue: SetValues reports coverage, and the IO result
    // becomes the block's last error.
    ASSERT_EQ(M.SetValues(20, 3, 1, {4, 5, 6}, ioIllegalValue), 0);
    M.GetBlocks()[0]->SetLastUpdate(100.0);
    M.GetBlocks()[1]->SetLastUpdate(200.0);

    struct TCase {
        const char* Name;
        uint32_t Start, Len;
        size_t Size;
        int32_t Result;
        TArrayOfDouble Values;
        TProtocolIOResult LastResult;
        TDateTime Stamp;
    };
    // The marker -1 is never stored, so it shows which slots GetValues left unwritten.
    const double u = -1; // left as it was
    const std::vector<TCase> cases = {
        {"one block", 11, 2, 2, 0, {2, 3}, ioOk, 100.0},
        {"second block", 20, 3, 3, 0, {4, 5, 6}, ioIllegalValue, 200.0},
        {"over the gap: last block wins",
         12,
         9,
         9,
         -1,
         {3, u, u, u, u, u, u, u, 4},
         ioIllegalValue,
         200.0},
        {"Len shorter than Values", 10, 2, 3, -1, {1, 2, u}, ioOk, 100.0},
        {"no block", 14, 3, 3, -1, {u, u, u}, ioNone, -5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TArrayOfDouble values(c.Size, u);
        TProtocolIOResult result = ioNone;
        TDateTime stamp = -5.0;
        EXPECT_EQ(M.GetValues(c.Start, c.Len, 1, values, result, stamp), c.Result);
        EXPECT_EQ(values, c.Values);
        EXPECT_EQ(result, c.LastResult);
        EXPECT_DOUBLE_EQ(stamp, c.Stamp);
    }
}

TEST(RegisterRange, StartsEmptyAndCountersNeverGoDown) {
    // The range is inclusive: 5..9 holds 5 addresses, so valid indexes run 0..4 and index 5
    // throws.
    TRegisterRange r(5, 9);
    EXPECT_EQ(r.GetSize(), 5);
    EXPECT_EQ(r.GetValues(), TArrayOfDouble(5, 0.0));
    EXPECT_DOUBLE_EQ(r.GetLastUpdate(), 0.0);
    EXPECT_EQ(r.GetLastError(), ioNone);
    EXPECT_EQ(r.GetScanTime(), 0u);
    EXPECT_TRUE(r.NeedRefresh());
    EXPECT_THROW(r.GetValue(5), std::out_of_range);

    // Setting a counter never lowers it: 4 then 2 leaves 4, and 3 then 1 leaves 3.
    r.SetReadOK(4);
    r.SetReadOK(2);
    r.SetReadFault(3);
    r.SetReadFault(1);
    EXPECT_EQ(r.GetReadSuccess(), 4u);
    EXPECT_EQ(r.GetReadFaults(), 3u);

    r.SetScanTime(60000);
    // Updated stamps the present time, so the block is not due while under 60000 ms have passed.
    r.Updated();
    EXPECT_FALSE(r.NeedRefresh());
    EXPECT_LE(r.GetMsecLastUpdate(), 1000);
    // A stamp 61000 ms old exceeds the 60000 ms scan time, so the block is due.
    r.SetLastUpdate(IncMilliSecond(CrossNow(), -61000));
    EXPECT_TRUE(r.NeedRefresh());
    // The wall clock went back an hour after the last read: the block is due now,
    // not an hour from now.
    r.SetLastUpdate(IncMilliSecond(CrossNow(), 3600000));
    // For a stamp an hour ahead, the elapsed time is reported as the size of the difference, about
    // an hour, which exceeds the scan time.
    EXPECT_GE(r.GetMsecLastUpdate(), 3599000);
    EXPECT_TRUE(r.NeedRefresh());
}
