// SYNC producer timing on the stepped clock, re-arming on parameter writes,
// and the SYNC work for produced and received SYNCs.
#include "network_fixture.h"

#include "canopen/alarm.h"

namespace {

using namespace nettest;

// Writes the SYNC period (0x1006, in us) and COB-ID (0x1005, bit 30 for producing) to the
// dictionary, steps the fake clock and compares when SYNC frames leave and what they carry. The
// two counters are raised by hooks: post_sync shows that a SYNC was worked on, post_TPDO that its
// PDO step ran as well. Several tests check syncTimer too, which is NO_ALARM while nothing is
// produced. Most times are in ms from the last clock step; the exact-period test works in us.
int postSyncCalls = 0;
int postTpdoCalls = 0;

class Sync : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        TestMaster.sync.post_sync = [](MasterNode*) { ++postSyncCalls; };
        TestMaster.sync.post_TPDO = [](MasterNode*) { ++postTpdoCalls; };
    }
    // The period goes first, so that setting bit 30 starts production with the right value. No
    // time passes between the writes, and the first SYNC leaves one period later.
    static void produce(uint32_t periodUs, uint32_t cobId = 0x40000080) {
        ASSERT_EQ(write<uint32_t>(0x1006, 0, periodUs), 0u);
        ASSERT_EQ(write<uint32_t>(0x1005, 0, cobId), 0u);
    }
};

TEST_F(Sync, NotProducedAsShipped) {
    startMaster();
    enter(NS_OPERATIONAL);
    fakeport::clearSent();
    // Even 3 s in Operational bring no SYNC, and no timer is armed that could send one later.
    EXPECT_TRUE(sendTimes(0x080, 3000).empty());
    EXPECT_EQ(TestMaster.sync.syncTimer, NO_ALARM);
}

// Times at which SYNC frames (0x080) left, in us, seen by the send hook.
std::vector<uint64_t> syncTimesUs;

// Runs for each frame sent and notes the time in us, finer than the millisecond steps of
// sendTimes.
void recordSync(const CanFrame* f) {
    if (f->cobId == 0x080) syncTimesUs.push_back(fakeport::nowUs());
}

// The producer runs at the period to the microsecond, also below and between
// whole milliseconds.
TEST_F(Sync, ProducedExactlyAtThePeriod) {
    const uint32_t periodsUs[] = {10000, 2500, 1999, 1500, 1000, 500, 250, 101, 100};
    startMaster();
    setSendHook(recordSync);
    for (uint32_t period : periodsUs) {
        SCOPED_TRACE(period);
        // The master keeps running through all periods, so the old production has to end before
        // the log and the counter are cleared.
        write<uint32_t>(0x1005, 0, 0x80);  // stop the previous case
        syncTimesUs.clear();
        postSyncCalls = 0;
        produce(period);
        const uint64_t start = fakeport::nowUs();
        fakeport::advanceUs(50000);
        std::vector<uint64_t> relative;
        // The clock runs on from case to case, so times are taken from the start of this one. A
        // period of 1999 us, for example, gives 25 SYNCs, the last at 49975.
        for (uint64_t t : syncTimesUs) relative.push_back(t - start);
        EXPECT_EQ(relative, everyUs(period, 50000, period));
        EXPECT_EQ(postSyncCalls, static_cast<int>(relative.size()));
    }
}

TEST_F(Sync, PeriodTheSchedulerCannotHoldIsRefused) {
    startMaster();
    produce(1000);
    // The last value is one below the limit; the limit itself is accepted at the end of the test.
    // A refused write returns an SDO abort code and leaves the stored 1000 and the running timer
    // alone.
    for (uint32_t period : {1u, 50u, MIN_ALARM_PERIOD_US - 1}) {
        SCOPED_TRACE(period);
        EXPECT_EQ(write<uint32_t>(0x1006, 0, period), 0x06090030u);
        EXPECT_EQ(read<uint32_t>(0x1006, 0), 1000u);
    }
    fakeport::clearSent();
    EXPECT_EQ(sendTimes(0x080, 3), (std::vector<uint32_t>{1, 2, 3})) << "production goes on unchanged";
    EXPECT_EQ(write<uint32_t>(0x1006, 0, MIN_ALARM_PERIOD_US), 0u);
}

TEST_F(Sync, ConfiguredBeforeStartFirstSyncOnePeriodAfterStart) {
    write<uint32_t>(0x1006, 0, 10000);
    write<uint32_t>(0x1005, 0, 0x40000080);
    EXPECT_EQ(TestMaster.sync.syncTimer, NO_ALARM);  // the service is not on yet
    startMaster();
    // Drops the frames of the start itself; the clock has not moved since, so 10 is one full
    // period after the start.
    fakeport::clearSent();
    EXPECT_EQ(sendTimes(0x080, 35), (std::vector<uint32_t>{10, 20, 30}));
}

TEST_F(Sync, PeriodWriteRestartsFromTheWrite) {
    startMaster();
    produce(10000);
    fakeport::advance(7);
    ASSERT_TRUE(sentOn(0x080).empty());
    // Writes the same value 7 ms into a 10 ms period. The next SYNC then comes 10 ms later and not
    // after the remaining 3, so even an unchanged write restarts the timer.
    write<uint32_t>(0x1006, 0, 10000);
    EXPECT_EQ(sendTimes(0x080, 25), (std::vector<uint32_t>{10, 20}));
    write<uint32_t>(0x1006, 0, 5000);
    fakeport::clearSent();
    EXPECT_EQ(sendTimes(0x080, 12), (std::vector<uint32_t>{5, 10}));
}

TEST_F(Sync, ClearingBit30StopsProduction) {
    startMaster();
    produce(1000);
    fakeport::advance(5);
    EXPECT_EQ(sentOn(0x080).size(), 5u);
    EXPECT_EQ(write<uint32_t>(0x1005, 0, 0x80), 0u);
    EXPECT_EQ(TestMaster.sync.syncTimer, NO_ALARM);
    fakeport::clearSent();
    fakeport::advance(100);
    EXPECT_TRUE(sentOn(0x080).empty());
    write<uint32_t>(0x1005, 0, 0x40000080);  // and setting it starts again
    fakeport::advance(3);
    EXPECT_EQ(sentOn(0x080).size(), 3u);
}

TEST_F(Sync, ZeroPeriodProducesNothing) {
    startMaster();
    produce(0);
    EXPECT_EQ(TestMaster.sync.syncTimer, NO_ALARM);
    EXPECT_TRUE(sendTimes(0x080, 100).empty());
}

TEST_F(Sync, CounterRunsFromOneToTheOverflowValueAndRestartsWithProduction) {
    startMaster();
    ASSERT_EQ(write<uint32_t>(0x1006, 0, 0), 0u);  // 0x1019 changes only while 0x1006 is 0
    // The counter now runs 1, 2, 3 and starts over, so the fifth SYNC carries 02.
    ASSERT_EQ(write<uint8_t>(0x1019, 0, 3), 0u);
    produce(1000);
    fakeport::advance(5);
    EXPECT_EQ(sentOn(0x080), (std::vector<std::string>{"080#01", "080#02", "080#03", "080#01", "080#02"}));
    // Stopping and starting again resets the counter; without that the next SYNC would carry 03.
    write<uint32_t>(0x1005, 0, 0x80);
    write<uint32_t>(0x1005, 0, 0x40000080);
    fakeport::clearSent();
    fakeport::advance(1);
    EXPECT_EQ(sentOn(0x080), (std::vector<std::string>{"080#01"}));
    // Without a counter the SYNC has no data.
    write<uint32_t>(0x1006, 0, 0);
    ASSERT_EQ(write<uint8_t>(0x1019, 0, 0), 0u);
    produce(1000);
    fakeport::clearSent();
    fakeport::advance(2);
    EXPECT_EQ(sentOn(0x080), (std::vector<std::string>{"080#", "080#"}));
}

TEST_F(Sync, ProducerOnOtherCobIdIsNotTakenForReceivedSync) {
    startMaster();
    enter(NS_OPERATIONAL);
    produce(10000, 0x40000085);
    fakeport::advance(10);
    EXPECT_EQ(sentOn(0x085), (std::vector<std::string>{"085#01"}));
    // The SYNC produced on 0x085 has already run the hook once, so counting starts afresh for the
    // received frames.
    postSyncCalls = 0;
    receive("085#");  // another producer on that COB-ID
    EXPECT_EQ(postSyncCalls, 0);
    receive("080#");
    EXPECT_EQ(postSyncCalls, 1);
}

TEST_F(Sync, ReceivedSyncRunsPdoStepOnlyInOperational) {
    // TPDO 1 synchronous on every SYNC, carrying the controlword.
    write<uint32_t>(0x1A00, 1, 0x60400010);
    write<uint8_t>(0x1A00, 0, 1);
    write<uint8_t>(0x1800, 2, 1);
    startMaster();
    fakeport::clearSent();
    // In Pre-operational the SYNC is accepted and post_sync runs, but the PDO step is left out: no
    // post_TPDO call and no TPDO.
    receive("080#");
    EXPECT_EQ(postSyncCalls, 1);
    EXPECT_EQ(postTpdoCalls, 0);
    EXPECT_TRUE(sentOn(0x180).empty());

    enter(NS_OPERATIONAL);
    receive("080#");
    EXPECT_EQ(postSyncCalls, 2);
    EXPECT_EQ(postTpdoCalls, 1);
    EXPECT_EQ(sentOn(0x180), (std::vector<std::string>{"180#0000"}));

    enter(NS_STOPPED);  // sync off: the frame is dropped
    receive("080#");
    EXPECT_EQ(postSyncCalls, 2);
    EXPECT_EQ(postTpdoCalls, 1);
}

TEST_F(Sync, ProducedSyncRunsTheSameWork) {
    write<uint32_t>(0x1A00, 1, 0x60400010);
    write<uint8_t>(0x1A00, 0, 1);
    write<uint8_t>(0x1800, 2, 2);  // every second SYNC
    startMaster();
    enter(NS_OPERATIONAL);
    produce(1000);
    fakeport::clearSent();
    fakeport::advance(6);
    // The PDO step runs on all six SYNCs, while type 2 lets the TPDO out on every second one, so
    // three are sent.
    EXPECT_EQ(postSyncCalls, 6);
    EXPECT_EQ(postTpdoCalls, 6);
    EXPECT_EQ(sentOn(0x180).size(), 3u);
    // each TPDO follows the SYNC that triggered it
    std::vector<std::string> order;
    // SYNC frames are cut to "080#" because their counter byte differs from frame to frame.
    for (const auto& text : fakeport::sentTrace())
        if (text.rfind("080#", 0) == 0 || text == "180#0000") order.push_back(text.substr(0, 4) == "080#" ? "080#" : text);
    EXPECT_EQ(order, (std::vector<std::string>{"080#", "080#", "180#0000", "080#", "080#", "180#0000", "080#", "080#",
                                               "180#0000"}));
    // the shipped TPDOs 2 to 4 (type 0) map nothing: never sent
    EXPECT_TRUE(sentOn(0x280).empty());
    EXPECT_TRUE(sentOn(0x380).empty());
    EXPECT_TRUE(sentOn(0x480).empty());
}

TEST_F(Sync, StoppedMasterIgnoresSyncParameterWrites) {
    startMaster();
    enter(NS_STOPPED);
    // Both writes succeed and are stored, but with the SYNC service off they arm no timer.
    produce(1000);
    EXPECT_EQ(TestMaster.sync.syncTimer, NO_ALARM);
    EXPECT_TRUE(sendTimes(0x080, 20).empty());
    enter(NS_PRE_OPERATIONAL);  // the stored values take effect on restart
    fakeport::clearSent();
    EXPECT_EQ(sendTimes(0x080, 3), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(Sync, FailedSendIsNotRepeatedAndWorkGoesOn) {
    startMaster();
    produce(10000);
    // The fake port still lists a frame it refuses, so sentOn counts attempts. One attempt at 10
    // ms and the next only at 20 ms show that there is no retry in between.
    fakeport::setSendResult(1);
    fakeport::advance(10);
    EXPECT_EQ(postSyncCalls, 1);
    EXPECT_EQ(sentOn(0x080).size(), 1u);  // offered once, refused
    fakeport::setSendResult(0);
    fakeport::advance(9);
    EXPECT_EQ(sentOn(0x080).size(), 1u);
    fakeport::advance(1);
    EXPECT_EQ(sentOn(0x080).size(), 2u);
    EXPECT_EQ(postSyncCalls, 2);
}

TEST_F(Sync, SendSyncReportsTheSendResult) {
    startMaster();
    EXPECT_EQ(sendSync(&TestMaster), 0);
    fakeport::setSendResult(3);
    EXPECT_NE(sendSync(&TestMaster), 0);
    TestMaster.board = nullptr;
    EXPECT_NE(sendSync(&TestMaster), 0);
    // The hook ran on all three calls, also on the refused one and the one without a board.
    EXPECT_EQ(postSyncCalls, 3);
}

}  // namespace
