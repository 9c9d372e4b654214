#include "motion/calcu_thread.h"

#include <QDebug>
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

// Planned duration in whole milliseconds, truncated. A duration that is not
// a number ends the motion at once with the final write; one beyond any
// clock (a zero rate, or a motion slower than 32-bit milliseconds can hold)
// runs until the worker is stopped instead of jumping to the final value.
qint64 durationMs(double seconds) {
    const double ms = seconds * 1000.0;
    if (std::isnan(ms)) return kAlreadyOver;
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
    case FeedSyncPosition: {
        Trapezoidal::instance().plan(p.targetPos, p.startPos, p.startVel, p.maxVel, p.profileAcc, p.profileDec);
        if (!feedProfile(p.feedMode)) return;
        writeSetpoint(p.feedMode, p.targetPos);
        break;
    }
    case FeedSyncVelocity: {
        // The planner takes a magnitude; the far target gives the direction,
        // so slow and reverse velocities ramp like fast forward ones.
        Trapezoidal::instance().plan(p.targetPos, p.startPos, p.startVel, std::fabs(p.maxVel), p.profileAcc,
                                     p.profileDec);
        if (!feedProfile(p.feedMode)) return;
        writeSetpoint(p.feedMode, p.maxVel);
        break;
    }
    case FeedSyncTorque:
        if (!feedTorque(p.torqueStart, p.torqueTarget, p.torqueSlope)) return;
        writeSetpoint(p.feedMode, p.torqueTarget);
        break;
    default:
        break;
    }
    running = false;
}

// Samples the planned profile once per millisecond until its end. Between
// passes the worker yields, so it never starves the alarm and receive
// threads; within one millisecond the value would not change anyway.
// Returns false when stopped.
bool CalcuThread::feedProfile(int32_t feed) {
    const Trapezoidal& planner = Trapezoidal::instance();
    const qint64 duration = durationMs(static_cast<double>(planner.totalTime));
    QElapsedTimer clock;
    clock.start();
    qint64 elapsed = clock.elapsed();
    qint64 written = -1;
    while (elapsed <= duration) {
        if (!running) return false;
        if (elapsed != written) {
            const ProfilePoint pt = planner.sampleAt(static_cast<float>(static_cast<double>(elapsed) / 1000.0));
            writeSetpoint(feed, feed == FeedSyncVelocity ? pt.velocity : pt.position);
            written = elapsed;
        }
        QThread::yieldCurrentThread();
        elapsed = clock.elapsed();
    }
    return true;
}

bool CalcuThread::feedTorque(float start, float target, float slope) {
    const float rate = std::fabs(slope);
    const qint64 duration = durationMs(static_cast<double>(std::fabs((target - start) / slope)));
    const bool upward = target - start > 0.0f;
    QElapsedTimer clock;
    clock.start();
    qint64 elapsed = clock.elapsed();
    qint64 written = -1;
    while (elapsed <= duration) {
        if (!running) return false;
        if (elapsed != written) {
            const double step = static_cast<double>(static_cast<float>(elapsed) * rate) / 1000.0;
            writeSetpoint(FeedSyncTorque, upward ? start + step : start - step);
            written = elapsed;
        }
        QThread::yieldCurrentThread();
        elapsed = clock.elapsed();
    }
    return true;
}

void CalcuThread::setLocalInterpolationDataRecordSlot(int value) {
    qDebug().noquote() << "写本地IP" << value << QThread::currentThreadId() << QTime::currentTime().toString("HH:mm:ss.zzz");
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
