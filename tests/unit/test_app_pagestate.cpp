// What the page is told of its registers, its writes and the link: the texts of
// driver results and link phases, and TRegisterStates on numeric tags served by the
// test driver through the real driver threads.
#include "pagestate.h"
#include "plctagnumber.h"
#include "testdriver.h"
#include "testport.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using TTexts = std::vector<std::string>;

TEST(PageStateTexts, DriverResultsAndLinkPhases) {
    const struct {
        TProtocolIOResult Result;
        const char* Text;
    } results[] = {
        {ioOk, "ok"},
        {ioNullDriver, "no link"},
        {ioTimeOut, "timeout"},
        {ioEmptyPacket, "timeout"}, // not even the start of an answer came
        {ioIllegalFunction, "exception 1"},
        {ioIllegalRegAddress, "exception 2"},
        {ioIllegalValue, "exception 3"},
        {ioPLCError, "exception 4"},
        {ioAcknowledge, "exception 5"},
        {ioBusy, "exception 6"},
        {ioNACK, "exception 7"},
        {ioMemoryParityError, "exception 8"},
        {ioGatewayUnavailable, "exception 10"},
        {ioDeviceGatewayFailedToRespond, "exception 11"},
        {ioCommError, "comm error"},
        {ioDriverError, "comm error"},
        {ioNone, "comm error"},
        {ioReadOnlyProtocol, "read only"},
    };
    for (const auto& r : results) {
        SCOPED_TRACE(r.Text);
        EXPECT_EQ(ResultStateText(r.Result), r.Text);
    }
    // A write is confirmed, refused, of unknown outcome once it went out, or not sent:
    // no answer never reads as a write that failed without effect.
    const struct {
        TProtocolIOResult Result;
        const char* Text;
    } writes[] = {
        {ioOk, "ok"},
        {ioIllegalRegAddress, "exception 2"},
        {ioDeviceGatewayFailedToRespond, "exception 11"},
        {ioTimeOut, "unknown: timeout"},
        {ioEmptyPacket, "unknown: timeout"},
        {ioCommError, "unknown: comm error"},
        {ioDriverError, "unknown: comm error"},
        {ioNullDriver, "not sent: no link"},
        {ioReadOnlyProtocol, "not sent: read only"},
        {ioIllegalMemoryAddress, "not sent: invalid address"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.Text);
        EXPECT_EQ(WriteStateText(w.Result), w.Text);
    }
    const struct {
        TLinkPhase Phase;
        const char* Device;
        const char* Text;
    } links[] = {
        {lpConnected, "TCP", "connected TCP"},
        {lpConnecting, "TCP", "connecting TCP"},
        {lpReconnecting, "TCP", "reconnecting TCP"},
        {lpConnected, "RTU", "connected RTU"},
        {lpLost, "RTU", "lost RTU"},
        {lpClosed, "???", "closed ???"},
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.Text);
        EXPECT_EQ(LinkStateText(l.Phase, l.Device), l.Text);
    }
}

// A register keeps the state it was told as a small code: two results must share a
// code exactly when the page reads the same text for them, or a change from one
// exception to another would go untold (or an unchanged text be told again).
TEST(PageStateTexts, StateCodesStandForTheirTextsOneToOne) {
    std::vector<TProtocolIOResult> results;
    for (int32_t r = ioNone; r <= ioReadOnlyProtocol; ++r)
        results.push_back(static_cast<TProtocolIOResult>(r));
    for (TProtocolIOResult a : results) {
        SCOPED_TRACE("result " + std::to_string(a));
        EXPECT_NE(ResultStateCode(a), scNone);
        EXPECT_EQ(StateCodeText(ResultStateCode(a)), ResultStateText(a));
        for (TProtocolIOResult b : results)
            EXPECT_EQ(ResultStateCode(a) == ResultStateCode(b),
                      ResultStateText(a) == ResultStateText(b))
                << "and result " << b;
    }
    EXPECT_EQ(StateCodeText(scNone), "");
    EXPECT_EQ(StateCodeText(scNoLink), "no link");
}

// Registers on the test driver (its port open), read every 20 ms; every state and
// write outcome told is kept as "address state" and "address value state".
class RegisterStatesTest : public ::testing::Test {
protected:
    RegisterStatesTest()
        : states(
              [this](const std::string& A, const std::string& S) { told.push_back(A + " " + S); },
              [this](const std::string& A, const std::string& V, const std::string& S) {
                  writes.push_back(A + " " + V + " " + S);
              }) {}
    ~RegisterStatesTest() override {
        for (auto& tag : tags)
            tag->SetProtocolDriver(nullptr);
    }

    TPLCTagNumber* Tag(uint32_t Address, TProtocolDriver* Driver) {
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        tag->SetMemReadFunction(3);
        tag->SetMemWriteFunction(16);
        tag->SetMemAddress(Address);
        tag->SetRefreshTime(20);
        tag->SetProtocolDriver(Driver);
        tags.push_back(std::move(tag));
        return tags.back().get();
    }
    bool WaitTold(const TTexts& Expected) {
        return PumpUntil([&] { return told == Expected; });
    }
    bool WaitWrites(const TTexts& Expected) {
        return PumpUntil([&] { return writes == Expected; });
    }
    // Pumps a while: several reads of every register.
    static void Settle() { PumpFor(150); }

    TTestDriverRig rig;
    TTexts told, writes;
    TRegisterStates states;
    std::vector<std::unique_ptr<TPLCTagNumber>> tags;
};

TEST_F(RegisterStatesTest, ARegisterIsToldItsStateOnChangesOnly) {
    TPLCTagNumber* tag = Tag(10, rig.Driver);
    states.Watch(tag);
    EXPECT_EQ(told, TTexts{"10 no link"}); // known at once
    states.SetLinkUp(true);
    ASSERT_TRUE(WaitTold({"10 no link", "10 ok"}));
    Settle();
    EXPECT_EQ(told.size(), 2u); // many reads, one state

    rig.Driver->SetResult(ioIllegalRegAddress);
    ASSERT_TRUE(WaitTold({"10 no link", "10 ok", "10 exception 2"}));
    rig.Driver->SetResult(ioOk);
    ASSERT_TRUE(WaitTold({"10 no link", "10 ok", "10 exception 2", "10 ok"}));

    // The link goes: told at once; reads still coming meanwhile count for nothing, and
    // the value read before is not "ok" again until a read after the link is back.
    states.SetLinkUp(false);
    EXPECT_EQ(told.back(), "10 no link");
    Settle();
    EXPECT_EQ(told.back(), "10 no link");
    rig.Driver->SetResult(ioBusy);
    states.SetLinkUp(true);
    EXPECT_EQ(told.back(), "10 no link");
    ASSERT_TRUE(PumpUntil([&] { return told.back() == "10 exception 6"; }));
    EXPECT_EQ(told.size(), 6u);

    // A register activated while the link is up waits for its first result.
    rig.Driver->SetResult(ioOk);
    states.Watch(Tag(11, rig.Driver));
    EXPECT_EQ(told.back(), "10 exception 6");
    EXPECT_TRUE(PumpUntil([&] { return told.back() == "11 ok"; }));
}

// A change of the link is told register by register in the order the page activated
// them; a register freed meanwhile is told nothing more.
TEST_F(RegisterStatesTest, ALinkChangeIsToldInActivationOrder) {
    states.SetLinkUp(true);
    for (const uint32_t address : {30u, 10u, 20u})
        states.Watch(Tag(address, rig.Driver));
    ASSERT_TRUE(PumpUntil([&] { return told.size() == 3; }));
    tags[1]->SetProtocolDriver(nullptr);
    tags.erase(tags.begin() + 1); // register 10 goes
    states.Watch(Tag(40, rig.Driver));
    ASSERT_TRUE(PumpUntil([&] { return told.size() == 4; }));
    states.SetLinkUp(false);
    EXPECT_EQ(TTexts(told.begin() + 4, told.end()),
              (TTexts{"30 no link", "20 no link", "40 no link"}));
}

TEST_F(RegisterStatesTest, EveryWriteIsToldItsOutcomeInOrder) {
    states.SetLinkUp(true);
    TPLCTagNumber* tag = Tag(10, rig.Driver);
    states.Watch(tag);
    states.Write(tag, 5);
    states.Write(tag, 6);
    ASSERT_TRUE(WaitWrites({"10 5 ok", "10 6 ok"}));
    EXPECT_EQ(rig.Driver->GetWord(10), 6.0);

    rig.Driver->SetResult(ioIllegalValue);
    states.Write(tag, 7);
    ASSERT_TRUE(WaitWrites({"10 5 ok", "10 6 ok", "10 7 exception 3"}));
    rig.Driver->SetResult(ioTimeOut);
    states.Write(tag, 17);
    ASSERT_TRUE(WaitWrites({"10 5 ok", "10 6 ok", "10 7 exception 3", "10 17 unknown: timeout"}));
    rig.Driver->SetResult(ioOk);
    EXPECT_EQ(rig.Driver->GetWord(10), 6.0);

    // No link: told at once, nothing reaches the driver, nothing is sent later.
    const size_t requests = rig.Driver->Requests().size();
    rig.Port->SetActive(false);
    writes.clear();
    states.Write(tag, 8);
    EXPECT_EQ(writes, TTexts{"10 8 not sent: no link"});
    rig.Port->SetActive(true);
    Settle();
    EXPECT_EQ(rig.Driver->Requests().size(), requests);
    EXPECT_EQ(rig.Driver->GetWord(10), 6.0);
    EXPECT_EQ(writes.size(), 1u);

    // A register without a driver has no link either (its own value is not touched).
    writes.clear();
    TPLCTagNumber* loose = Tag(20, nullptr);
    states.Write(loose, 9);
    EXPECT_EQ(writes, TTexts{"20 9 not sent: no link"});
    EXPECT_EQ(loose->GetValue(), 0.0);
}

TEST_F(RegisterStatesTest, AWriteNeverGoesWithoutAnOutcome) {
    states.SetLinkUp(true);
    TPLCTagNumber* tag = Tag(10, rig.Driver);

    // A value beyond the register's limits: refused before anything is sent, told once.
    tag->SetMaxLimit(100);
    tag->SetEnableMaxValue(true);
    EXPECT_EQ(states.Write(tag, 200), SOutOfBounds); // the tag's refusal, for the status bar
    EXPECT_EQ(writes, TTexts{"10 200 not sent: invalid value"});

    // The register goes before the device's answer arrives: the write went out, its
    // outcome is not known.
    writes.clear();
    states.Write(tag, 50); // its answer needs the main thread, which goes on here

    EXPECT_TRUE(writes.empty());
    tags.back()->SetProtocolDriver(nullptr);
    tags.pop_back();
    EXPECT_EQ(writes, TTexts{"10 50 unknown: deactivated"});
    Settle();
    EXPECT_EQ(writes.size(), 1u);

    // The register is registered anew (another station) before the device's answer
    // arrives: that answer can no longer come back. The write is told "unknown" when the
    // registrations are said to have changed, or at the latest with the next outcome,
    // which is the next write's own.
    for (const bool said : {true, false}) {
        SCOPED_TRACE(said ? "registrations said to have changed" : "not said");
        writes.clear();
        TPLCTagNumber* moved = Tag(12, rig.Driver);
        states.Write(moved, 3); // its answer needs the main thread, which goes on here
        moved->SetPLCStation(moved->GetPLCStation() + 1);
        if (said) {
            states.RegistrationsChanged();
            EXPECT_EQ(writes, TTexts{"12 3 unknown: device changed"});
        }
        states.Write(moved, 4);
        ASSERT_TRUE(WaitWrites({"12 3 unknown: device changed", "12 4 ok"}));
        tags.back()->SetProtocolDriver(nullptr);
        tags.pop_back();
    }

    // Once silenced (the window is going), nothing more is told.
    TPLCTagNumber* other = Tag(11, rig.Driver);
    states.Write(other, 1);
    const size_t toldBefore = told.size();
    states.Silence();
    tags.back()->SetProtocolDriver(nullptr);
    tags.pop_back();
    states.SetLinkUp(false);
    EXPECT_EQ(writes, (TTexts{"12 3 unknown: device changed", "12 4 ok"}));
    EXPECT_EQ(told.size(), toldBefore);
}

} // namespace
