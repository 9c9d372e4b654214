// NMT exports against the frames they put on the virtual bus and the slave
// state table fed by frames from the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "canopen/nmt.h"
#include "korbex.h"
#include "support/bus_recorder.h"

namespace {

using namespace std::chrono_literals;

class NmtApi : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
        ASSERT_TRUE(initDLL(1000));
        // start-up ends with the master's boot-up; start each case on a clean trace
        ASSERT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return f.id == 0x700 && !f.rtr; }));
        bus.clear();
    }
    void TearDown() override { freeDLL(); }

    // Waits until the master's table shows `state` for `nodeId`.
    static bool waitForState(uint8_t nodeId, uint32_t state) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (getSlaveNodeState(nodeId) == state) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // A slave reports its state on the bus; waits until the master took it.
    bool heard(uint8_t nodeId, uint8_t state) {
        standin::BusFrame f;
        f.id = 0x700u + nodeId;
        f.len = 1;
        f.data[0] = state;
        bus.send(f);
        return waitForState(nodeId, state & 0x7F);
    }

    // Has the bus seen exactly this frame (candump text) since the last clear?
    bool sawFrame(const std::string& candump) {
        const auto want = testbus::fromCandump(candump);
        return bus.waitFor([&](const standin::BusFrame& f) { return testbus::toCandump(f) == testbus::toCandump(want); });
    }

    testbus::BusRecorder bus;
};

struct CommandCase {
    uint8_t nodeId;
    uint8_t command;
    const char* frame;
};

TEST_F(NmtApi, SetSlaveNodeStateSendsTheCommandAsGiven) {
    const CommandCase cases[] = {
        {0, 129, "000#8100"},  // reset node, all nodes
        {5, 1, "000#0105"},    // start node 5
        {127, 2, "000#027F"},
        {200, 128, "000#80C8"},  // neither value is checked
        {3, 7, "000#0703"},
    };
    for (const auto& c : cases) {
        bus.clear();
        EXPECT_TRUE(setSlaveNodeState(c.nodeId, c.command)) << c.frame;
        EXPECT_TRUE(sawFrame(c.frame)) << c.frame;
    }
}

TEST_F(NmtApi, SetSlaveNodeStateLeavesTheTableAlone) {
    ASSERT_TRUE(heard(3, 0x05));
    EXPECT_TRUE(setSlaveNodeState(0, NMT_RESET_NODE));
    EXPECT_TRUE(sawFrame("000#8100"));
    EXPECT_TRUE(setSlaveNodeState(3, NMT_STOP_REMOTE_NODE));
    EXPECT_TRUE(sawFrame("000#0203"));
    EXPECT_EQ(getSlaveNodeState(3), 0x05u);
    EXPECT_EQ(getSlaveNodeState(4), 0x0Fu);
}

TEST_F(NmtApi, TableFollowsErrorControlFramesFromTheBus) {
    EXPECT_EQ(getSlaveNodeState(6), 0x0Fu);  // never heard of
    EXPECT_TRUE(heard(6, 0x7F));
    EXPECT_TRUE(heard(6, 0x00));  // boot-up
    EXPECT_TRUE(heard(6, 0x85));  // node-guard reply, toggle bit set
    EXPECT_TRUE(heard(127, 0x04));
    EXPECT_EQ(getSlaveNodeState(6), 0x05u);
}

TEST_F(NmtApi, RequestForOneNodeMarksItUnknownAndSendsAGuardRequest) {
    ASSERT_TRUE(heard(3, 0x05));
    ASSERT_TRUE(heard(4, 0x05));

    EXPECT_TRUE(requestSlaveNodeState(3));
    EXPECT_EQ(getSlaveNodeState(3), 0x0Fu);
    EXPECT_EQ(getSlaveNodeState(4), 0x05u);
    EXPECT_TRUE(sawFrame("703#R"));

    bus.send("703#84");  // the slave's reply: stopped, toggle set
    EXPECT_TRUE(waitForState(3, 0x04));
}

TEST_F(NmtApi, RequestForAllNodesMarksTheWholeTableUnknown) {
    ASSERT_TRUE(heard(1, 0x05));
    ASSERT_TRUE(heard(127, 0x7F));

    EXPECT_TRUE(requestSlaveNodeState(0));
    EXPECT_TRUE(sawFrame("700#R"));
    for (int id = 0; id < 128; ++id) EXPECT_EQ(getSlaveNodeState(static_cast<uint8_t>(id)), 0x0Fu) << id;
}

TEST_F(NmtApi, NodeIdsAbove127OnlySendTheRequest) {
    ASSERT_TRUE(heard(5, 0x05));

    EXPECT_TRUE(requestSlaveNodeState(200));
    EXPECT_TRUE(sawFrame("7C8#R"));
    EXPECT_TRUE(requestSlaveNodeState(255));
    EXPECT_TRUE(sawFrame("7FF#R"));
    EXPECT_EQ(getSlaveNodeState(5), 0x05u);  // no entry was touched
    for (int id : {128, 200, 255}) EXPECT_EQ(getSlaveNodeState(static_cast<uint8_t>(id)), 0x0Fu) << id;
}

TEST_F(NmtApi, MasterAnswersGuardRequestsWithAlternatingToggle) {
    bus.send("700#R");
    EXPECT_TRUE(sawFrame("700#05"));  // Operational, toggle clear
    bus.clear();
    bus.send("700#R");
    EXPECT_TRUE(sawFrame("700#85"));  // toggle set
}

TEST_F(NmtApi, SendsFailWithoutBoard) {
    ASSERT_TRUE(heard(1, 0x05));
    freeDLL();
    bus.clear();
    EXPECT_FALSE(setSlaveNodeState(1, NMT_START_REMOTE_NODE));
    EXPECT_FALSE(requestSlaveNodeState(1));
    // the entry is marked even though the request could not go out
    EXPECT_EQ(getSlaveNodeState(1), 0x0Fu);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(bus.trace().empty());
}

}  // namespace
