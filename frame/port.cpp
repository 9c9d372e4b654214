// The port layer on standard C++ primitives: the node core's recursive lock,
// the one-shot timer and alarm thread, the board slots with their receive
// threads, sendFrame and the frame hooks.
#include "frame/port.h"
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include "canopen/alarm.h"
#include "canopen/node.h"
#include "frame/port_internal.h"
#include "frame/realtime.h"
#include "korbex/lifecycle.h"

using Clock = std::chrono::steady_clock;

namespace {

// How long a stopping thread gets to end before we stop waiting for it.
constexpr auto kJoinLimit = std::chrono::milliseconds(1000);
constexpr int kBoardSlots = 16;
// Longest text of a board descriptor that the open-failure message shows.
constexpr size_t kShownDescriptorText = 15;

// Real-time priorities of the alarm and receive threads where the process
// may use one (see raiseToRealTime). The alarm thread is one higher, so that
// a flood of frames does not hold back SYNC and time-outs on a shared core.
constexpr int kReceivePriority = 10;
constexpr int kAlarmPriority = 11;

// Everything threads touch lives on the heap and is never freed: library
// threads may still run while static objects are destroyed at exit.

// The one lock of the node core. Created once and kept, so that threads
// still running through a repeated or failed initDLL always find it valid.
std::recursive_mutex& stackMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}

// One-shot timer: one expiry at a time, re-programming replaces it, the
// expiry releases the one waiter (and stays signalled until it waits).
struct OneShotTimer {
    std::mutex mutex;
    std::condition_variable cv;
    bool armed = false;
    Clock::time_point due;
};

// Created on first use and kept; null only when it could not be allocated.
OneShotTimer* oneShotTimer() {
    static OneShotTimer* t = [] {
        auto* created = new (std::nothrow) OneShotTimer();
        if (!created) {
            std::printf("CreateWaitableTimer failed (%ld)\n", 12L);  // ENOMEM
            std::fflush(stdout);
        }
        return created;
    }();
    return t;
}

// The scheduler's time base, in steady-clock nanoseconds. The alarm thread
// moves it forward by whole microseconds only (to the last microsecond mark
// before it got the lock), so deadlines counted from it stay on one grid and
// time spent waiting for the lock is counted, not lost or counted twice.
std::atomic<int64_t> lastWakeTick{
    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()};
// The scheduler's now: the time base plus what elapsedUs (or elapsedMs)
// last returned; the one-shot timer is programmed relative to it.
std::atomic<int64_t> schedulerNow{lastWakeTick.load()};

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerUs = 1000;

// Set on the alarm thread while it runs the due alarms: alarms armed by alarm
// functions count from the wake-up that runs them, as periodic ones do, so a
// timer that re-arms itself keeps its period instead of adding the part of a
// microsecond the wake-up came after the mark.
thread_local bool runningAlarms = false;

std::atomic<int> stopRequested{0};
std::atomic<bool> alarmRunning{false};

std::mutex& lifeMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Set for good on the library's own threads, and for the time of a host
// frame hook on any thread.
thread_local bool libraryContext = false;

std::atomic<FrameHook> sendHook{nullptr};
std::atomic<FrameHook> receiveHook{nullptr};

int64_t toNs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Clock::time_point fromNs(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// A thread we can wait for with a time limit.
struct Worker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// Runs routine(args..., worker) on a new thread; the routine calls markDone
// when it ends.
template <typename Routine, typename... Args>
std::shared_ptr<Worker> startThread(Routine routine, Args... args) {
    auto w = std::make_shared<Worker>();
    w->thread = std::thread(routine, args..., w);
    return w;
}

void markDone(const std::shared_ptr<Worker>& w) {
    {
        std::lock_guard<std::mutex> lk(w->mutex);
        w->done = true;
    }
    w->cv.notify_all();
}

// Waits up to the join limit. A thread that has not ended by then is left
// to end on its own (it has been told to): ending it by force could leave
// the node core's lock taken forever.
void stopThread(const std::shared_ptr<Worker>& w) {
    if (!w || !w->thread.joinable()) return;
    if (w->thread.get_id() == std::this_thread::get_id()) {
        w->thread.detach();  // stopping ourselves: we end when we return
        return;
    }
    std::unique_lock<std::mutex> lk(w->mutex);
    bool ended = w->cv.wait_for(lk, kJoinLimit, [&w] { return w->done; });
    lk.unlock();
    if (ended) {
        w->thread.join();
    } else {
        logPortWarning("CanOpen : thread did not end within 1000 ms, left to finish");
        w->thread.detach();
    }
}

}  // namespace

struct BoardSlot {
    std::atomic<uint8_t> inUse{0};
    std::atomic<uint32_t> generation{0};  // tells a late receive thread that the slot is no longer its own
    uintptr_t handle = 0;
    std::shared_ptr<Worker> receiveThread;
    MasterNode* node = nullptr;
};

namespace {
BoardSlot* slots() {
    static BoardSlot* table = new BoardSlot[kBoardSlots];
    return table;
}
std::mutex& slotMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
}  // namespace

void initPortLayer() {
    stackMutex();
    oneShotTimer();
    // A running alarm thread keeps its time base: moving it would shift every
    // armed alarm.
    if (!alarmRunning.load()) {
        lastWakeTick = toNs(Clock::now());
        schedulerNow = lastWakeTick.load();
    }
}

// The lock stays: threads started by an earlier initDLL may still use it.
void releasePortLayer() {}

namespace {
// How often this thread holds the lock, and what it runs once it holds it no
// more (see runWhenStackUnlocked).
thread_local int stackDepth = 0;
constexpr int kAfterUnlockSlots = 4;
thread_local void (*afterUnlock[kAfterUnlockSlots])() = {};

void runAfterUnlock() {
    for (auto& slot : afterUnlock) {
        if (void (*fn)() = slot) {
            slot = nullptr;
            fn();
        }
    }
}
}  // namespace

void lockStack() {
    stackMutex().lock();
    ++stackDepth;
}
void unlockStack() {
    --stackDepth;
    stackMutex().unlock();
    if (stackDepth == 0) runAfterUnlock();
}

bool stackLockHeldHere() { return stackDepth > 0; }

void runWhenStackUnlocked(void (*fn)()) {
    if (!fn) return;
    if (stackDepth == 0) {
        fn();
        return;
    }
    for (auto& slot : afterUnlock)
        if (slot == fn) return;
    for (auto& slot : afterUnlock) {
        if (!slot) {
            slot = fn;
            return;
        }
    }
}

namespace {
// Time since the time base in units of unitNs, rounded up on other threads
// (a deadline of d units counted from it is d units after this moment at the
// earliest, never within the unit already begun) and down on the alarm
// thread while it runs alarms; the scheduler's now moves to that mark.
int64_t elapsedUnits(int64_t unitNs) {
    const int64_t base = lastWakeTick.load();
    int64_t ns = toNs(Clock::now()) - base;
    if (ns < 0) ns = 0;
    const int64_t units = runningAlarms ? ns / unitNs : (ns + unitNs - 1) / unitNs;
    schedulerNow = base + units * unitNs;
    return units;
}

void programTimer(int64_t afterNowNs) {
    OneShotTimer* timer = oneShotTimer();
    if (!timer) return;
    {
        std::lock_guard<std::mutex> lk(timer->mutex);
        if (afterNowNs < 0) {
            timer->armed = false;
        } else {
            timer->armed = true;
            timer->due = fromNs(schedulerNow.load() + afterNowNs);
        }
    }
    timer->cv.notify_all();
}
}  // namespace

uint64_t elapsedUs() { return static_cast<uint64_t>(elapsedUnits(kNsPerUs)); }

uint32_t elapsedMs() { return static_cast<uint32_t>(static_cast<uint64_t>(elapsedUnits(kNsPerMs))); }

void armHardwareTimerUs(uint64_t us) {
    // Beyond a century is as good as never; keeps the nanoseconds in range.
    constexpr uint64_t kLongestUs = 100ull * 365 * 24 * 3600 * 1000000;
    if (us == 0xFFFFFFFFFFFFFFFFull || us > kLongestUs) {
        programTimer(-1);
        return;
    }
    programTimer(static_cast<int64_t>(us) * kNsPerUs);
}

void armHardwareTimer(uint32_t ms) {
    if (ms == 0xFFFFFFFFu) {
        programTimer(-1);
        return;
    }
    programTimer(static_cast<int64_t>(ms) * kNsPerMs);
}

namespace {

// Waits for the next expiry; false when asked to stop.
bool waitForExpiry(OneShotTimer* timer) {
    std::unique_lock<std::mutex> lk(timer->mutex);
    for (;;) {
        if (stopRequested.load()) return false;
        if (!timer->armed) {
            timer->cv.wait(lk);
            continue;
        }
        Clock::time_point due = timer->due;
        if (Clock::now() >= due) {
            timer->armed = false;
            return true;
        }
        timer->cv.wait_until(lk, due);
    }
}

// With the lock held: moves the time base to the last microsecond mark
// before now and returns the whole microseconds it moved.
uint64_t advanceTimeBase() {
    const int64_t base = lastWakeTick.load();
    const int64_t ns = toNs(Clock::now()) - base;
    const int64_t us = ns > 0 ? ns / kNsPerUs : 0;
    lastWakeTick = base + us * kNsPerUs;
    schedulerNow = lastWakeTick.load();
    return static_cast<uint64_t>(us);
}

void alarmThreadBody(std::shared_ptr<Worker> self) {
    libraryContext = true;
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // wake at the expiry, not up to 50 us after it
#endif
    raiseToRealTime(kAlarmPriority);
    OneShotTimer* timer = oneShotTimer();
    while (!stopRequested.load() && timer) {
        if (!waitForExpiry(timer)) break;
        if (stopRequested.load()) break;
        {
            // The base moves only once the lock is ours: while another
            // thread holds it, it may arm alarms counted from the old base.
            StackLock lock;
            runningAlarms = true;
            runDueAlarms(advanceTimeBase());
            runningAlarms = false;
        }
    }
    alarmRunning = false;
    markDone(self);
}

std::shared_ptr<Worker> alarmWorker;  // guarded by lifeMutex

}  // namespace

void startAlarmThread(AlarmCallback startup) {
    stopRequested = 0;
    {
        StackLock lock;
        armAlarm(nullptr, 0, startup, 0, 0);
    }
    std::lock_guard<std::mutex> lk(lifeMutex());
    // One alarm thread for the process: a repeated start reuses it.
    if (alarmWorker && alarmRunning.load()) return;
    if (alarmWorker && alarmWorker->thread.joinable()) alarmWorker->thread.detach();  // already ended
    alarmRunning = true;
    alarmWorker = startThread(alarmThreadBody);
}

void stopAlarmThread(AlarmCallback exitFn) {
    if (exitFn) {
        StackLock lock;
        exitFn(nullptr, 0);
    }
    stopRequested = 1;
    armHardwareTimer(0);
    std::shared_ptr<Worker> w;
    {
        std::lock_guard<std::mutex> lk(lifeMutex());
        w = alarmWorker;
        alarmWorker.reset();
    }
    stopThread(w);
}

namespace {

void receiveLoop(BoardSlot* slot, uint32_t generation, uintptr_t handle, MasterNode* node,
                 std::shared_ptr<Worker> self) {
    libraryContext = true;
    raiseToRealTime(kReceivePriority);
    auto mine = [slot, generation] { return slot->inUse.load() == 1 && slot->generation.load() == generation; };
    while (mine()) {
        CanFrame frame{};
        auto polled = Clock::now();
        if (canReceive_driver(handle, &frame) & 0xFF) {
            // An adapter that returns at once when it has nothing would make
            // this a busy loop, which at a real-time priority no yield ends:
            // pause briefly then.
            if (Clock::now() - polled < std::chrono::microseconds(20))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        if (!mine()) break;  // closed while we were reading: the frame is not ours to deliver
        if (FrameHook hook = receiveHook.load()) hook(&frame);
        if (!mine()) break;
        StackLock lock;
        dispatchFrame(node, &frame);
    }
    markDone(self);
}

}  // namespace

BoardSlot* openBoard(const BoardDescriptor* descriptor, MasterNode* node) {
    if (!node) return nullptr;
    if (boardOf(node)) closeBoard(node);
    const char* busname = descriptor && descriptor->busname ? descriptor->busname : "";
    const char* baudrate = descriptor && descriptor->baudrate ? descriptor->baudrate : "";

    // Reserve the lowest free slot (inUse 2: opening), then open without
    // holding any lock: the driver logs, and a host log handler may call in.
    BoardSlot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lk(slotMutex());
        for (int i = 0; i < kBoardSlots && !slot; ++i) {
            uint8_t freeSlot = 0;
            if (slots()[i].inUse.compare_exchange_strong(freeSlot, 2)) slot = &slots()[i];
        }
    }
    uintptr_t handle = slot ? canOpen_driver(descriptor) : 0;
    if (!handle) {
        if (slot) slot->inUse = 0;
        std::printf("CanOpen : Cannot open board {busname='%.*s',baudrate='%.*s'}\n",
                    static_cast<int>(strnlen(busname, kShownDescriptorText)), busname,
                    static_cast<int>(strnlen(baudrate, kShownDescriptorText)), baudrate);
        std::fflush(stdout);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(slotMutex());
        // A thread left over from this slot's previous use may still be
        // running (it did not end in time); its generation no longer matches.
        uint32_t generation = slot->generation.load() + 1;
        slot->generation = generation;
        slot->handle = handle;
        slot->node = node;
        slot->inUse = 1;
        slot->receiveThread = startThread(receiveLoop, slot, generation, handle, node);
    }
    StackLock lock;
    node->board = slot;
    return slot;
}

int32_t closeBoard(MasterNode* node) {
    if (!node) return 0;
    BoardSlot* slot = nullptr;
    {
        StackLock lock;
        slot = node->board;
        node->board = nullptr;  // senders drop frames from here on
    }
    if (!slot) return 0;
    std::shared_ptr<Worker> worker;
    uintptr_t handle;
    {
        std::lock_guard<std::mutex> lk(slotMutex());
        worker = std::move(slot->receiveThread);
        handle = slot->handle;
    }
    // Not under the stack lock: the receive thread takes it for each frame.
    slot->generation.fetch_add(1);
    stopThread(worker);
    int32_t result = canClose_driver(handle);
    slot->inUse = 0;
    return result;
}

namespace {
std::atomic<uint64_t> sendFailures{0};
}  // namespace

uint8_t sendFrame(BoardSlot* slot, const CanFrame* frame) {
    if (!slot || !frame || slot->inUse.load() != 1) {
        sendFailures.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    // Not an 11-bit identifier: refused before anyone sees it, since the
    // adapter would send it as another frame.
    if (frame->cobId > 0x7FF) {
        sendFailures.fetch_add(1, std::memory_order_relaxed);
        return 0xFF;
    }
    if (FrameHook hook = sendHook.load()) {
        const bool outer = libraryContext;
        libraryContext = true;
        hook(frame);
        libraryContext = outer;
    }
    const uint8_t result = canSend_driver(slot->handle, frame);
    if (result != 0) sendFailures.fetch_add(1, std::memory_order_relaxed);
    return result;
}

uint64_t failedSends() { return sendFailures.load(std::memory_order_relaxed); }

void setSendHook(FrameHook hook) { sendHook = hook; }
void setReceiveHook(FrameHook hook) { receiveHook = hook; }

bool inLibraryContext() { return libraryContext; }

BoardSlot* boardOf(MasterNode* node) {
    if (!node) return nullptr;
    StackLock lock;
    return node->board;
}

// Host threads waiting on the node core (blocking SDO access).
namespace {
struct StackEvent {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t generation = 0;
};
StackEvent& stackEvent() {
    static StackEvent* e = new StackEvent();
    return *e;
}
}  // namespace

void signalStackEvent() {
    StackEvent& e = stackEvent();
    {
        std::lock_guard<std::mutex> lk(e.mutex);
        ++e.generation;
    }
    e.cv.notify_all();
}

void waitStackEvent(uint32_t maxMs) {
    StackEvent& e = stackEvent();
    uint64_t seen;
    {
        std::lock_guard<std::mutex> lk(e.mutex);
        seen = e.generation;
    }
    unlockStack();
    {
        std::unique_lock<std::mutex> lk(e.mutex);
        e.cv.wait_for(lk, std::chrono::milliseconds(maxMs), [&] { return e.generation != seen; });
    }
    lockStack();
}
