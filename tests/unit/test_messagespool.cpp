/*
 * Tests a message queue that hands out priority posts before normal ones, each group in the order
 * it was posted. PostMessage queues an identifier with two pointer parameters and a priority flag.
 * PeekMessage returns the first message whose identifier lies in a range, removing it only when
 * asked, and MsgCount tracks what is left. The tests cover ordering, the range filter and its zero
 * bounds, and removal from the middle and the end.
 */
#include "messagespool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Posted {
    uint32_t id;
    bool priority;
};

// Takes and removes messages until PeekMessage finds none; with the default zero bounds every
// identifier matches, so the result is the whole queue in delivery order.
std::vector<uint32_t> DrainIds(TMessageSpool& spool, uint32_t lo = 0, uint32_t hi = 0) {
    std::vector<uint32_t> ids;
    TMSMsg msg;
    while (spool.PeekMessage(msg, lo, hi, true))
        ids.push_back(msg.MsgID);
    return ids;
}

} // namespace

TEST(MessageSpool, PriorityMessagesComeFirstInPostingOrder) {
    struct Case {
        std::string name;
        std::vector<Posted> posts;
        std::vector<uint32_t> expected;
    };
    // Every priority identifier comes first: for example, posts of 1 normal, 2 priority and 3
    // normal drain as 2, 1, 3.
    const std::vector<Case> cases = {
        {"normal A, priority B, normal C", {{1, false}, {2, true}, {3, false}}, {2, 1, 3}},
        {"priority after a lone normal", {{1, false}, {2, true}}, {2, 1}},
        {"priorities only keep order", {{1, true}, {2, true}, {3, true}}, {1, 2, 3}},
        {"normals only keep order", {{1, false}, {2, false}, {3, false}}, {1, 2, 3}},
        {"mixed", {{1, true}, {2, false}, {3, true}, {4, false}, {5, true}}, {1, 3, 5, 2, 4}},
    };
    for (const auto& c : cases) {
        TMessageSpool spool;
        for (const auto& p : c.posts)
            spool.PostMessage(p.id, nullptr, nullptr, p.priority);
        EXPECT_EQ(spool.MsgCount(), static_cast<int32_t>(c.posts.size())) << c.name;
        EXPECT_EQ(DrainIds(spool), c.expected) << c.name;
        EXPECT_EQ(spool.MsgCount(), 0) << c.name;
    }
}

TEST(MessageSpool, FilterSkipsOtherIdentifiersAndKeepsBoundary) {
    TMessageSpool spool;
    spool.PostMessage(7, nullptr, nullptr, false);
    spool.PostMessage(205, nullptr, nullptr, false);
    spool.PostMessage(204, nullptr, nullptr, true);
    spool.PostMessage(9, nullptr, nullptr, false);

    TMSMsg msg;
    // 204 was posted after 205 but as priority, so within the 204..205 range it comes first, while
    // 7 and 9 stay queued.
    ASSERT_TRUE(spool.PeekMessage(msg, 204, 205, true));
    EXPECT_EQ(msg.MsgID, 204u);
    EXPECT_TRUE(msg.Priority);
    ASSERT_TRUE(spool.PeekMessage(msg, 204, 205, true));
    EXPECT_EQ(msg.MsgID, 205u);
    EXPECT_FALSE(spool.PeekMessage(msg, 204, 205, true));

    // Removing the first normal message from the middle must keep later priority
    // posts ahead of the remaining normal ones.
    spool.PostMessage(300, nullptr, nullptr, true);
    EXPECT_EQ(DrainIds(spool), (std::vector<uint32_t>{300, 7, 9}));
}

TEST(MessageSpool, ZeroFilterBoundTakesTheHeadAndPeekDoesNotRemove) {
    TMessageSpool spool;
    int payload = 42;
    spool.PostMessage(7, &payload, reinterpret_cast<void*>(uintptr_t{3}), false);
    spool.PostMessage(204, nullptr, nullptr, false);

    TMSMsg first, second;
    // A zero on either bound turns the filter off: both peeks return 7 although it lies outside
    // 204..205, and with the remove flag false the same head is seen twice and the count stays 2.
    ASSERT_TRUE(spool.PeekMessage(first, 0, 205, false));
    ASSERT_TRUE(spool.PeekMessage(second, 204, 0, false));
    EXPECT_EQ(first.MsgID, 7u);
    EXPECT_EQ(second.MsgID, 7u);
    EXPECT_EQ(first.wParam, &payload);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.lParam), 3u);
    EXPECT_EQ(spool.MsgCount(), 2);
}

TEST(MessageSpool, RemovingTheLastNodeKeepsTailConsistent) {
    TMessageSpool spool;
    spool.PostMessage(1, nullptr, nullptr, false);
    spool.PostMessage(2, nullptr, nullptr, false);
    TMSMsg msg;
    // After 2, the last node, is taken by the filter, the order 4, 1, 3 shows that the later
    // normal post 3 is linked after 1.
    ASSERT_TRUE(spool.PeekMessage(msg, 2, 2, true));
    spool.PostMessage(3, nullptr, nullptr, false);
    spool.PostMessage(4, nullptr, nullptr, true);
    EXPECT_EQ(DrainIds(spool), (std::vector<uint32_t>{4, 1, 3}));
}

TEST(MessageSpool, ReusedNodesKeepTheOrderAndCarryNoOldLinks) {
    // Taken nodes are kept for reuse; a queue that has cycled many messages (more
    // than it keeps) must still order and unlink correctly.
    TMessageSpool spool;
    // Each round posts 100 messages with every multiple of 3 as priority, so the 33 priorities (3
    // to 99) must drain before the 67 normal ones.
    for (int round = 0; round < 3; ++round) {
        for (uint32_t id = 1; id <= 100; ++id)
            spool.PostMessage(id, nullptr, nullptr, id % 3 == 0);
        std::vector<uint32_t> expected;
        for (uint32_t id = 3; id <= 100; id += 3)
            expected.push_back(id);
        for (uint32_t id = 1; id <= 100; ++id)
            if (id % 3 != 0)
                expected.push_back(id);
        EXPECT_EQ(DrainIds(spool), expected) << "round " << round;
        EXPECT_EQ(spool.MsgCount(), 0);
    }
}
