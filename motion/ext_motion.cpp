// The motion extension: motion state per drive, fault reset and homing.
#include <QElapsedTimer>
#include <QThread>

#include "cia402/cia402.h"
#include "korbex/ext_motion.h"
#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "korbex/remote.h"
#include <mutex>

#include "motion/axis.h"
#include "motion/motion_state.h"
#include "motion/node_selection.h"

namespace {

constexpr uint8_t kModeHoming = 6;
using cia402::kCwFaultReset;
using cia402::kCwEnableOperation;
using cia402::kCwHomingStart;
using cia402::kSwTargetReached;
using cia402::kSwHomingAttained;
using cia402::kSwHomingError;

// Polls the statusword until done(statusword) holds, at most timeoutMs;
// the statusword seen last is left in sw.
template <typename Done>
bool pollStatus(uint8_t node, int32_t timeoutMs, uint16_t& sw, Done done) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int32_t left = timeoutMs - static_cast<int32_t>(clock.elapsed());
        if (!readStatusword(node, sw, left > 1 ? (left < kMotionSdoTimeoutMs ? left : kMotionSdoTimeoutMs) : 1))
            return false;
        if (done(sw)) return true;
        if (clock.elapsed() >= timeoutMs) return false;
        QThread::msleep(2);
    }
}

// A feed for this drive ends before anything else is written to it; a
// drive still moving is brought to rest first.
bool restAndEndFeed(int32_t nodeId) {
    const uint8_t node = static_cast<uint8_t>(nodeId);
    uint16_t sw = 0;
    const bool rested = !driveMoving(node) || bringToRest(node, sw);
    leaveCyclicMotion(node);
    stopWatchingProfileMove(node);
    return rested;
}

}  // namespace

int32_t korbex_motionState(int32_t nodeId) { return motionStateOf(nodeId); }

int32_t korbex_motionLimited(int32_t nodeId) { return motionLimitedOf(nodeId); }

int32_t korbex_faultReset(int32_t nodeId, int32_t timeoutMs) {
    if (!validNodeId(nodeId) || timeoutMs < 0) return 0;
    if (!ensureSelected(nodeId, timeoutMs)) return 0;
    std::lock_guard<std::mutex> lk(axisMutex(static_cast<uint8_t>(nodeId)));
    endFeed(static_cast<uint8_t>(nodeId));
    stopWatchingProfileMove(static_cast<uint8_t>(nodeId));
    const uint8_t node = static_cast<uint8_t>(nodeId);
    const int32_t t = timeoutMs < kMotionSdoTimeoutMs ? (timeoutMs > 0 ? timeoutMs : 1) : kMotionSdoTimeoutMs;
    // The set-points the master still sends are moved to where the drive
    // stands, so that enabling it again moves nothing.
    const int32_t actual = getActualPos(node, t);
    if (getLastError() == 0) {
        setLocalTargetPos(actual);
        setLocalInterpolationDataRecord(actual);
    }
    setLocalTargetVelocity(0);
    setLocalTargetTorque(0);
    // A drive still braking in its fault reaction takes no reset: wait for Fault.
    uint16_t now = 0;
    pollStatus(node, timeoutMs, now, [](uint16_t s) { return !cia402::inState(s, cia402::State::FaultReactionActive); });
    if (setControlword(node, cia402::kCwDisableVoltage, t) != 1 || setControlword(node, kCwFaultReset, t) != 1) return 0;
    uint16_t sw = 0;
    const bool cleared = pollStatus(node, timeoutMs, sw, [](uint16_t s) { return !statusFault(s); });
    setControlword(node, cia402::kCwDisableVoltage, t);  // the fault-reset bit back low, ready for the next edge
    return cleared ? 1 : 0;
}

int32_t korbex_home(int32_t nodeId, int8_t method, int32_t homeOffset, uint32_t speedSwitch, uint32_t speedZero,
                    uint32_t acceleration, int32_t timeoutMs) {
    if (!validNodeId(nodeId) || timeoutMs < 0) return 0;
    if (!ensureSelected(nodeId)) return 0;
    const uint8_t node = static_cast<uint8_t>(nodeId);
    std::lock_guard<std::mutex> lk(axisMutex(node));
    const int32_t t = kMotionSdoTimeoutMs;
    uint16_t sw = 0;
    if (!readStatusword(node, sw) || statusFault(sw)) return 0;
    // Homing moves the drive's position away from any set-point of the
    // motion before: that feed sends nothing more.
    if (!restAndEndFeed(nodeId) || !readStatusword(node, sw)) return 0;
    if (setOperateMode(node, kModeHoming, t) != 1 || setHomingMethod(node, method, t) != 1 ||
        setHomeOffset(node, homeOffset, t) != 1 || setHomingSpeedSwitch(node, speedSwitch, t) != 1 ||
        setHomingSpeedZero(node, speedZero, t) != 1 || setHomingAcceleration(node, acceleration, t) != 1)
        return 0;
    const uint32_t shown = getDisplayOperateMode(node, t);
    if (getLastError() != 0 || shown != kModeHoming) return 0;
    if (!enableOperation(node, sw) || setControlword(node, kCwEnableOperation, t) != 1) return 0;
    setMotionState(nodeId, KORBEX_MOTION_RUNNING);
    // The rising homing-operation-start bit starts the method.
    if (setControlword(node, kCwEnableOperation | kCwHomingStart, t) != 1) return 0;
    const bool ended = pollStatus(node, timeoutMs, sw, [](uint16_t s) {
        return statusFault(s) || (s & kSwHomingError) ||
               ((s & kSwHomingAttained) && (s & kSwTargetReached));
    });
    setControlword(node, kCwEnableOperation, t);
    const bool attained = ended && !statusFault(sw) && !(sw & kSwHomingError);
    setMotionState(nodeId, attained ? KORBEX_MOTION_DONE
                                    : (statusFault(sw) ? KORBEX_MOTION_STOPPED_DRIVE_FAULT : KORBEX_MOTION_STOPPED_BY_HOST));
    return attained ? 1 : 0;
}
