// Alarm scheduler on the hand-stepped clock: when alarms fire, in which
// order, how the one-shot timer is programmed, and the table's limits.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "canopen/alarm.h"
#include "canopen/node.h"
#include "support/fake_port.h"

namespace {

struct Fired {
    uint32_t id;
    uint32_t at;
};
std::vector<Fired> fired;

void record(MasterNode*, uint32_t id) { fired.push_back({id, fakeport::now()}); }

std::vector<uint32_t> ids() {
    std::vector<uint32_t> out;
    for (const Fired& f : fired) out.push_back(f.id);
    return out;
}

std::vector<uint32_t> times() {
    std::vector<uint32_t> out;
    for (const Fired& f : fired) out.push_back(f.at);
    return out;
}

class Alarms : public ::testing::Test {
protected:
    void SetUp() override {
        fakeport::reset();
        fired.clear();
    }
    AlarmHandle arm(uint32_t id, uint32_t delay, uint32_t period = 0) {
        StackLock lock;
        return armAlarm(nullptr, id, record, delay, period);
    }
};

}  // namespace

TEST_F(Alarms, DelayZeroProgramsTheTimerAtOnceAndFiresOnNextWake) {
    const AlarmHandle h = arm(7, 0);
    EXPECT_EQ(h, 0);
    ASSERT_EQ(fakeport::timerCalls(), (std::vector<uint32_t>{0}));
    EXPECT_TRUE(fired.empty()) << "nothing runs before the wake-up";
    fakeport::wakeNowIfDue();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].id, 7u);
    EXPECT_EQ(fired[0].at, 0u);
    EXPECT_EQ(alarmTable[h].state, ALARM_FREE) << "a one-shot alarm frees its entry";
    fakeport::advance(1000);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(Alarms, EqualDeadlinesFireInHandleOrderInOneWake) {
    arm(30, 50);
    arm(10, 50);
    arm(20, 50);
    fakeport::advance(49);
    EXPECT_TRUE(fired.empty());
    fakeport::advance(1);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{30, 10, 20}));
    EXPECT_EQ(times(), (std::vector<uint32_t>{50, 50, 50}));
    EXPECT_EQ(fakeport::wakeCount(), 1u);
}

TEST_F(Alarms, DueAlarmsFireByTableIndexNotByDeadline) {
    arm(1, 12);  // handle 0, due later
    arm(2, 10);  // handle 1, due first
    // The wake-up at 10 runs 3 ms late: both are due and fire in table order.
    fakeport::wakeLate(3);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(Alarms, PeriodicAlarmKeepsItsHandleAndPeriod) {
    const AlarmHandle h = arm(5, 100, 100);
    fakeport::advance(1000);
    EXPECT_EQ(times(), (std::vector<uint32_t>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
    EXPECT_EQ(alarmTable[h].state, ALARM_ARMED);
    EXPECT_EQ(arm(6, 1), h + 1) << "the periodic entry stays taken";
}

TEST_F(Alarms, PeriodicAlarmKeepsPhaseWhenAWakeRunsLate) {
    arm(1, 10, 10);
    fakeport::wakeLate(3);  // wakes at 10, runs at 13
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].at, 13u);
    EXPECT_EQ(fakeport::timerExpiry(), 20u) << "next expiry on the period grid, not 10 ms after 13";
    fakeport::wakeLate(14);  // wakes at 20, runs at 34: more than a period late
    EXPECT_EQ(fakeport::timerExpiry(), 40u) << "missed periods are not made up";
    fakeport::advance(6);
    EXPECT_EQ(times(), (std::vector<uint32_t>{13, 34, 40}));
}

TEST_F(Alarms, FullTableRefusesAndReusesFreedIndex) {
    for (int i = 0; i < MAX_ALARMS; ++i) ASSERT_EQ(arm(static_cast<uint32_t>(i), 1000), i);
    EXPECT_EQ(lastUsedAlarm, 31);
    EXPECT_EQ(arm(99, 10), NO_ALARM);
    {
        StackLock lock;
        EXPECT_EQ(disarmAlarm(5), NO_ALARM);
    }
    EXPECT_EQ(arm(100, 10), 5);
    EXPECT_EQ(arm(101, 10), NO_ALARM);
    fakeport::advance(10);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{100}));
}

TEST_F(Alarms, NullCallbackTakesNoEntry) {
    {
        StackLock lock;
        EXPECT_EQ(armAlarm(nullptr, 1, nullptr, 0, 0), NO_ALARM);
    }
    EXPECT_TRUE(fakeport::timerCalls().empty());
    EXPECT_EQ(lastUsedAlarm, -1);
    EXPECT_EQ(arm(2, 5), 0);
}

TEST_F(Alarms, DisarmLowersLastUsedOnlyFromTheTop) {
    arm(0, 100);
    arm(1, 100);
    arm(2, 100);
    ASSERT_EQ(lastUsedAlarm, 2);
    StackLock lock;
    disarmAlarm(1);
    EXPECT_EQ(lastUsedAlarm, 2) << "a lower entry leaves it";
    disarmAlarm(2);
    EXPECT_EQ(lastUsedAlarm, 1) << "by one only, though entry 1 is free too";
    for (AlarmHandle bad : {NO_ALARM, static_cast<AlarmHandle>(32), static_cast<AlarmHandle>(-7),
                            static_cast<AlarmHandle>(1000)})
        EXPECT_EQ(disarmAlarm(bad), NO_ALARM);
    EXPECT_EQ(lastUsedAlarm, 1);
    EXPECT_EQ(alarmTable[0].state, ALARM_ARMED);
}

TEST_F(Alarms, DisarmedAlarmDoesNotFire) {
    static AlarmHandle victim;
    arm(1, 20);
    victim = arm(2, 20);
    {
        StackLock lock;
        // Entry 0 disarms entry 1 while both are due in the same wake-up.
        alarmTable[0].callback = [](MasterNode* n, uint32_t id) {
            record(n, id);
            disarmAlarm(victim);
        };
    }
    fakeport::advance(20);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1}));

    const AlarmHandle h = arm(3, 30);
    {
        StackLock lock;
        disarmAlarm(h);
    }
    fakeport::advance(100);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1}));
}

TEST_F(Alarms, AlarmArmedFromAnAlarmIsScheduledFromThisWake) {
    arm(1, 100, 100);
    {
        StackLock lock;
        alarmTable[0].callback = [](MasterNode* n, uint32_t id) {
            record(n, id);
            if (id == 1 && fakeport::now() == 100) armAlarm(nullptr, 2, record, 5, 0);
        };
    }
    fakeport::advance(250);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 2, 1}));
    EXPECT_EQ(times(), (std::vector<uint32_t>{100, 105, 200}));
}

TEST_F(Alarms, TimerIsReprogrammedOnlyForEarlierAlarms) {
    arm(1, 100);
    EXPECT_EQ(fakeport::timerCalls(), (std::vector<uint32_t>{100}));
    arm(2, 200);
    EXPECT_EQ(fakeport::timerCalls(), (std::vector<uint32_t>{100})) << "later: timer left alone";
    arm(3, 100);
    EXPECT_EQ(fakeport::timerCalls(), (std::vector<uint32_t>{100})) << "same time: left alone";
    arm(4, 40);
    EXPECT_EQ(fakeport::timerCalls(), (std::vector<uint32_t>{100, 40}));
    EXPECT_EQ(totalSleepTime, 40u);

    fakeport::advance(30);  // between wake-ups: deadlines count from the last wake
    arm(5, 5);
    EXPECT_EQ(fakeport::timerCalls().back(), 5u);
    EXPECT_EQ(totalSleepTime, 35u);
    fakeport::advance(300);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{5, 4, 1, 3, 2}));
    EXPECT_EQ(times(), (std::vector<uint32_t>{35, 40, 100, 100, 200}));
}

TEST_F(Alarms, NothingArmedCancelsTheTimer) {
    const AlarmHandle h = arm(1, 50);
    {
        StackLock lock;
        disarmAlarm(h);
    }
    EXPECT_TRUE(fakeport::timerProgrammed()) << "disarming leaves the timer";
    fakeport::advance(50);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(fakeport::timerCalls().back(), 0xFFFFFFFFu);
    EXPECT_EQ(totalSleepTime, 0xFFFFFFFFu);
    EXPECT_FALSE(fakeport::timerProgrammed());

    arm(2, 10);  // with nothing programmed any alarm programs the timer
    EXPECT_EQ(fakeport::timerCalls().back(), 10u);
}

TEST_F(Alarms, TickCounterWrapIsTransparent) {
    fakeport::reset(0xFFFFFFF0u);
    arm(1, 0x20, 0x20);
    fakeport::advance(0x40);
    EXPECT_EQ(times(), (std::vector<uint32_t>{0x10, 0x30}));
}

TEST_F(Alarms, AlarmGetsItsNodeAndId) {
    static MasterNode* seenNode;
    static uint32_t seenId;
    MasterNode node{};
    {
        StackLock lock;
        armAlarm(&node, 0xDEADBEEF, [](MasterNode* n, uint32_t id) {
            seenNode = n;
            seenId = id;
        }, 1, 0);
    }
    fakeport::advance(1);
    EXPECT_EQ(seenNode, &node);
    EXPECT_EQ(seenId, 0xDEADBEEFu);
}
