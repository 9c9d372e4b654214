#include "motion/calcu_thread.h"

#include <QDebug>
#include "frame/log.h"
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QTime>
#include <cmath>
#include <limits>

#include "korbex/local.h"
#include "motion/trapezoidal.h"

int32_t truncToInt32(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

namespace {

constexpr qint64 kForever = std::numeric_limits<qint64>::max();
constexpr qint64 kAlreadyOver = std::numeric_limits<qint64>::min();

// Planned duration in whole milliseconds, truncated. A duration beyond any
// clock (a zero speed, or a motion slower than 32-bit milliseconds can hold)
// runs until the worker is stopped instead of jumping to the final value.
// Not a number (a zero acceleration) is checked by the callers.
qint64 durationMs(double seconds) {
    const double ms = seconds * 1000.0;
    if (ms >= 9.0e18) return kForever;
    if (ms <= -9.0e18) return kAlreadyOver;
    return static_cast<qint64>(ms);
}

void writeSetpoint(int32_t feed, double value) {
    const int32_t v = truncToInt32(value);
    switch (feed) {
    case CalcuThread::FeedInterpolatedPosition: setLocalInterpolationDataRecord(v); break;
    case CalcuThread::FeedSyncPosition: setLocalTargetPos(v); break;
    case CalcuThread::FeedSyncVelocity: setLocalTargetVelocity(v); break;
    case CalcuThread::FeedSyncTorque: setLocalTargetTorque(static_cast<int16_t>(v)); break;
    default: break;
    }
}

}  // namespace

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
    }

    switch (p.feedMode) {
    case FeedInterpolatedPosition:
    case FeedSyncPosition:
    case FeedSyncVelocity: {
        // The planner takes magnitudes and derives the direction from the
        // target; the velocity feed's far target lies on the side of its
        // velocity, so reverse and slow velocities ramp like fast forward ones.
        Trapezoidal::instance().plan(p.targetPos, p.startPos, p.startVel, std::fabs(p.maxVel), std::fabs(p.profileAcc),
                                     std::fabs(p.profileDec));
        const float finalValue = p.feedMode == FeedSyncVelocity ? p.maxVel : p.targetPos;
        if (feedProfile(p.feedMode)) writeSetpoint(p.feedMode, finalValue);
        break;
    }
    case FeedSyncTorque:
        if (feedTorque(p.torqueStart, p.torqueTarget, p.torqueSlope)) writeSetpoint(p.feedMode, p.torqueTarget);
        break;
    default: break;
    }
    running = false;
}

// Writes valueAt(elapsed ms) until the duration is over. The value only
// changes with the millisecond, so a pass within the same millisecond skips
// the write and yields: the worker never starves the alarm and receive
// threads, and the dictionary still holds the current millisecond's value.
// Returns false when stopped.
template <typename ValueAt>
bool CalcuThread::feedFor(int32_t feed, qint64 duration, ValueAt valueAt) {
    QElapsedTimer clock;
    clock.start();
    qint64 elapsed = clock.elapsed();
    qint64 written = -1;
    while (elapsed <= duration) {
        if (!running) return false;
        if (elapsed != written) {
            writeSetpoint(feed, valueAt(elapsed));
            written = elapsed;
        }
        QThread::yieldCurrentThread();
        elapsed = clock.elapsed();
    }
    return true;
}

// A profile that cannot be planned (not a number) moves nothing: the
// set-point stays where it is rather than jumping to the target.
bool CalcuThread::feedProfile(int32_t feed) {
    const Trapezoidal& planner = Trapezoidal::instance();
    if (std::isnan(planner.totalTime)) return false;
    return feedFor(feed, durationMs(static_cast<double>(planner.totalTime)), [&](qint64 ms) {
        const ProfilePoint pt = planner.sampleAt(static_cast<float>(static_cast<double>(ms) / 1000.0));
        return static_cast<double>(feed == FeedSyncVelocity ? pt.velocity : pt.position);
    });
}

bool CalcuThread::feedTorque(float start, float target, float slope) {
    const float rate = std::fabs(slope);
    const bool upward = target - start > 0.0f;
    const float seconds = std::fabs((target - start) / slope);
    if (std::isnan(seconds)) return false;
    return feedFor(FeedSyncTorque, durationMs(static_cast<double>(seconds)), [&](qint64 ms) {
        const double step = static_cast<double>(static_cast<float>(ms) * rate) / 1000.0;
        return upward ? start + step : start - step;
    });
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
    }
    worker.start(QThread::InheritPriority);
}
