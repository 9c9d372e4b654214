// The port layer with real threads on the stand-in: the lock, the one-shot
// timer driving the alarm thread, board slots and receive threads, hooks and
// the wake-up of waiting host threads.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include "canopen/alarm.h"
#include "canopen/node.h"
#include "controlcan/standin.h"
#include "frame/port.h"
#include "frame/port_internal.h"
#include "support/bus_recorder.h"

using standin::Call;
using testbus::BusRecorder;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLimit = std::chrono::seconds(5);

// Alarm callbacks report here.
struct Fired {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, Clock::time_point>> calls;

    bool waitCount(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> lk(mutex);
        return cv.wait_for(lk, limit, [&] { return calls.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mutex);
        return calls.size();
    }
};
// Never destroyed: the alarm thread may still be running at exit.
Fired& fired = *new Fired();

void onAlarm(MasterNode*, uint32_t id) {
    {
        std::lock_guard<std::mutex> lk(fired.mutex);
        fired.calls.emplace_back(id, Clock::now());
    }
    fired.cv.notify_all();
}

AlarmHandle arm(uint32_t id, uint32_t delay, uint32_t period) {
    StackLock lock;
    return armAlarm(nullptr, id, onAlarm, delay, period);
}

class PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
        initPortLayer();
    }
};

TEST_F(PortTest, AlarmDueAtOnceRunsOnTheAlarmThread) {
    startAlarmThread(runDueAlarms);
    auto t0 = Clock::now();
    arm(7, 0, 0);
    ASSERT_TRUE(fired.waitCount(1));
    EXPECT_EQ(fired.calls[0].first, 7u);
    EXPECT_LT(fired.calls[0].second - t0, kLimit);
}

TEST_F(PortTest, AlarmArmedBeforeTheThreadStartsFiresOnceItWaits) {
    arm(1, 20, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fired.count(), 0u);
    startAlarmThread(runDueAlarms);
    EXPECT_TRUE(fired.waitCount(1));
}

TEST_F(PortTest, DelayedAlarmDoesNotFireEarly) {
    startAlarmThread(runDueAlarms);
    auto t0 = Clock::now();
    arm(2, 80, 0);
    ASSERT_TRUE(fired.waitCount(1));
    EXPECT_GE(fired.calls[0].second - t0, std::chrono::milliseconds(79));
}

TEST_F(PortTest, StartupFunctionRunsOnTheAlarmThread) {
    startAlarmThread(runDueAlarms, onAlarm);
    ASSERT_TRUE(fired.waitCount(1));
    EXPECT_EQ(fired.calls[0].first, 0u);
}

TEST_F(PortTest, PeriodicAlarmKeepsFiring) {
    startAlarmThread(runDueAlarms);
    // Expiries keep the grid from the arming, so a late first firing is
    // followed by a shorter gap: measure each from the arming, not from the
    // first firing.
    auto t0 = Clock::now();
    arm(3, 10, 10);
    ASSERT_TRUE(fired.waitCount(10));
    std::lock_guard<std::mutex> lk(fired.mutex);
    for (size_t i = 0; i < fired.calls.size(); ++i)
        EXPECT_GE(fired.calls[i].second - t0, std::chrono::milliseconds(10 * (i + 1))) << "firing " << i;
}

// A host thread holds the lock 10 to 60 ms at a time across the expiries of
// a 20 ms periodic alarm and arms one-shot alarms while holding it and just
// after. Neither the alarm due 200 ms after the start nor any of those fires
// before its delay has passed since it was armed, and the periodic alarm's
// n-th firing comes n periods after its arming at the earliest.
TEST_F(PortTest, AlarmsNeverFireEarlyWhileAnotherThreadHoldsTheLock) {
    using std::chrono::milliseconds;
    startAlarmThread(runDueAlarms);
    const auto t0 = Clock::now();
    arm(10, 20, 20);
    arm(11, 200, 0);
    const int holds[] = {10, 30, 60, 25, 45, 15, 60, 35};
    struct Armed {
        uint32_t id;
        uint32_t delay;
        Clock::time_point at;
    };
    std::vector<Armed> armed;
    uint32_t id = 100;
    for (int hold : holds) {
        {
            StackLock lock;
            std::this_thread::sleep_for(milliseconds(hold - 5));
            armed.push_back({id, 50, Clock::now()});
            armAlarm(nullptr, id++, onAlarm, 50, 0);
            std::this_thread::sleep_for(milliseconds(5));
        }
        // Due before the next periodic expiry: re-programs the timer.
        {
            StackLock lock;
            armed.push_back({id, 2, Clock::now()});
            armAlarm(nullptr, id++, onAlarm, 2, 0);
        }
        std::this_thread::sleep_for(milliseconds(3));
    }
    // Every one-shot alarm fires, within generous bounds.
    const auto deadline = Clock::now() + kLimit;
    auto firedOnce = [&] {
        std::lock_guard<std::mutex> lk(fired.mutex);
        size_t n = 0;
        for (const auto& c : fired.calls) n += c.first != 10;
        return n;
    };
    while (firedOnce() < armed.size() + 1 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    {
        StackLock lock;
        disarmAlarm(0);  // the periodic alarm
    }
    std::lock_guard<std::mutex> lk(fired.mutex);
    std::map<uint32_t, Clock::time_point> firedAt;
    size_t periodic = 0;
    for (const auto& c : fired.calls) {
        if (c.first == 10) {
            ++periodic;
            EXPECT_GE(c.second - t0, milliseconds(20 * periodic)) << "periodic firing " << periodic;
        } else {
            EXPECT_EQ(firedAt.count(c.first), 0u) << "alarm " << c.first << " fired twice";
            firedAt[c.first] = c.second;
        }
    }
    EXPECT_GE(periodic, 5u);
    ASSERT_EQ(firedAt.count(11), 1u);
    EXPECT_GE(firedAt[11] - t0, milliseconds(200));
    for (const Armed& a : armed) {
        ASSERT_EQ(firedAt.count(a.id), 1u) << "alarm " << a.id;
        EXPECT_GE(firedAt[a.id] - a.at, milliseconds(a.delay)) << "alarm " << a.id;
        EXPECT_LT(firedAt[a.id] - a.at, kLimit) << "alarm " << a.id;
    }
}

TEST_F(PortTest, CancelledTimerLeavesTheThreadWaiting) {
    startAlarmThread(runDueAlarms);
    arm(4, 100, 0);
    {
        StackLock lock;
        armHardwareTimer(0xFFFFFFFFu);
    }
    EXPECT_FALSE(fired.waitCount(1, std::chrono::milliseconds(400)));
    {
        StackLock lock;
        armHardwareTimer(0);  // the scheduler then finds the alarm overdue
    }
    EXPECT_TRUE(fired.waitCount(1));
}

TEST_F(PortTest, ReprogrammingReplacesTheExpiry) {
    startAlarmThread(runDueAlarms);
    arm(5, 60000, 0);  // programs a wake-up a minute away
    arm(6, 10, 0);     // due earlier: re-programs
    ASSERT_TRUE(fired.waitCount(1));
    EXPECT_EQ(fired.calls[0].first, 6u);
}

TEST_F(PortTest, StopAlarmThreadRunsTheExitFunctionAndEnds) {
    startAlarmThread(runDueAlarms);
    stopAlarmThread(onAlarm);
    ASSERT_EQ(fired.count(), 1u);
    arm(8, 0, 0);
    EXPECT_FALSE(fired.waitCount(2, std::chrono::milliseconds(300)));
    startAlarmThread(runDueAlarms);  // a new thread picks the pending expiry up
    EXPECT_TRUE(fired.waitCount(2));
}

TEST_F(PortTest, ElapsedMsCountsFromTheLastWakeUp) {
    uint32_t a = elapsedMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint32_t b = elapsedMs();
    EXPECT_GE(b - a, 29u);
    EXPECT_LT(b - a, 5000u);
}

TEST_F(PortTest, LockIsRecursiveAndExcludesOtherThreads) {
    lockStack();
    lockStack();
    std::atomic<bool> got{false};
    std::thread other([&] {
        lockStack();
        got = true;
        unlockStack();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    unlockStack();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    unlockStack();
    other.join();
    EXPECT_TRUE(got.load());
}

TEST_F(PortTest, WaitStackEventReleasesTheLockAndWakesOnSignal) {
    std::atomic<bool> signalled{false};
    lockStack();
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        StackLock lock;  // possible only while the waiter has let go
        signalled = true;
        signalStackEvent();
    });
    auto t0 = Clock::now();
    waitStackEvent(20000);
    auto waited = Clock::now() - t0;
    unlockStack();
    other.join();
    EXPECT_TRUE(signalled.load());
    EXPECT_LT(waited, std::chrono::seconds(10));
}

// A signal given deep inside nested holds of the lock, or with wake-ups of
// other code queued for the signaller's release of it, still wakes the
// waiter, which then returns holding the lock the signaller let go of.
TEST_F(PortTest, SignalUnderANestedHoldWakesTheWaiterOnceTheLockIsFree) {
    static std::atomic<int> queuedRuns{0};
    struct Case {
        const char* name;
        int depth;
        bool otherQueued;
    };
    const Case cases[] = {{"one hold", 1, false}, {"three holds", 3, false}, {"with other work queued", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queuedRuns = 0;
        std::atomic<bool> released{false};
        lockStack();
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int i = 0; i < c.depth; ++i) lockStack();
            if (c.otherQueued) runWhenStackUnlocked([] { ++queuedRuns; });
            signalStackEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            released = true;
            for (int i = 0; i < c.depth; ++i) unlockStack();
        });
        const auto t0 = Clock::now();
        waitStackEvent(20000);
        const auto waited = Clock::now() - t0;
        EXPECT_TRUE(released.load());
        unlockStack();
        other.join();
        EXPECT_LT(waited, std::chrono::seconds(10));
        EXPECT_EQ(queuedRuns.load(), c.otherQueued ? 1 : 0);
    }
}

TEST_F(PortTest, WaitStackEventEndsAfterItsLimit) {
    StackLock lock;
    auto t0 = Clock::now();
    waitStackEvent(30);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(29));
}

// Board slots and receive threads, on nodes of our own so that no node-core
// dispatch runs on them.
std::atomic<unsigned> hookCalls{0};
std::atomic<unsigned> sendHookCalls{0};
std::atomic<bool> blockHook{false};
std::mutex& hookMutex = *new std::mutex();  // kept: receive threads may run at exit
std::condition_variable& hookCv = *new std::condition_variable();
bool hookRelease = false;

void countingHook(const CanFrame*) {
    ++hookCalls;
    if (blockHook.load()) {
        std::unique_lock<std::mutex> lk(hookMutex);
        hookCv.wait(lk, [] { return hookRelease; });
    }
}
void countingSendHook(const CanFrame*) { ++sendHookCalls; }

bool waitHookCalls(unsigned n) {
    auto deadline = Clock::now() + kLimit;
    while (hookCalls.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return hookCalls.load() >= n;
}

class BoardTest : public PortTest {
protected:
    BoardDescriptor board{"1", "500"};
    MasterNode a{}, b{}, c{};
};

TEST_F(BoardTest, CloseBoardOfANodeWithoutBoardDoesNothing) {
    EXPECT_EQ(closeBoard(boardOwnerOf(&a)), 0);
    EXPECT_EQ(standin::callCount(Call::Close), 0u);
}

TEST_F(BoardTest, SlotsAreTakenLowestFreeFirst) {
    BoardSlot* first = openBoard(&board, boardOwnerOf(&a));
    BoardSlot* second = openBoard(&board, boardOwnerOf(&b));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(a.board, first);
    EXPECT_EQ(b.board, second);
    EXPECT_EQ(closeBoard(boardOwnerOf(&a)), 1);
    EXPECT_EQ(a.board, nullptr);
    BoardSlot* third = openBoard(&board, boardOwnerOf(&c));
    EXPECT_EQ(third, first);
    closeBoard(boardOwnerOf(&b));
    closeBoard(boardOwnerOf(&c));
}

TEST_F(BoardTest, OpenBoardOnANodeWithABoardClosesTheOldOneFirst) {
    ASSERT_NE(openBoard(&board, boardOwnerOf(&a)), nullptr);
    ASSERT_NE(openBoard(&board, boardOwnerOf(&a)), nullptr);
    EXPECT_EQ(standin::callCount(Call::Close), 1u);
    EXPECT_TRUE(standin::channelStarted());
    closeBoard(boardOwnerOf(&a));
}

TEST_F(BoardTest, SeventeenthBoardIsRefusedWithoutCallingTheDriver) {
    std::vector<MasterNode> nodes(17);
    for (int i = 0; i < 16; ++i) ASSERT_NE(openBoard(&board, boardOwnerOf(&nodes[i])), nullptr) << i;
    unsigned opens = standin::callCount(Call::Open);
    testing::internal::CaptureStdout();
    EXPECT_EQ(openBoard(&board, boardOwnerOf(&nodes[16])), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CanOpen : Cannot open board {busname='1',baudrate='500'}\n");
    EXPECT_EQ(standin::callCount(Call::Open), opens);
    for (int i = 0; i < 16; ++i) closeBoard(boardOwnerOf(&nodes[i]));
}

TEST_F(BoardTest, ReceivedFramesReachTheHookUntilTheBoardIsClosed) {
    setReceiveHook(countingHook);
    BusRecorder bus;
    ASSERT_NE(openBoard(&board, boardOwnerOf(&a)), nullptr);
    bus.send("181#01");
    ASSERT_TRUE(waitHookCalls(1));
    EXPECT_EQ(closeBoard(boardOwnerOf(&a)), 1);
    unsigned after = hookCalls.load();
    bus.send("182#02");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(hookCalls.load(), after);
    setReceiveHook(nullptr);
}

// The dispatcher an owner hands to openBoard: records which node got which
// identifier.
struct Dispatched {
    std::mutex mutex;
    std::vector<std::pair<MasterNode*, uint16_t>> frames;
};
Dispatched& dispatched = *new Dispatched();  // kept: receive threads may run at exit
void recordingDispatcher(MasterNode* node, const CanFrame* frame) {
    std::lock_guard<std::mutex> lk(dispatched.mutex);
    dispatched.frames.emplace_back(node, frame->cobId);
}

TEST_F(BoardTest, ReceivedFramesGoToTheOwnersDispatcherWithItsNode) {
    {
        std::lock_guard<std::mutex> lk(dispatched.mutex);
        dispatched.frames.clear();
    }
    setReceiveHook(countingHook);
    BusRecorder bus;
    ASSERT_NE(openBoard(&board, BoardOwner{&b, &b.board, recordingDispatcher}), nullptr);
    bus.send("181#01");
    bus.send("701#05");
    ASSERT_TRUE(waitHookCalls(2));
    EXPECT_EQ(closeBoard(BoardOwner{&b, &b.board, recordingDispatcher}), 1);
    EXPECT_EQ(b.board, nullptr);
    std::lock_guard<std::mutex> lk(dispatched.mutex);
    using Seen = std::vector<std::pair<MasterNode*, uint16_t>>;
    EXPECT_EQ(dispatched.frames, (Seen{{&b, 0x181}, {&b, 0x701}}));
    setReceiveHook(nullptr);
}

TEST_F(BoardTest, AnIncompleteOwnerIsRefusedWithoutCallingTheDriver) {
    const struct {
        const char* name;
        BoardOwner owner;
    } cases[] = {
        {"no node", {nullptr, &a.board, recordingDispatcher}},
        {"no board field", {&a, nullptr, recordingDispatcher}},
        {"no dispatcher", {&a, &a.board, nullptr}},
    };
    const unsigned opens = standin::callCount(Call::Open);
    for (const auto& c : cases) {
        EXPECT_EQ(openBoard(&board, c.owner), nullptr) << c.name;
        EXPECT_EQ(closeBoard(c.owner), 0) << c.name;
    }
    EXPECT_EQ(a.board, nullptr);
    EXPECT_EQ(standin::callCount(Call::Open), opens);
}

TEST_F(BoardTest, CloseDoesNotWaitForeverForAStuckReceiveThread) {
    setReceiveHook(countingHook);
    blockHook = true;
    BusRecorder bus;
    ASSERT_NE(openBoard(&board, boardOwnerOf(&a)), nullptr);
    bus.send("181#01");
    ASSERT_TRUE(waitHookCalls(1));  // the receive thread is now stuck in the hook
    testing::internal::CaptureStdout();
    auto closing = std::async(std::launch::async, [&] { return closeBoard(boardOwnerOf(&a)); });
    EXPECT_EQ(closing.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(closing.get(), 1);
    testing::internal::GetCapturedStdout();
    // The thread was told to stop, not killed: released, it ends without
    // delivering anything more.
    {
        std::lock_guard<std::mutex> lk(hookMutex);
        hookRelease = true;
    }
    hookCv.notify_all();
    blockHook = false;
    ASSERT_NE(openBoard(&board, boardOwnerOf(&b)), nullptr);  // the old slot may be taken again
    bus.send("182#02");
    ASSERT_TRUE(waitHookCalls(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hookCalls.load(), 2u);  // only the new board's thread delivered it
    closeBoard(boardOwnerOf(&b));
    setReceiveHook(nullptr);
}

TEST_F(BoardTest, SendFrameGoesThroughTheHookToTheBus) {
    setSendHook(countingSendHook);
    BusRecorder bus;
    BoardSlot* slot = openBoard(&board, boardOwnerOf(&a));
    ASSERT_NE(slot, nullptr);
    CanFrame f{0x281, 0, 2, {0x12, 0x34}};
    EXPECT_EQ(sendFrame(slot, &f), 0);
    ASSERT_TRUE(bus.waitForId(0x281));
    EXPECT_EQ(testbus::toCandump(bus.frames().back()), "281#1234");
    EXPECT_EQ(sendHookCalls.load(), 1u);

    standin::failNext(Call::Transmit);
    EXPECT_NE(sendFrame(slot, &f), 0);
    EXPECT_EQ(sendHookCalls.load(), 2u);  // the hook sees it whatever the adapter does
    closeBoard(boardOwnerOf(&a));
    setSendHook(nullptr);
}

TEST_F(BoardTest, SendFrameRefusesIdentifiersAboveElevenBitsBeforeTheHook) {
    setSendHook(countingSendHook);
    BusRecorder bus;
    BoardSlot* slot = openBoard(&board, boardOwnerOf(&a));
    ASSERT_NE(slot, nullptr);
    for (uint16_t id : {uint16_t{0x800}, uint16_t{0x1000}, uint16_t{0xFFFF}}) {
        CanFrame f{id, 0, 2, {0x81, 0x00}};
        EXPECT_NE(sendFrame(slot, &f), 0) << std::hex << id;
    }
    EXPECT_EQ(sendHookCalls.load(), 0u);
    EXPECT_EQ(standin::callCount(Call::Transmit), 0u);
    CanFrame last{0x7FF, 0, 0, {}};
    EXPECT_EQ(sendFrame(slot, &last), 0);
    ASSERT_TRUE(bus.waitForId(0x7FF));
    EXPECT_EQ(bus.trace(), std::vector<std::string>{"7FF#"});
    closeBoard(boardOwnerOf(&a));
    setSendHook(nullptr);
}

TEST_F(BoardTest, SendFrameWithoutASlotReturnsOneAndSkipsTheHook) {
    setSendHook(countingSendHook);
    CanFrame f{0x281, 0, 0, {}};
    EXPECT_EQ(sendFrame(nullptr, &f), 1);
    EXPECT_EQ(sendHookCalls.load(), 0u);
    setSendHook(nullptr);
}

}  // namespace
