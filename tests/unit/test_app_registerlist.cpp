#include "plctagnumber.h"
#include "registerlist.h"
#include "tageventlog.h"
#include "testdriver.h"

#include <gtest/gtest.h>

namespace {

// Addresses of the list's entries, in index order.
std::vector<uint32_t> Addresses(const TRegisterList& list) {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < list.Count(); ++i)
        out.push_back(list.Items(i)->GetMemAddress());
    return out;
}

std::vector<TTestDriver::TRegistration> Added(TTestDriver* driver) {
    std::vector<TTestDriver::TRegistration> out;
    for (const auto& r : driver->Registrations())
        if (r.Added)
            out.push_back(r);
    return out;
}

class RegisterListTest : public ::testing::Test {
protected:
    TTestDriverRig rig;
    TComponent owner{nullptr};
    TTagEventLog log;
    TRegisterList list;
};

} // namespace

TEST_F(RegisterListTest, BuildsOneTagPerAddressWithTheListSettingsAndTheDriverLast) {
    const TNotifyEvent change = log.On("change");
    const TNotifyEvent update = log.On("update");
    const TASyncValueChangeNotify async = log.OnAsync();
    list.SetPLCStation(5);
    list.SetOnValueChange(change);
    list.SetOnUpdate(update);
    list.SetOnAsyncValueChange(async);
    list.SetProtocolDriver(rig.Driver);

    list.Activate("10|11|40|", &owner, false); // the trailing "|" adds nothing
    ASSERT_EQ(Addresses(list), (std::vector<uint32_t>{10, 11, 40}));
    for (int32_t i = 0; i < list.Count(); ++i) {
        auto* tag = dynamic_cast<TPLCTagNumber*>(list.Items(i));
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->GetOwner(), &owner);
        EXPECT_EQ(tag->GetPLCStation(), 5u);
        EXPECT_EQ(tag->GetMemReadFunction(), 3u);
        EXPECT_EQ(tag->GetMemWriteFunction(), 16u);
        EXPECT_EQ(tag->GetProtocolDriver(), rig.Driver);
        EXPECT_EQ(tag->GetOnValueChange(), change);
        EXPECT_EQ(tag->GetOnUpdate(), update);
        EXPECT_EQ(tag->GetOnAsyncValueChange(), async);
        EXPECT_EQ(tag->GetRefreshTime(), 1000);
    }
    // Each tag registered once, already with its address: the driver came last.
    const auto added = Added(rig.Driver);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0].Address, 10);
    EXPECT_EQ(added[1].Address, 11);
    EXPECT_EQ(added[2].Address, 40);
    EXPECT_TRUE(rig.Driver->Registrations().size() == 3u);
}

TEST_F(RegisterListTest, DuplicatesAndLookupFindTheFirst) {
    list.Activate("10|10|$0B", &owner, false);
    ASSERT_EQ(Addresses(list), (std::vector<uint32_t>{10, 10, 11}));
    EXPECT_EQ(list.Find(10), list.Items(0));
    EXPECT_EQ(list.Find(11), list.Items(2));
    EXPECT_EQ(list.Find(12), nullptr);

    list.Activate("", &owner, false);
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(RegisterListTest, ReplacingAndClearingFreeTheOldTags) {
    list.SetProtocolDriver(rig.Driver);
    list.Activate("10|11|40", &owner, false);
    EXPECT_EQ(owner.ComponentCount(), 3);
    list.Activate("11", &owner, false);
    EXPECT_EQ(owner.ComponentCount(), 1); // the three old tags are gone
    EXPECT_EQ(Addresses(list), (std::vector<uint32_t>{11}));
    rig.Driver->ClearRegistrations();

    list.Activate("12", &owner, true); // append keeps the others
    EXPECT_EQ(Addresses(list), (std::vector<uint32_t>{11, 12}));

    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST_F(RegisterListTest, SettingsReachEveryTagAndTheDriverCanBeTakenAway) {
    list.SetProtocolDriver(rig.Driver);
    list.Activate("1|2", &owner, false);
    list.SetPLCStation(3);
    for (int32_t i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.Items(i)->GetPLCStation(), 3u);
    list.SetProtocolDriver(nullptr);
    for (int32_t i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.Items(i)->GetProtocolDriver(), nullptr);
    const auto regs = rig.Driver->Registrations();
    ASSERT_FALSE(regs.empty());
    EXPECT_FALSE(regs.back().Added);
}

TEST_F(RegisterListTest, ABadPieceGetsNoTagTheOthersStillDoAndTheErrorNamesIt) {
    EXPECT_EQ(list.Activate("10|x|11||12", &owner, false), "Invalid register address: \"x\"");
    EXPECT_EQ(Addresses(list), (std::vector<uint32_t>{10, 11, 12}));
}

// An address outside the Modbus registers gets no tag and is never registered (70000
// is not read as 4464); the error names the first refused piece, whatever the reason.
TEST_F(RegisterListTest, AddressesOutsideTheModbusRangeAreRefusedNotCut) {
    struct Case {
        const char* list;
        std::vector<uint32_t> addresses;
        const char* error; // "" for none
    };
    const Case cases[] = {
        {"0|65535|$FFFF", {0, 65535, 65535}, ""},
        {"70000", {}, "Register address outside the Modbus range 0 to 65535: \"70000\""},
        {"1|0x10000|2",
         {1, 2},
         "Register address outside the Modbus range 0 to 65535: \"0x10000\""},
        {"-1|3", {3}, "Register address outside the Modbus range 0 to 65535: \"-1\""},
        {"4|x|-5", {4}, "Invalid register address: \"x\""},
        {"2147483648|6", {6}, "Invalid register address: \"2147483648\""},
    };
    list.SetProtocolDriver(rig.Driver);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        rig.Driver->ClearRegistrations();
        EXPECT_EQ(list.Activate(c.list, &owner, false), c.error);
        EXPECT_EQ(Addresses(list), c.addresses);
        std::vector<uint32_t> registered;
        for (const auto& r : Added(rig.Driver))
            registered.push_back(uint32_t(r.Address));
        EXPECT_EQ(registered, c.addresses);
    }
}

// Values that share a register are read in one request, so a run of overlapping values
// longer than one read (125 registers) could only be read cut inside a value: the value
// that would make the run so long is refused, naming the run; a value beside the run
// (no shared register), on another station or in another table is not part of it, and
// a list added later joins the runs of the list before it.
TEST_F(RegisterListTest, OverlappingValuesLongerThanOneReadAreRefused) {
    // 41 u64 values at 0, 3, ..., 120, each sharing its first register with the one
    // before: one run of 124 registers (0 to 123).
    std::string chain;
    std::vector<uint32_t> chainAddresses;
    for (uint32_t a = 0; a <= 120; a += 3) {
        chain += (chain.empty() ? "hr" : "|hr") + std::to_string(a) + ":u64";
        chainAddresses.push_back(a);
    }
    auto with = [&](std::vector<uint32_t> more) {
        std::vector<uint32_t> all = chainAddresses;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::string refused = "Invalid register entry: \"hr123:u64\": it overlaps other "
                                "values in a run of 127 registers, one read gives at most 125";
    struct Case {
        std::string list;
        std::vector<uint32_t> addresses;
        std::string error;
    };
    const Case cases[] = {
        {"hr0:u64|hr3:u64", {0, 3}, ""},
        {chain, chainAddresses, ""},
        {chain + "|hr124:u64|hr122", with({124, 122}), ""},
        {chain + "|hr123:u64|hr200:u64", with({200}), refused},
        {chain + "|2/hr123:u64|ir123:u64", with({123, 123}), ""},
    };
    list.SetProtocolDriver(rig.Driver);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list.substr(0, 40));
        EXPECT_EQ(list.Activate(c.list, &owner, false), c.error);
        EXPECT_EQ(Addresses(list), c.addresses);
    }
    list.Activate(chain, &owner, false);
    EXPECT_EQ(list.Activate("hr123:u64", &owner, true), refused);
    EXPECT_EQ(Addresses(list), chainAddresses);
}

// A list longer than a list may be is refused as a whole, before anything changes,
// however it is made up; at the limit it is taken. A long piece is named shortened.
TEST_F(RegisterListTest, ListsAboveTheLimitAreRefusedAndLongPiecesShortened) {
    list.Activate("7|8", &owner, false);
    auto repeat = [](const std::string& piece, int32_t times) {
        std::string text;
        for (int32_t i = 0; i < times; ++i)
            text += piece;
        return text;
    };
    const std::string tooMany = "Too many registers in one list: 65537, at most 65536";
    for (const std::string& cfg :
         {repeat("1|", kMaxRegisterListEntries + 1), repeat("|", kMaxRegisterListEntries + 1),
          repeat("|", kMaxRegisterListEntries) + "5"}) {
        EXPECT_EQ(list.Activate(cfg, &owner, false), tooMany) << cfg.size() << " characters";
        EXPECT_EQ(Addresses(list), (std::vector<uint32_t>{7, 8})); // still scanned
    }

    std::string atLimit = repeat("3|", kMaxRegisterListEntries);
    EXPECT_EQ(list.Activate(atLimit, &owner, false), "");
    EXPECT_EQ(list.Count(), kMaxRegisterListEntries);

    EXPECT_EQ(list.Activate(std::string(1000000, '9'), &owner, false),
              "Invalid register address: \"" + std::string(32, '9') + "...\"");
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(RegisterListTest, ATagDestroyedByItsOwnerLeavesTheList) {
    {
        TComponent shortLived(nullptr);
        list.Activate("1|2", &shortLived, false);
        ASSERT_EQ(list.Count(), 2);
    }
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Find(1), nullptr);
}
