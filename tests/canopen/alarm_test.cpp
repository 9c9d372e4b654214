// Alarm scheduler on the hand-stepped clock: when alarms fire, in which
// order, how the one-shot timer is programmed, and the table's limits.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "canopen/alarm.h"
#include "canopen/node.h"
#include "support/fake_port.h"

namespace {

// Drives the alarm scheduler from a clock that moves only when a test steps it, and checks the
// firings, the timer programming and the alarm table. A test arms alarms under the lock, steps the
// fake port, and the wake-up runs the callbacks, which append an id and the current tick to a
// shared list. The expectations then compare that list with exact ids and ticks. SetUp must reset
// the port and empty the list first, because handles and ticks are compared as absolute values.
// Two tests near the end use a second list that holds microsecond times.
struct Fired {
    uint32_t id;
    uint32_t at;
};
std::vector<Fired> fired;

// Stores the tick at which the callback runs, not the deadline, so a late wake-up shows up in the
// recorded time.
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
    // The lock covers just the armAlarm call and is released on return, before the test steps the
    // clock.
    AlarmHandle arm(uint32_t id, uint32_t delay, uint32_t period = 0) {
        StackLock lock;
        return armAlarm(nullptr, id, record, delay, period);
    }
};

}  // namespace

TEST_F(Alarms, DelayZeroProgramsTheTimerAtOnceAndFiresOnNextWake) {
    const AlarmHandle h = arm(7, 0);
    EXPECT_EQ(h, 0);
    // Even a delay of 0 goes through the timer: one call with 0, and no callback from inside
    // armAlarm.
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
    // The ids are deliberately unsorted: they were armed as handles 0, 1 and 2, so sorting by id
    // would give 10, 20, 30 and fail.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{30, 10, 20}));
    EXPECT_EQ(times(), (std::vector<uint32_t>{50, 50, 50}));
    EXPECT_EQ(fakeport::wakeCount(), 1u);
}

TEST_F(Alarms, DueAlarmsFireByTableIndexNotByDeadline) {
    arm(1, 12);  // handle 0, due later
    arm(2, 10);  // handle 1, due first
    // The wake-up at 10 runs 3 ms late: both are due and fire in table order.
    fakeport::wakeLate(3);
    // Ordering by deadline would give {2, 1}, since the alarm due at 10 sits behind the one due at
    // 12 in the table.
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
    // After the run at 34 the grid point 30 has passed, so the next expiry is 40: one firing
    // stands for both 20 and 30.
    EXPECT_EQ(fakeport::timerExpiry(), 40u) << "missed periods are not made up";
    fakeport::advance(6);
    EXPECT_EQ(times(), (std::vector<uint32_t>{13, 34, 40}));
}

// Another thread holds the lock from holdFrom for holdFor ms and arms a
// one-shot alarm (delay 50) armAfter ms into the hold, while a periodic
// alarm (20 ms) and a one-shot alarm due at 200 run from tick 0. No alarm
// fires before its deadline counted from the moment it was armed; one that
// came due during the hold fires when the lock is free, late by no more than
// the hold; the periodic one keeps its grid and does not make up periods.
struct LockHold {
    const char* name;
    uint32_t holdFrom;
    uint32_t holdFor;
    // Must not exceed holdFor, because the test subtracts it from holdFor in unsigned arithmetic;
    // likewise holdFrom + holdFor must stay within 260.
    uint32_t armAfter;
    std::vector<uint32_t> periodic;  // firings of the 20 ms alarm up to tick 260
    // Tick at which the one-shot alarm due at 200 is expected to run: 200, or the end of a hold
    // that covers it.
    uint32_t dueAt200;
    // Expected tick of the alarm armed in the hold: holdFrom + armAfter + 50, or the end of the
    // hold if that is later.
    uint32_t armedInHold;
};

void PrintTo(const LockHold& c, std::ostream* os) { *os << c.name; }

class AlarmsUnderHeldLock : public Alarms, public ::testing::WithParamInterface<LockHold> {};

TEST_P(AlarmsUnderHeldLock, FireNeverEarlyAndLateOnlyByTheHold) {
    const LockHold& c = GetParam();
    arm(1, 20, 20);
    arm(2, 200);
    fakeport::advance(c.holdFrom);
    // The hold is split in two so that alarm 3 is armed in its middle. Wake-ups that come due in
    // either part stay pending until the final advance, which brings the clock to tick 260.
    fakeport::hold(c.armAfter);
    arm(3, 50);
    fakeport::hold(c.holdFor - c.armAfter);
    fakeport::advance(260 - c.holdFrom - c.holdFor);
    std::vector<uint32_t> periodic;
    std::vector<uint32_t> once, armed;
    // The nested conditional selects a vector by id, and push_back then acts on the chosen one;
    // ids other than 1 and 2 land in armed.
    for (const Fired& f : fired) (f.id == 1 ? periodic : f.id == 2 ? once : armed).push_back(f.at);
    EXPECT_EQ(periodic, c.periodic);
    EXPECT_EQ(once, (std::vector<uint32_t>{c.dueAt200}));
    EXPECT_EQ(armed, (std::vector<uint32_t>{c.armedInHold}));
}

// Both ends are included when they lie on the 20 ms step: grid(220, 260) gives 220, 240, 260.
std::vector<uint32_t> grid(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t t = from; t <= to; t += 20) out.push_back(t);
    return out;
}

std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Hold30AcrossTwoExpiries spans 15 to 45: the expiries at 20 and 40 collapse into one firing at
// 45, the grid resumes at 60, and the alarm armed at 20 is due at 70. With
// Hold60PastTheArmedDeadline the same alarm waits until 75. The last argument builds the test
// names, which must be unique and alphanumeric for GoogleTest.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmsUnderHeldLock,
    ::testing::Values(
        LockHold{"Hold10AcrossFirstExpiry", 15, 10, 5, join({25}, grid(40, 260)), 200, 70},
        LockHold{"Hold30AcrossTwoExpiries", 15, 30, 5, join({45}, grid(60, 260)), 200, 70},
        LockHold{"Hold60PastTheArmedDeadline", 15, 60, 5, join({75}, grid(80, 260)), 200, 75},
        LockHold{"Hold20AcrossTheOneShot", 190, 20, 5, join(grid(20, 180), join({210}, grid(220, 260))), 210, 245},
        LockHold{"HoldEndingOnAnExpiry", 35, 5, 1, grid(20, 260), 200, 86},
        LockHold{"HoldWithoutExpiry", 41, 18, 9, grid(20, 260), 200, 100}),
    [](const ::testing::TestParamInfo<LockHold>& info) { return std::string(info.param.name); });

TEST_F(Alarms, FullTableRefusesAndReusesFreedIndex) {
    for (int i = 0; i < MAX_ALARMS; ++i) ASSERT_EQ(arm(static_cast<uint32_t>(i), 1000), i);
    EXPECT_EQ(lastUsedAlarm, 31);
    EXPECT_EQ(arm(99, 10), NO_ALARM);
    {
        StackLock lock;
        // NO_ALARM is also the result of a successful disarm, so the return value does not tell
        // success from a bad handle.
        EXPECT_EQ(disarmAlarm(5), NO_ALARM);
    }
    // Index 5 is the one free entry, so the new alarm must land there although lastUsedAlarm is at
    // the top of the table.
    EXPECT_EQ(arm(100, 10), 5);
    EXPECT_EQ(arm(101, 10), NO_ALARM);
    fakeport::advance(10);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{100}));
}

TEST_F(Alarms, NullCallbackTakesNoEntry) {
    {
        StackLock lock;
        // The delay of 0 would program the timer at once if the alarm were accepted, so the empty
        // call list below shows that the refusal comes first.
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
    // Can be held to the end of the test because the clock is not stepped again.
    StackLock lock;
    disarmAlarm(1);
    EXPECT_EQ(lastUsedAlarm, 2) << "a lower entry leaves it";
    disarmAlarm(2);
    EXPECT_EQ(lastUsedAlarm, 1) << "by one only, though entry 1 is free too";
    // Covers NO_ALARM, the first index past the table, a negative handle and a large one; each
    // must leave lastUsedAlarm and entry 0 as they are.
    for (AlarmHandle bad : {NO_ALARM, static_cast<AlarmHandle>(32), static_cast<AlarmHandle>(-7),
                            static_cast<AlarmHandle>(1000)})
        EXPECT_EQ(disarmAlarm(bad), NO_ALARM);
    EXPECT_EQ(lastUsedAlarm, 1);
    EXPECT_EQ(alarmTable[0].state, ALARM_ARMED);
}

TEST_F(Alarms, DisarmedAlarmDoesNotFire) {
    // Static so that the lambda can use it without a capture; a capturing lambda would not convert
    // to the callback's function pointer.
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
    // Entry 0 runs first and frees entry 1 before its turn, so being due at the start of the
    // wake-up is not enough to fire.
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
            // The tick test limits this to the first firing. The new alarm is due at 100 + 5 =
            // 105, ahead of the next periodic expiry at 200.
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
    // The timer is given 5, the distance from now, while totalSleepTime becomes 30 + 5 = 35, the
    // distance from the last wake-up at 0.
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
    // The timer left running wakes the scheduler at 50 with nothing to fire, and it is this
    // wake-up that cancels the timer.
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
    // The first deadline is 0xFFFFFFF0 + 0x20, which wraps to 0x10; the second is 0x30. A plain
    // comparison of ticks would take 0x10 as already past.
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

namespace {

// SetUp does not empty this list, so each test that uses it clears it first.
std::vector<uint64_t> firedUs;
void recordUs(MasterNode*, uint32_t) { firedUs.push_back(fakeport::nowUs()); }

AlarmHandle armUs(uint64_t delay, uint64_t period = 0) {
    StackLock lock;
    return armAlarmUs(nullptr, 0, recordUs, delay, period);
}

}  // namespace

TEST_F(Alarms, MicrosecondPeriodKeepsItsGridWhenAWakeRunsLate) {
    firedUs.clear();
    armUs(250, 250);
    fakeport::advanceUs(1000);
    EXPECT_EQ(firedUs, (std::vector<uint64_t>{250, 500, 750, 1000}));
    fakeport::advanceUs(240);
    // 1240 us plus the 1 ms hold gives 2240. The hold leaves the wake-up pending, so wakeNowIfDue
    // has to run it; the grid points 1500, 1750 and 2000 are skipped.
    fakeport::hold(1);  // the wake-up due at 1250 runs at 2240
    fakeport::wakeNowIfDue();
    EXPECT_EQ(firedUs.back(), 2240u);
    EXPECT_EQ(fakeport::timerExpiryUs(), 2250u) << "the grid, late periods not made up";
}

TEST_F(Alarms, MillisecondAndMicrosecondAlarmsShareOneTimeline) {
    firedUs.clear();
    {
        StackLock lock;
        armAlarm(nullptr, 0, recordUs, 1, 0);  // 1000 us
    }
    armUs(999);
    armUs(1001);
    EXPECT_EQ(fakeport::timerCalls().back(), 1u) << "the ms view of a 999 us expiry, rounded up";
    // Still 999 although 1001 was armed last, because a later deadline does not reprogram the
    // timer.
    EXPECT_EQ(fakeport::timerCallsUs().back(), 999u);
    EXPECT_EQ(totalSleepTimeUs, 999u);
    fakeport::advance(2);
    EXPECT_EQ(firedUs, (std::vector<uint64_t>{999, 1000, 1001}));
}
