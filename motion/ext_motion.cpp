// The motion extension: motion state per drive, fault reset and homing.
#include <QElapsedTimer>
#include <QThread>

#include "korbex/ext_motion.h"
#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "korbex/remote.h"
#include "motion/calcu_thread.h"
#include "motion/motion_state.h"
#include "motion/node_selection.h"

namespace {

constexpr uint8_t kModeHoming = 6;
constexpr uint16_t kCwFaultReset = 0x80;
constexpr uint16_t kCwEnableOperation = 0x0F;
constexpr uint16_t kCwHomingStart = 0x10;
constexpr uint16_t kSwTargetReached = 0x0400;
constexpr uint16_t kSwHomingAttained = 0x1000;
constexpr uint16_t kSwHomingError = 0x2000;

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

// A feed for this drive ends before anything else is written to it.
void stopFeedOf(int32_t nodeId) {
    CalcuThread& worker = CalcuThread::instance();
    if (worker.lastNode == nodeId) worker.stopAndWait();
}

}  // namespace

int32_t korbex_motionState(int32_t nodeId) { return motionStateOf(nodeId); }

int32_t korbex_faultReset(int32_t nodeId, int32_t timeoutMs) {
    if (!validNodeId(nodeId) || timeoutMs < 0) return 0;
    if (!ensureSelected(nodeId, timeoutMs)) return 0;
    stopFeedOf(nodeId);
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
    CalcuThread::instance().lastFeed = -1;  // the next command starts from the actual position
    if (setControlword(node, 0x00, t) != 1 || setControlword(node, kCwFaultReset, t) != 1) return 0;
    uint16_t sw = 0;
    const bool cleared = pollStatus(node, timeoutMs, sw, [](uint16_t s) { return !statusFault(s); });
    setControlword(node, 0x00, t);  // the fault-reset bit back low, ready for the next edge
    return cleared ? 1 : 0;
}

int32_t korbex_home(int32_t nodeId, int8_t method, int32_t homeOffset, uint32_t speedSwitch, uint32_t speedZero,
                    uint32_t acceleration, int32_t timeoutMs) {
    if (!validNodeId(nodeId) || timeoutMs < 0) return 0;
    if (!ensureSelected(nodeId)) return 0;
    const uint8_t node = static_cast<uint8_t>(nodeId);
    const int32_t t = kMotionSdoTimeoutMs;
    uint16_t sw = 0;
    if (!readStatusword(node, sw) || statusFault(sw)) return 0;
    stopFeedOf(nodeId);
    // Homing moves the drive's position away from the set-point the master's
    // PDO still carries for the motion before: it sends nothing more.
    disableMasterTpdos(nodeId);
    if (setOperateMode(node, kModeHoming, t) != 1 || setHomingMethod(node, method, t) != 1 ||
        setHomeOffset(node, homeOffset, t) != 1 || setHomingSpeedSwitch(node, speedSwitch, t) != 1 ||
        setHomingSpeedZero(node, speedZero, t) != 1 || setHomingAcceleration(node, acceleration, t) != 1)
        return 0;
    const uint32_t shown = getDisplayOperateMode(node, t);
    if (getLastError() != 0 || shown != kModeHoming) return 0;
    if (!statusOperationEnabled(sw)) {
        if (!statusSwitchedOn(sw) && (setControlword(node, 0x06, t) != 1 || setControlword(node, 0x07, t) != 1))
            return 0;
        if (setControlword(node, kCwEnableOperation, t) != 1) return 0;
    } else if (setControlword(node, kCwEnableOperation, t) != 1) {
        return 0;
    }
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
    CalcuThread::instance().lastFeed = -1;
    return attained ? 1 : 0;
}
