// The alarm thread and its one-shot timer, and the time base the alarm
// scheduler counts from. The scheduler itself is the node core's: the alarm
// thread runs the function handed to startAlarmThread at each wake-up.
#include "frame/port.h"
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include "frame/port_shared.h"
#include "frame/realtime.h"

using namespace portlayer;

namespace {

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
// The scheduler the alarm thread runs, and a function to run once at its
// next wake-up (startAlarmThread's startup).
std::atomic<AlarmRunner> alarmRunner{nullptr};
std::atomic<AlarmCallback> pendingStartup{nullptr};

std::mutex& lifeMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

int64_t toNs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Clock::time_point fromNs(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

}  // namespace

Clock::time_point portlayer::nextAlarmDue() {
    OneShotTimer* timer = oneShotTimer();
    if (!timer || !alarmRunning.load()) return Clock::time_point::max();
    std::lock_guard<std::mutex> lk(timer->mutex);
    return timer->armed ? timer->due : Clock::time_point::max();
}

void portlayer::restartTimeBase() {
    oneShotTimer();
    if (!alarmRunning.load()) {
        lastWakeTick = toNs(Clock::now());
        schedulerNow = lastWakeTick.load();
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
            if (AlarmRunner run = alarmRunner.load()) run(advanceTimeBase());
            if (AlarmCallback startup = pendingStartup.exchange(nullptr)) startup(nullptr, 0);
            runningAlarms = false;
        }
    }
    alarmRunning = false;
    markDone(self);
}

std::shared_ptr<Worker> alarmWorker;  // guarded by lifeMutex

}  // namespace

void startAlarmThread(AlarmRunner run, AlarmCallback startup) {
    stopRequested = 0;
    alarmRunner = run;
    if (startup) {
        StackLock lock;
        pendingStartup = startup;
        armHardwareTimerUs(0);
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
