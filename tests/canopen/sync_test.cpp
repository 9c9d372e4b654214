// SYNC producer timing on the stepped clock, re-arming on parameter writes,
// and the SYNC work for produced and received SYNCs.
#include "network_fixture.h"

#include "canopen/alarm.h"

namespace {

using namespace nettest;

int postSyncCalls = 0;
int postTpdoCalls = 0;

class Sync : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        TestMaster.sync.post_sync = [](MasterNode*) { ++postSyncCalls; };
        TestMaster.sync.post_TPDO = [](MasterNode*) { ++postTpdoCalls; };
    }
    static void produce(uint32_t periodUs, uint32_t cobId = 0x40000080) {
        ASSERT_EQ(write<uint32_t>(0x1006, 0, periodUs), 0u);
        ASSERT_EQ(write<uint32_t>(0x1005, 0, cobId), 0u);
    }
};

TEST_F(Sync, NotProducedAsShipped) {
    startMaster();
    enter(NS_OPERATIONAL);
    fakeport::clearSent();
    EXPECT_TRUE(sendTimes(0x080, 3000).empty());
    EXPECT_EQ(TestMaster.sync.syncTimer, NO_ALARM);
}

struct PeriodCase {
    uint32_t periodUs;
    std::vector<uint32_t> times;
};

TEST_F(Sync, ProducedEveryWholeMillisecondOfThePeriod) {
    const PeriodCase cases[] = {
        {10000, {10, 20, 30, 40, 50}},
        {2500, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50}},
        {1000, {}},  // filled below: every ms
        {999, {0}},  // below 1 ms: once at once, no repetition
        {1, {0}},
    };
    startMaster();
    for (PeriodCase c : cases) {
        if (c.periodUs == 1000)
            for (uint32_t t = 1; t <= 50; ++t) c.times.push_back(t);
        write<uint32_t>(0x1005, 0, 0x80);  // stop the previous case
        fakeport::clearSent();
        postSyncCalls = 0;
        produce(c.periodUs);
        EXPECT_EQ(sendTimes(0x080, 50), c.times) << c.periodUs;
        EXPECT_EQ(postSyncCalls, static_cast<int>(c.times.size())) << c.periodUs;
    }
    EXPECT_EQ(sentOn(0x080).front(), "080#");
}

TEST_F(Sync, ConfiguredBeforeStartFirstSyncOnePeriodAfterStart) {
    write<uint32_t>(0x1006, 0, 10000);
    write<uint32_t>(0x1005, 0, 0x40000080);
    EXPECT_EQ(TestMaster.sync.syncTimer, NO_ALARM);  // the service is not on yet
    startMaster();
    fakeport::clearSent();
    EXPECT_EQ(sendTimes(0x080, 35), (std::vector<uint32_t>{10, 20, 30}));
}

TEST_F(Sync, PeriodWriteRestartsFromTheWrite) {
    startMaster();
    produce(10000);
    fakeport::advance(7);
    ASSERT_TRUE(sentOn(0x080).empty());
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

TEST_F(Sync, OneShotProducerLeavesNoStaleHandle) {
    startMaster();
    produce(500);  // one SYNC at once
    fakeport::wakeNowIfDue();
    ASSERT_EQ(sentOn(0x080).size(), 1u);
    EXPECT_EQ(TestMaster.sync.syncTimer, NO_ALARM);
    // Another service takes the freed alarm entry; stopping SYNC must not cancel it.
    write<uint16_t>(0x1017, 0, 10);
    write<uint32_t>(0x1005, 0, 0x80);
    fakeport::clearSent();
    fakeport::advance(50);
    EXPECT_EQ(sentOn(0x700).size(), 5u);
}

TEST_F(Sync, ProducerOnOtherCobIdIsNotTakenForReceivedSync) {
    startMaster();
    enter(NS_OPERATIONAL);
    produce(10000, 0x40000085);
    fakeport::advance(10);
    EXPECT_EQ(sentOn(0x085), (std::vector<std::string>{"085#"}));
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
    EXPECT_EQ(postSyncCalls, 6);
    EXPECT_EQ(postTpdoCalls, 6);
    EXPECT_EQ(sentOn(0x180).size(), 3u);
    // each TPDO follows the SYNC that triggered it
    std::vector<std::string> order;
    for (const auto& text : fakeport::sentTrace())
        if (text == "080#" || text == "180#0000") order.push_back(text);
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
    EXPECT_EQ(postSyncCalls, 3);
}

}  // namespace
