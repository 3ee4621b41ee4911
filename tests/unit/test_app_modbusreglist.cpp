/*
 * Tests for TMBRegList. StartReadMBRegs turns a "|"-separated address string into one numeric tag
 * per address. The list copies its station, functions, events and driver onto each tag. The tests
 * also cover registration with the test driver, lookup by address, and tag lifetime under
 * FreeOnDelete, Clear, Delete and destruction by the owner. Each test works on the fixture's rig,
 * owner, event log and list. Two helpers reduce the list and the driver's registration record to
 * vectors that can be compared whole.
 */
#include "hsexception.h"
#include "plctagnumber.h"
#include "tageventlog.h"
#include "testdriver.h"
#include "umodbusreglist.h"

#include <gtest/gtest.h>

namespace {

// Addresses of the list's entries, in index order.
std::vector<uint32_t> Addresses(const TMBRegList& list) {
    // Walks Count and Items so the comparison also checks the order in which StartReadMBRegs built
    // the entries.
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < list.Count(); ++i)
        out.push_back(list.Items(i)->GetMemAddress());
    return out;
}

// Keeps only the registrations flagged Added and drops removals, so a test can count how often
// tags were attached to the driver.
std::vector<TTestDriver::TRegistration> Added(TTestDriver* driver) {
    std::vector<TTestDriver::TRegistration> out;
    for (const auto& r : driver->Registrations())
        if (r.Added)
            out.push_back(r);
    return out;
}

// Members are destroyed in reverse order: list first, then log and owner (with the tags it owns),
// and rig last, so the driver outlives every tag.
class MBRegListTest : public ::testing::Test {
protected:
    TTestDriverRig rig;
    TComponent owner{nullptr};
    TTagEventLog log;
    TMBRegList list;
};

} // namespace

TEST_F(MBRegListTest, BuildsOneTagPerAddressWithTheListSettingsAndTheDriverLast) {
    list.SetPLCStation(5);
    list.SetOnValueChange(log.On("change"));
    list.SetOnUpdate(log.On("update"));
    list.SetOnAsyncValueChange(log.OnAsync());
    list.SetProtocolDriver(rig.Driver);

    // Three non-empty pieces give three tags in string order; the empty piece after the last "|"
    // gives none.
    list.StartReadMBRegs("10|11|40|", &owner, false); // the trailing "|" adds nothing
    ASSERT_EQ(Addresses(list), (std::vector<uint32_t>{10, 11, 40}));
    for (int32_t i = 0; i < list.Count(); ++i) {
        auto* tag = dynamic_cast<TPLCTagNumber*>(list.Items(i));
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->GetOwner(), &owner);
        EXPECT_EQ(tag->GetPLCStation(), 5u);
        // 3 and 16 are the Modbus function codes for reading holding registers and writing
        // multiple registers, expected on a tag the list has not overridden.
        EXPECT_EQ(tag->GetMemReadFunction(), 3u);
        EXPECT_EQ(tag->GetMemWriteFunction(), 16u);
        EXPECT_EQ(tag->GetProtocolDriver(), rig.Driver);
        EXPECT_EQ(tag->GetOnValueChange(), list.GetOnValueChange());
        EXPECT_EQ(tag->GetOnUpdate(), list.GetOnUpdate());
        EXPECT_EQ(tag->GetOnAsyncValueChange(), list.GetOnAsyncValueChange());
        EXPECT_EQ(tag->GetRefreshTime(), 1000);
    }
    // Each tag registered once, already with its address: the driver came last.
    const auto added = Added(rig.Driver);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0].Address, 10);
    EXPECT_EQ(added[1].Address, 11);
    EXPECT_EQ(added[2].Address, 40);
    // Three records in all means no tag was registered before its address was set and then
    // registered again.
    EXPECT_TRUE(rig.Driver->Registrations().size() == 3u);
}

TEST_F(MBRegListTest, DuplicatesAndLookupFindTheFirst) {
    // "$0B" is hex 11; the duplicate 10 is kept as its own tag, and lookup returns the earlier one
    // at index 0.
    list.StartReadMBRegs("10|10|$0B", &owner, false);
    ASSERT_EQ(Addresses(list), (std::vector<uint32_t>{10, 10, 11}));
    EXPECT_EQ(list.LocateMBRegByAddr(10), list.Items(0));
    EXPECT_EQ(list.LocateMBRegByAddr(11), list.Items(2));
    EXPECT_EQ(list.LocateMBRegByAddr(12), nullptr);

    // Without append, an empty string empties the list.
    list.StartReadMBRegs("", &owner, false);
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(MBRegListTest, ReplacingFreesTheOldTagsOnlyWithFreeOnDelete) {
    list.SetProtocolDriver(rig.Driver);
    // With FreeOnDelete set, replacing the list destroys the old tags, so the owner's component
    // count falls from 3 to 1.
    list.FreeOnDelete = true;
    list.StartReadMBRegs("10|11|40", &owner, false);
    EXPECT_EQ(owner.ComponentCount(), 3);
    list.StartReadMBRegs("11", &owner, false);
    EXPECT_EQ(owner.ComponentCount(), 1); // the three old tags are gone
    EXPECT_EQ(Addresses(list), (std::vector<uint32_t>{11}));
    rig.Driver->ClearRegistrations();

    // Append keeps 11 and adds 12, so the owner holds 2 tags here.
    list.StartReadMBRegs("12", &owner, true); // append keeps the others
    EXPECT_EQ(Addresses(list), (std::vector<uint32_t>{11, 12}));

    TMBRegList keeping; // FreeOnDelete false: clearing leaves the tags alive
    keeping.StartReadMBRegs("1|2", &owner, false);
    TPLCTag* survivor = keeping.Items(0);
    keeping.Clear();
    EXPECT_EQ(keeping.Count(), 0);
    // 2 tags from list plus 2 from keeping gives 4; Clear freed none of them.
    EXPECT_EQ(owner.ComponentCount(), 4);
    EXPECT_EQ(survivor->GetMemAddress(), 1u);

    // Delete always destroys its tag.
    list.Delete(0);
    EXPECT_EQ(Addresses(list), (std::vector<uint32_t>{12}));
    // Removing tag 11 takes the owner's count from 4 to 3.
    EXPECT_EQ(owner.ComponentCount(), 3);
}

// Settings changed after the tags exist still reach every tag, and dropping the driver leaves a
// removal as the driver's last record.
TEST_F(MBRegListTest, SettingsReachEveryTagAndTheDriverCanBeTakenAway) {
    list.SetProtocolDriver(rig.Driver);
    list.StartReadMBRegs("1|2", &owner, false);
    list.SetPLCStation(3);
    list.SetMemReadFunction(4);
    list.SetMemWriteFunction(6);
    for (int32_t i = 0; i < list.Count(); ++i) {
        EXPECT_EQ(list.Items(i)->GetPLCStation(), 3u);
        EXPECT_EQ(list.Items(i)->GetMemReadFunction(), 4u);
        EXPECT_EQ(list.Items(i)->GetMemWriteFunction(), 6u);
    }
    list.SetProtocolDriver(nullptr);
    for (int32_t i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.Items(i)->GetProtocolDriver(), nullptr);
    const auto regs = rig.Driver->Registrations();
    ASSERT_FALSE(regs.empty());
    EXPECT_FALSE(regs.back().Added);
}

TEST_F(MBRegListTest, ABadPieceGetsNoTagTheOthersStillDoAndTheErrorNamesIt) {
    list.FreeOnDelete = true;
    try {
        // The bad piece "x" and the empty piece give no tag, but the pieces after them still do;
        // the error comes after the whole string is read and names only "x".
        list.StartReadMBRegs("10|x|11||12", &owner, false);
        FAIL() << "no error for a register list with a bad piece";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid register address: \"x\"");
    }
    EXPECT_EQ(Addresses(list), (std::vector<uint32_t>{10, 11, 12}));
}

TEST_F(MBRegListTest, ATagDestroyedByItsOwnerLeavesTheList) {
    {
        // Destroying shortLived destroys its tags, and the list drops them, so Count and lookup
        // see nothing afterwards.
        TComponent shortLived(nullptr);
        list.StartReadMBRegs("1|2", &shortLived, false);
        ASSERT_EQ(list.Count(), 2);
    }
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.LocateMBRegByAddr(1), nullptr);
}
