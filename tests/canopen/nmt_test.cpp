// Slave state table, heartbeat consumers and producer, node-guard replies
// and NMT frames of the master, on the stepped clock.
#include "network_fixture.h"

#include <utility>

namespace {

using namespace nettest;

// Feeds heartbeat, boot-up and guard frames to the master and checks its slave table, its
// supervision timeouts and the frames it sends itself. Three hooks append what the master reports
// to shared lists, while the table is read straight from the master. Consumers are configured by
// writing 0x1016 and the producer by writing 0x1017; starting the master arms the timeouts, and
// stepping the clock makes them expire. Most timing checks stop one tick short of a deadline or
// compare the recorded tick, so a shift of 1 ms fails.
struct StateChange {
    uint8_t nodeId;
    uint32_t state;
    // Needed by EXPECT_EQ, which compares whole vectors of these records.
    bool operator==(const StateChange& o) const { return nodeId == o.nodeId && state == o.state; }
};

std::vector<StateChange> changes;
std::vector<uint8_t> bootups;
std::vector<std::pair<uint8_t, uint32_t>> heartbeatErrors;  // node id, tick

class Nmt : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        TestMaster.nmt.onSlaveStateChange = [](MasterNode*, uint8_t id, uint32_t s) { changes.push_back({id, s}); };
        TestMaster.nmt.onSlaveBootup = [](MasterNode*, uint8_t id) { bootups.push_back(id); };
        TestMaster.nmt.onHeartbeatError = [](MasterNode*, uint8_t id) {
            // Takes the tick inside the hook, so tests can check when the timeout was reported and
            // not only that it was.
            heartbeatErrors.push_back({id, fakeport::now()});
        };
    }
    // Indexes the table without a range check, so id must be a valid slave index.
    static uint32_t state(uint8_t id) { return TestMaster.nmt.slaveStates[id]; }
    static void consumer(uint8_t sub, uint8_t nodeId, uint16_t ms) {
        // Node id goes into bits 16 to 23 and the time into the low 16: node 3 with 100 ms is
        // 0x00030064. The assertion makes a refused entry fail here and not as a missing timeout
        // later.
        ASSERT_EQ(write<uint32_t>(0x1016, sub, static_cast<uint32_t>(nodeId) << 16 | ms), 0u);
    }
};

TEST_F(Nmt, HeartbeatStoresStateAndReportsOnlyChanges) {
    startMaster();
    receive("703#05");
    EXPECT_EQ(state(3), 5u);
    receive("703#05");
    // The repeated 05 adds nothing: a change is reported only when the stored state differs.
    EXPECT_EQ(changes, (std::vector<StateChange>{{3, 5}}));
    receive("703#7F");
    EXPECT_EQ(changes, (std::vector<StateChange>{{3, 5}, {3, 0x7F}}));
    EXPECT_EQ(state(3), 0x7Fu);
    // Node 4 sent nothing and keeps the initial 0x0F.
    EXPECT_EQ(state(4), 0x0Fu);
    EXPECT_TRUE(bootups.empty());
}

TEST_F(Nmt, BootupReportedEveryTime) {
    startMaster();
    receive("703#00");
    receive("703#00");
    EXPECT_EQ(state(3), 0u);
    EXPECT_EQ(bootups, (std::vector<uint8_t>{3, 3}));
    // Two boot-ups but one change: the second finds state 0 already stored.
    EXPECT_EQ(changes, (std::vector<StateChange>{{3, 0}}));
}

TEST_F(Nmt, ToggleBitAndExtraBytesIgnored) {
    // The top bit is masked off, so 0x85 is stored as 5 and 0xFF as 0x7F; in 0500 just the first
    // byte counts.
    const std::pair<const char*, uint32_t> frames[] = {
        {"703#85", 5}, {"703#04", 4}, {"703#FF", 0x7F}, {"703#0500", 5}, {"77F#84", 4},
    };
    startMaster();
    for (const auto& f : frames) {
        receive(f.first);
        EXPECT_EQ(state(static_cast<uint8_t>(fakeport::fromCandump(f.first).cobId & 0x7F)), f.second) << f.first;
    }
}

TEST_F(Nmt, FrameWithoutStateByteIgnored) {
    consumer(1, 3, 100);
    startMaster();
    receive("703#05");
    fakeport::advance(60);
    // Drops the change from the first heartbeat, so the check below sees only what the empty frame
    // caused.
    changes.clear();
    receive("703#");
    EXPECT_EQ(state(3), 5u);
    EXPECT_TRUE(changes.empty());
    // 60 + 40 reaches the deadline set by the heartbeat at 0; a re-arm by the empty frame would
    // have moved it to 160.
    fakeport::advance(40);  // and it did not re-arm the consumer
    EXPECT_EQ(state(3), 1u);
    ASSERT_EQ(heartbeatErrors.size(), 1u);
    EXPECT_EQ(heartbeatErrors[0].second, 100u);
}

TEST_F(Nmt, ErrorControlOnlyWhileSupervisionIsOn) {
    receive("703#05");  // master not started yet
    EXPECT_EQ(state(3), 0x0Fu);
    startMaster();
    enter(NS_STOPPED);  // supervision stays on in Stopped
    receive("703#05");
    EXPECT_EQ(state(3), 5u);
}

TEST_F(Nmt, HeartbeatTimeoutSetsDisconnectedOnceAndNextHeartbeatRearms) {
    consumer(1, 3, 100);
    startMaster();
    receive("703#05");
    for (int i = 0; i < 10; ++i) {  // a heartbeat every 50 ms keeps it alive
        fakeport::advance(50);
        receive("703#05");
    }
    EXPECT_TRUE(heartbeatErrors.empty());
    const uint32_t lastBeat = fakeport::now();
    // The last beat is at 500, so the state must still hold at 599 and change at 600.
    fakeport::advance(99);
    EXPECT_EQ(state(3), 5u);
    fakeport::advance(1);
    EXPECT_EQ(state(3), 1u);
    // Ten more timeout lengths without a heartbeat add no second error: an expired consumer stays
    // idle until the node is heard again.
    fakeport::advance(1000);
    ASSERT_EQ(heartbeatErrors.size(), 1u);
    EXPECT_EQ(heartbeatErrors[0].first, 3);
    EXPECT_EQ(heartbeatErrors[0].second, lastBeat + 100);

    receive("703#05");  // back: supervised again
    EXPECT_EQ(state(3), 5u);
    const uint32_t back = fakeport::now();
    fakeport::advance(150);
    ASSERT_EQ(heartbeatErrors.size(), 2u);
    EXPECT_EQ(heartbeatErrors[1].second, back + 100);
}

TEST_F(Nmt, ConsumerArmedAtStartForASilentNode) {
    consumer(2, 9, 250);
    startMaster();
    fakeport::advance(249);
    EXPECT_TRUE(heartbeatErrors.empty());
    fakeport::advance(1);
    // No heartbeat was ever received; the time runs from the start of the master.
    EXPECT_EQ(heartbeatErrors, (std::vector<std::pair<uint8_t, uint32_t>>{{9, 250}}));
    EXPECT_EQ(state(9), 1u);
}

TEST_F(Nmt, OneNodeIsSupervisedByOneEntryOnly) {
    consumer(1, 3, 100);
    // A second entry with a time for node 3 is refused and stays as it was;
    // with time 0 (unused) it is taken, and the entry itself may change.
    EXPECT_EQ(write<uint32_t>(0x1016, 3, 3u << 16 | 40), 0x06040043u);
    EXPECT_EQ(read<uint32_t>(0x1016, 3), 0u);
    consumer(3, 3, 0);
    // Rewriting entry 1 for its own node is not a conflict, and its time becomes 80 instead of
    // 100.
    consumer(1, 3, 80);
    consumer(4, 4, 60);
    // The conflict is with entry 4, which has a higher sub-index, so the check is not limited to
    // earlier entries.
    EXPECT_EQ(write<uint32_t>(0x1016, 3, 4u << 16 | 10), 0x06040043u);
    startMaster();
    receive("703#05");
    receive("704#05");
    fakeport::advance(200);
    EXPECT_EQ(heartbeatErrors, (std::vector<std::pair<uint8_t, uint32_t>>{{4, 60}, {3, 80}}));
}

TEST_F(Nmt, ZeroTimeNeverExpires) {
    consumer(1, 3, 0);
    startMaster();
    for (int i = 0; i < 5; ++i) {
        receive("703#05");
        fakeport::advance(500);
    }
    EXPECT_TRUE(heartbeatErrors.empty());
    EXPECT_EQ(state(3), 5u);
}

TEST_F(Nmt, EntryNamingNodeAbove127CallsHookAndLeavesTableAlone) {
    consumer(1, 200, 30);
    startMaster();
    receive("748#05");  // node 72 = 200 & 0x7F is another node
    // Copied after node 72's heartbeat and before the timeout, so the comparison isolates what the
    // expiry for id 200 does to the table.
    const std::vector<uint32_t> before(std::begin(TestMaster.nmt.slaveStates), std::end(TestMaster.nmt.slaveStates));
    fakeport::advance(100);
    EXPECT_EQ(heartbeatErrors, (std::vector<std::pair<uint8_t, uint32_t>>{{200, 30}}));
    const std::vector<uint32_t> after(std::begin(TestMaster.nmt.slaveStates), std::end(TestMaster.nmt.slaveStates));
    EXPECT_EQ(after, before);
    EXPECT_EQ(state(72), 5u);
}

TEST_F(Nmt, ConsumerCountAboveTheEntriesIsBounded) {
    // A count of 200 is accepted by the write; the bound has to hold when supervision walks the
    // entries. Entry 4 still works and reports once at 20.
    uint8_t huge = 200;
    uint32_t size = 1;
    ASSERT_EQ(writeEntry(&TestMaster, 0x1016, 0, &huge, &size, false), 0u);
    consumer(4, 8, 20);
    startMaster();
    receive("708#05");
    fakeport::advance(50);
    EXPECT_EQ(heartbeatErrors, (std::vector<std::pair<uint8_t, uint32_t>>{{8, 20}}));
}

// An entry the count no longer covers may still expire; its handle must be
// forgotten then, or a later restart of supervision cancels whatever alarm
// took over that slot (here the SYNC producer).
TEST_F(Nmt, ExpiryOfAnEntryBeyondTheCountForgetsItsAlarm) {
    consumer(1, 3, 30);
    startMaster();
    ASSERT_EQ(write<uint8_t>(0x1016, 0, 0), 0u);
    // Passes the expiry at 30 that was armed before the count became 0; it must run without
    // reporting an error.
    fakeport::advance(40);
    EXPECT_TRUE(heartbeatErrors.empty());

    ASSERT_EQ(write<uint32_t>(0x1006, 0, 10000), 0u);
    ASSERT_EQ(write<uint32_t>(0x1005, 0, 0x40000080u), 0u);
    ASSERT_EQ(write<uint16_t>(0x1017, 0, 0), 0u);  // restarts supervision
    fakeport::clearSent();
    // 10000 us is a 10 ms period, so three frames in 35 ms show that the SYNC alarm survived the
    // restart. Had the old handle been kept, the list would end up empty.
    EXPECT_EQ(sendTimes(0x080, 35), (std::vector<uint32_t>{10, 20, 30}));
}

TEST_F(Nmt, HookResettingTheEntryLeavesTheConsumerAlone) {
    // Replaces the recording hook and puts the entry back to unknown while the frame is still
    // being handled.
    TestMaster.nmt.onSlaveBootup = [](MasterNode* node, uint8_t id) { node->nmt.slaveStates[id] = NS_UNKNOWN; };
    consumer(1, 3, 100);
    startMaster();
    fakeport::advance(60);
    receive("703#00");  // the hook wants a fresh report: no re-arm
    EXPECT_EQ(state(3), 0x0Fu);
    // Reaches 100, the deadline set at the start; a re-arm by the boot-up would have given 160.
    fakeport::advance(40);
    EXPECT_EQ(heartbeatErrors, (std::vector<std::pair<uint8_t, uint32_t>>{{3, 100}}));
}

TEST_F(Nmt, EnteringInitialisationRestartsSupervision) {
    consumer(1, 3, 100);
    startMaster();
    fakeport::advance(80);
    ASSERT_EQ(setNodeState(&TestMaster, NS_INITIALISATION), NS_PRE_OPERATIONAL);
    // Tick 179 is well past the first deadline of 100, so the restart must have cancelled it; the
    // new one is 80 + 100 = 180.
    fakeport::advance(99);
    EXPECT_TRUE(heartbeatErrors.empty());
    fakeport::advance(1);
    EXPECT_EQ(heartbeatErrors.size(), 1u);
}

TEST_F(Nmt, ProducerStartsStopsAndRestartsOnWrites) {
    write<uint16_t>(0x1017, 0, 50);
    fakeport::clearSent();
    startMaster();
    EXPECT_EQ(sentOn(0x700), (std::vector<std::string>{"700#00"}));  // boot-up
    // sendTimes reports frames already in the list as tick 0, so the boot-up has to be removed
    // first.
    fakeport::clearSent();
    EXPECT_EQ(sendTimes(0x700, 160), (std::vector<uint32_t>{50, 100, 150}));
    EXPECT_EQ(sentOn(0x700).back(), "700#7F");

    enter(NS_OPERATIONAL);
    fakeport::clearSent();
    write<uint16_t>(0x1017, 0, 0);
    EXPECT_TRUE(sendTimes(0x700, 200).empty());
    EXPECT_EQ(TestMaster.nmt.producerAlarm, NO_ALARM);

    // The period counts from this write, giving 20, 40 and 60, with no trace of the earlier 50 ms
    // grid.
    write<uint16_t>(0x1017, 0, 20);
    EXPECT_EQ(sendTimes(0x700, 65), (std::vector<uint32_t>{20, 40, 60}));
    EXPECT_EQ(sentOn(0x700).back(), "700#05");

    enter(NS_STOPPED);
    fakeport::clearSent();
    fakeport::advance(20);
    EXPECT_EQ(sentOn(0x700), (std::vector<std::string>{"700#04"}));
}

TEST_F(Nmt, ProducerWriteWhileSupervisionOffIsTakenWithoutEffect) {
    startMaster();
    // Leaves just the first switch on, which turns supervision off without leaving the node state
    // machine's current state.
    const ServiceSwitches initialisation = {1, 0, 0, 0, 0, 0};
    switchServices(&TestMaster, &initialisation);
    fakeport::clearSent();
    EXPECT_EQ(write<uint16_t>(0x1017, 0, 10), 0u);
    fakeport::advance(100);
    EXPECT_TRUE(sentOn(0x700).empty());
    EXPECT_EQ(TestMaster.nmt.producerAlarm, NO_ALARM);
}

TEST_F(Nmt, GuardRequestsToTheMasterAnsweredWithAlternatingToggle) {
    startMaster();
    enter(NS_OPERATIONAL);
    fakeport::clearSent();
    receive("700#R");
    // Neither answered nor counted: the master's next reply carries 0x85, the toggled form of
    // 0x05, as if this frame had not come.
    receive("705#R");  // not the master's
    receive("700#R");
    receive("700#R");
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"700#05", "700#85", "700#05"}));
    // The last reply had the toggle clear, so the next would carry 0xFF; 7F shows that the toggle
    // was reset.
    ASSERT_EQ(setNodeState(&TestMaster, NS_INITIALISATION), NS_PRE_OPERATIONAL);  // toggle starts over
    fakeport::clearSent();
    receive("700#R");
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"700#7F"}));
}

TEST_F(Nmt, CommandAndRequestFrames) {
    EXPECT_EQ(sendNmtCommand(&TestMaster, 0, NMT_RESET_NODE), 0);
    EXPECT_EQ(sendNmtCommand(&TestMaster, 5, NMT_START_REMOTE_NODE), 0);
    EXPECT_EQ(sendGuardRequest(&TestMaster, 0), 0);
    EXPECT_EQ(sendGuardRequest(&TestMaster, 127), 0);
    EXPECT_EQ(sendGuardRequest(&TestMaster, 200), 0);
    // Commands carry the command byte and then the node id, with 0 sent as it is. The guard
    // identifier is 0x700 plus the id without masking, so 200 gives 0x7C8.
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"000#8100", "000#0105", "700#R", "77F#R", "7C8#R"}));
    // Makes the fake port report a failed send, which both functions must pass on as a nonzero
    // result.
    fakeport::setSendResult(1);
    EXPECT_NE(sendNmtCommand(&TestMaster, 5, NMT_STOP_REMOTE_NODE), 0);
    EXPECT_NE(sendGuardRequest(&TestMaster, 5), 0);
}

TEST_F(Nmt, BootupUsesTheNodeIdAndNoneWhenUnset) {
    sendBootup(&TestMaster);
    // 255 stands for an unset node id, so the second call sends nothing and the trace keeps a
    // single frame.
    setNodeId(&TestMaster, 255);
    sendBootup(&TestMaster);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"700#00"}));
}

}  // namespace
