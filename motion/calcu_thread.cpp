#include "motion/calcu_thread.h"

#include <QDebug>
#include <QMutexLocker>
#include <QTime>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#ifdef __linux__
#include <time.h>
#endif

#include "canopen/emcy.h"
#include "canopen/sync.h"
#include "frame/log.h"
#include "frame/port.h"
#include "korbex/local.h"
#include "motion/motion_state.h"
#include "motion/ramps.h"
#include "motion/trapezoidal.h"

int32_t truncToInt32(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int16_t clampTorque(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 32767.0) return 32767;
    if (value <= -32768.0) return -32768;
    return static_cast<int16_t>(value);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 kForever = std::numeric_limits<qint64>::max();
// Without SYNC for this many periods a synchronous feed stops.
constexpr qint64 kSyncPeriodsWithout = 10;

// Planned duration in whole milliseconds, truncated; a finite duration
// beyond any clock runs until the worker is stopped.
qint64 durationMs(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms < 9.0e18)) return kForever;
    return ms > 0.0 ? static_cast<qint64>(ms) : 0;
}

void writeSetpoint(int32_t feed, double value) {
    switch (feed) {
    case CalcuThread::FeedInterpolatedPosition: setLocalInterpolationDataRecord(truncToInt32(value)); break;
    case CalcuThread::FeedSyncPosition: setLocalTargetPos(truncToInt32(value)); break;
    case CalcuThread::FeedSyncVelocity: setLocalTargetVelocity(truncToInt32(value)); break;
    case CalcuThread::FeedSyncTorque: setLocalTargetTorque(clampTorque(value)); break;
    default: break;
    }
}

// Sleeps until the absolute time t, so that the grid of set-points does not
// drift with the time each pass takes.
void sleepUntil(Clock::time_point t) {
#ifdef __linux__
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    // steady_clock is CLOCK_MONOTONIC on Linux.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
#else
    std::this_thread::sleep_until(t);
#endif
}

KorbexMotionState stateOf(CalcuThread::Outcome outcome) {
    switch (outcome) {
    case CalcuThread::Outcome::Done: return KORBEX_MOTION_DONE;
    case CalcuThread::Outcome::Stopped: return KORBEX_MOTION_STOPPED_BY_HOST;
    case CalcuThread::Outcome::DriveFault: return KORBEX_MOTION_STOPPED_DRIVE_FAULT;
    case CalcuThread::Outcome::NoSync: return KORBEX_MOTION_STOPPED_NO_SYNC;
    case CalcuThread::Outcome::SendFailed: return KORBEX_MOTION_STOPPED_SEND_FAILED;
    }
    return KORBEX_MOTION_DONE;
}

}  // namespace

bool feedPlannable(const SetpointFeed& f) {
    switch (f.feedMode) {
    case CalcuThread::FeedInterpolatedPosition:
    case CalcuThread::FeedSyncPosition: {
        Trapezoidal p;
        return p.plan(f.targetPos, f.startPos, f.startVel, std::fabs(f.maxVel), std::fabs(f.profileAcc),
                      std::fabs(f.profileDec));
    }
    case CalcuThread::FeedSyncVelocity: return VelocityRamp(f.startVel, f.maxVel, f.profileAcc, f.profileDec).ok;
    case CalcuThread::FeedSyncTorque: return TorqueRamp(f.torqueStart, f.torqueTarget, f.torqueSlope).ok;
    default: return false;
    }
}

CalcuThread::CalcuThread(QObject* parent) : QThread(parent) {}

CalcuThread::~CalcuThread() { stopAndWait(); }

CalcuThread& CalcuThread::instance() {
    static CalcuThread worker;
    return worker;
}

void CalcuThread::stopAndWait() {
    // A worker started just before this call may set running only after our
    // first clear; clearing again until it has returned catches it.
    running = false;
    while (!wait(5)) running = false;
    // Pairs with the release at the end of run(): everything the worker did
    // (its reads of the parameters included) happens before what the caller
    // does next, also for checkers that cannot see inside Qt's wait.
    (void)runsEnded.load(std::memory_order_acquire);
}

void CalcuThread::run() {
    if (running.exchange(true)) return;

    SetpointFeed p;
    {
        QMutexLocker lock(&paramMutex);
        p.targetPos = targetPos;
        p.startPos = startPos;
        p.startVel = startVel;
        p.maxVel = maxVel;
        p.profileAcc = profileAcc;
        p.profileDec = profileDec;
        p.feedMode = feedMode;
        p.torqueStart = torqueStart;
        p.torqueTarget = torqueTarget;
        p.torqueSlope = torqueSlope;
        p.nodeId = nodeId;
        p.syncPeriodMs = syncPeriodMs;
    }
    lastNode = p.nodeId;
    lastFeed = p.feedMode;

    bool planned = false;
    Outcome outcome = Outcome::Done;
    switch (p.feedMode) {
    case FeedInterpolatedPosition:
    case FeedSyncPosition: {
        // The planner takes magnitudes and derives the direction from the target.
        Trapezoidal& planner = Trapezoidal::instance();
        planned = planner.plan(p.targetPos, p.startPos, p.startVel, std::fabs(p.maxVel), std::fabs(p.profileAcc),
                               std::fabs(p.profileDec));
        if (!planned) break;
        outcome = feedFor(p.feedMode, p.nodeId, p.syncPeriodMs, durationMs(planner.totalTime), [&](qint64 ms) {
            const ProfilePoint pt = planner.sampleAt(static_cast<double>(ms) / 1000.0);
            lastVelocity = pt.velocity;
            return pt.position;
        });
        if (outcome == Outcome::Done) {
            writeSetpoint(p.feedMode, p.targetPos);
            lastSetpoint = p.targetPos;
            lastVelocity = 0.0;
        }
        break;
    }
    case FeedSyncVelocity: {
        const VelocityRamp ramp(p.startVel, p.maxVel, p.profileAcc, p.profileDec);
        planned = ramp.ok;
        if (!planned) break;
        outcome = feedFor(p.feedMode, p.nodeId, p.syncPeriodMs, kForever, [&](qint64 ms) {
            const double v = ramp.at(static_cast<double>(ms) / 1000.0);
            lastVelocity = v;
            return v;
        });
        break;
    }
    case FeedSyncTorque: {
        const TorqueRamp ramp(p.torqueStart, p.torqueTarget, p.torqueSlope);
        planned = ramp.ok;
        if (!planned) break;
        outcome = feedFor(p.feedMode, p.nodeId, p.syncPeriodMs, durationMs(ramp.seconds),
                          [&](qint64 ms) { return ramp.at(ms); });
        if (outcome == Outcome::Done) writeSetpoint(p.feedMode, ramp.target);
        break;
    }
    default: break;
    }
    if (planned) {
        // After a fault or a lost link the drive stands somewhere else than
        // commanded: the next motion must start from where it is.
        if (outcome != Outcome::Done && outcome != Outcome::Stopped) lastFeed = -1;
        if (p.nodeId) setMotionState(p.nodeId, stateOf(outcome));
    } else {
        lastFeed = -1;
    }
    running = false;
    runsEnded.fetch_add(1, std::memory_order_release);
}

// Writes valueAt(elapsed ms) once per millisecond until the duration is over,
// sleeping to the next millisecond of the motion's own grid in between. A
// late wake-up carries on from the current time, so the profile keeps to the
// clock. Before each write it checks what ends a feed early: a stop, an
// emergency of the drive, a frame the adapter could not send, and for
// synchronous feeds 10 periods without SYNC.
template <typename ValueAt>
CalcuThread::Outcome CalcuThread::feedFor(int32_t feed, int32_t node, int32_t syncPeriod, qint64 duration,
                                          ValueAt valueAt) {
    const Clock::time_point t0 = Clock::now();
    const uint64_t sendFailures = failedSends();
    uint16_t code = 0;
    uint32_t emergencies = node > 0 && node < 128 ? emergenciesFrom(static_cast<uint8_t>(node), &code) : 0;
    uint32_t syncs = syncsProcessed();
    qint64 lastSyncMs = 0;
    qint64 ms = 0;
    for (;;) {
        if (!running) return Outcome::Stopped;
        if (node > 0 && node < 128) {
            const uint32_t n = emergenciesFrom(static_cast<uint8_t>(node), &code);
            if (n != emergencies) {
                emergencies = n;
                if (code != 0) return Outcome::DriveFault;  // 0 is the drive's "error reset"
            }
        }
        if (failedSends() != sendFailures) return Outcome::SendFailed;
        if (syncPeriod > 0) {
            const uint32_t n = syncsProcessed();
            if (n != syncs) {
                syncs = n;
                lastSyncMs = ms;
            } else if (ms - lastSyncMs >= kSyncPeriodsWithout * syncPeriod) {
                return Outcome::NoSync;
            }
        }
        const double value = valueAt(ms);
        writeSetpoint(feed, value);
        lastSetpoint = value;
        if (ms >= duration) return Outcome::Done;
        ++ms;
        sleepUntil(t0 + std::chrono::milliseconds(ms));
        const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (now > ms) ms = now < duration ? now : duration;
    }
}

void CalcuThread::setLocalInterpolationDataRecordSlot(int value) {
    qCDebug(lcMotion).noquote() << "写本地IP" << value << QThread::currentThreadId()
                       << QTime::currentTime().toString("HH:mm:ss.zzz");
}

void CalcuThread::setLocalTargetPosSlot(int value) { setLocalTargetPos(value); }

void CalcuThread::setLocalTargetVelocitySlot(int value) { setLocalTargetVelocity(value); }

void startSetpointFeed(const SetpointFeed& feed) {
    CalcuThread& worker = CalcuThread::instance();
    worker.stopAndWait();
    {
        QMutexLocker lock(&worker.paramMutex);
        worker.targetPos = feed.targetPos;
        worker.startPos = feed.startPos;
        worker.startVel = feed.startVel;
        worker.maxVel = feed.maxVel;
        worker.profileAcc = feed.profileAcc;
        worker.profileDec = feed.profileDec;
        worker.feedMode = feed.feedMode;
        worker.torqueStart = feed.torqueStart;
        worker.torqueTarget = feed.torqueTarget;
        worker.torqueSlope = feed.torqueSlope;
        worker.nodeId = feed.nodeId;
        worker.syncPeriodMs = feed.syncPeriodMs;
    }
    if (feed.nodeId) setMotionState(feed.nodeId, KORBEX_MOTION_RUNNING);
    worker.start(QThread::InheritPriority);
}
