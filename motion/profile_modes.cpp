// Profile position, velocity and torque (the drive plans the motion) and stop.
#include <QDebug>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

#include "frame/log.h"
#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "korbex/motion.h"
#include "korbex/remote.h"
#include "motion/calcu_thread.h"
#include "motion/motion_state.h"
#include "motion/node_selection.h"

namespace {

constexpr uint8_t kModeProfilePosition = 1;
constexpr uint8_t kModeProfileVelocity = 3;
constexpr uint8_t kModeProfileTorque = 4;

constexpr uint16_t kCwShutdown = 0x06;
constexpr uint16_t kCwSwitchOn = 0x07;
constexpr uint16_t kCwEnableOperation = 0x0F;
constexpr uint16_t kCwQuickStop = 0x02;
constexpr uint16_t kCwNewSetPoint = 0x10;
constexpr uint16_t kCwChangeImmediately = 0x20;
constexpr uint16_t kCwRelative = 0x40;

constexpr uint16_t kSwSetPointAcknowledge = 0x1000;
// How long a drive gets to acknowledge a new set-point, or to free its
// set-point buffer for one.
constexpr int32_t kSetPointAckTimeoutMs = 1000;

// How a profile command finds the drive.
struct ProfileStart {
    bool usable = false;         // selected, statusword read, not in Fault
    bool enabledInMode = false;  // Operation enabled in the command's mode already
};

ProfileStart examineDrive(int32_t nodeId, uint8_t mode) {
    ProfileStart p;
    if (!ensureSelected(nodeId)) return p;
    const uint8_t node = static_cast<uint8_t>(nodeId);
    uint16_t sw = 0;
    if (!readStatusword(node, sw)) return p;
    if (statusFault(sw)) {
        CalcuThread& worker = CalcuThread::instance();
        if (worker.lastNode == nodeId) worker.stopAndWait();
        setMotionState(nodeId, KORBEX_MOTION_STOPPED_DRIVE_FAULT);
        qCDebug(lcMotion).noquote() << "drive" << nodeId << "in Fault, statusword" << sw;
        return p;
    }
    p.usable = true;
    if (statusOperationEnabled(sw)) {
        const uint32_t shown = getDisplayOperateMode(node, kMotionSdoTimeoutMs);
        p.enabledInMode = getLastError() == 0 && shown == mode;
    }
    return p;
}

// Reads back what the drive should hold after the set-up.
bool holds(uint8_t node, uint8_t mode, const std::function<bool()>& parametersHeld) {
    const uint32_t shown = getDisplayOperateMode(node, kMotionSdoTimeoutMs);
    if (getLastError() != 0 || shown != mode) {
        qCDebug(lcMotion).noquote() << "drive" << node << "shows mode" << shown << "instead of" << mode;
        return false;
    }
    uint16_t sw = 0;
    if (!readStatusword(node, sw) || !(statusSwitchedOn(sw) || statusOperationEnabled(sw))) {
        qCDebug(lcMotion).noquote() << "drive" << node << "not switched on, statusword" << Qt::hex << sw;
        return false;
    }
    if (parametersHeld()) return true;
    qCDebug(lcMotion).noquote() << "drive" << node << "does not hold the profile parameters";
    return false;
}

// Mode and SYNC counter, then (unless enabled already) shutdown + switch on,
// then reset and start. A drive that came back from the reset without the
// mode, the parameters or its power stage gets them once more (without a
// reset). A drive already running in this mode is neither shut down nor
// reset: that would drop the power stage of a moving axis. Returns whether
// the drive holds the mode and parameters, switched on.
template <typename WriteParameters, typename ParametersHeld>
bool enterMode(uint8_t node, uint8_t mode, bool alreadyEnabled, const ProfileStart& start,
               WriteParameters writeParameters, ParametersHeld parametersHeld) {
    const int32_t t = kMotionSdoTimeoutMs;
    // A refused mode write fails the command even when the drive still
    // shows the mode from before.
    bool modeTaken = setOperateMode(node, mode, t) == 1;
    setSyncCounter(node, 0, t);
    writeParameters();
    if (start.enabledInMode) return modeTaken && holds(node, mode, parametersHeld);
    if (!alreadyEnabled) {
        setControlword(node, kCwShutdown, t);
        setControlword(node, kCwSwitchOn, t);
    }
    resetAndStartDrive(node);
    if (modeTaken && holds(node, mode, parametersHeld)) return true;
    qCDebug(lcMotion).noquote() << "drive" << node << "lost its configuration on the reset; configuring it again";
    modeTaken = setOperateMode(node, mode, t) == 1;
    setSyncCounter(node, 0, t);
    writeParameters();
    uint16_t sw = 0;
    leaveQuickStop(node);
    if (readStatusword(node, sw) && !statusSwitchedOn(sw) && !statusOperationEnabled(sw)) {
        setControlword(node, kCwShutdown, t);
        setControlword(node, kCwSwitchOn, t);
    }
    return modeTaken && holds(node, mode, parametersHeld);
}

bool readBack(uint32_t (*getter)(uint8_t, int32_t), uint8_t node, uint32_t expected) {
    const uint32_t v = getter(node, kMotionSdoTimeoutMs);
    return getLastError() == 0 && v == expected;
}

// Waits until the statusword's set-point acknowledge bit is as wanted; false
// on a time-out or an unreadable statusword.
bool waitForAcknowledge(uint8_t node, bool set) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        uint16_t sw = 0;
        if (!readStatusword(node, sw)) return false;
        if (statusFault(sw)) return false;
        if (((sw & kSwSetPointAcknowledge) != 0) == set) return true;
        if (clock.elapsed() > kSetPointAckTimeoutMs) return false;
        QThread::msleep(1);
    }
}

// The worker stops, and the master's transmit PDOs with it: a cyclic motion
// before left them sending its set-point on every SYNC, and the drive would
// take that as the profile's target (or velocity, or torque) in place of
// the one this command writes.
void stopCyclicMotion(int32_t nodeId) {
    CalcuThread::instance().stopAndWait();
    disableMasterTpdos(nodeId);
}

void noteProfileStarted(int32_t nodeId, int32_t result) {
    if (result == 1) setMotionState(nodeId, KORBEX_MOTION_RUNNING);
}

}  // namespace

int32_t tav_profilePositionControl(int32_t nodeId, int32_t targetPos, uint32_t profileVelocity,
                                   uint32_t profileAcceleration, uint32_t profileDeceleration, bool relative,
                                   bool immediate, bool alreadyEnabled) {
    const ProfileStart start = examineDrive(nodeId, kModeProfilePosition);
    if (!start.usable) return 0;
    stopCyclicMotion(nodeId);
    const uint8_t node = static_cast<uint8_t>(nodeId);
    const bool entered = enterMode(
        node, kModeProfilePosition, alreadyEnabled, start,
        [&] {
            setProfileVelocity(node, profileVelocity, kMotionSdoTimeoutMs);
            setProfileAcceleration(node, profileAcceleration, kMotionSdoTimeoutMs);
            setProfileDeceleration(node, profileDeceleration, kMotionSdoTimeoutMs);
        },
        [&] {
            return readBack(getProfileVelocity, node, profileVelocity) &&
                   readBack(getProfileAcceleration, node, profileAcceleration) &&
                   readBack(getProfileDeceleration, node, profileDeceleration);
        });
    if (!entered) return 0;
    uint16_t cw = kCwEnableOperation;
    if (relative) cw |= kCwRelative;
    if (immediate) cw |= kCwChangeImmediately;
    if (setControlword(node, cw, kMotionSdoTimeoutMs) != 1) return 0;
    // The drive takes a new set-point once its acknowledge is clear (its
    // buffer has room), acknowledges the rising new-set-point bit, and then
    // wants the bit released.
    if (!waitForAcknowledge(node, false)) return 0;
    setLocalTargetPos(targetPos);
    if (setTargetPos(node, targetPos, kMotionSdoTimeoutMs) != 1) return 0;
    if (setControlword(node, cw | kCwNewSetPoint, kMotionSdoTimeoutMs) != 1) return 0;
    const bool acknowledged = waitForAcknowledge(node, true);
    const int32_t released = setControlword(node, cw, kMotionSdoTimeoutMs);
    const int32_t result = acknowledged && released == 1 ? 1 : 0;
    noteProfileStarted(nodeId, result);
    return result;
}

int32_t tav_profileVelocityControl(int32_t nodeId, int32_t targetVelocity, uint32_t profileAcceleration,
                                   uint32_t profileDeceleration, bool alreadyEnabled) {
    const ProfileStart start = examineDrive(nodeId, kModeProfileVelocity);
    if (!start.usable) return 0;
    stopCyclicMotion(nodeId);
    const uint8_t node = static_cast<uint8_t>(nodeId);
    const bool entered = enterMode(
        node, kModeProfileVelocity, alreadyEnabled, start,
        [&] {
            setProfileAcceleration(node, profileAcceleration, kMotionSdoTimeoutMs);
            setProfileDeceleration(node, profileDeceleration, kMotionSdoTimeoutMs);
        },
        [&] {
            return readBack(getProfileAcceleration, node, profileAcceleration) &&
                   readBack(getProfileDeceleration, node, profileDeceleration);
        });
    if (!entered) return 0;
    setLocalTargetVelocity(targetVelocity);
    const bool targetTaken = setTargetVelocity(node, targetVelocity, kMotionSdoTimeoutMs) == 1;
    const int32_t last = setControlword(node, kCwEnableOperation, kMotionSdoTimeoutMs);
    const int32_t result = targetTaken ? last : 0;
    noteProfileStarted(nodeId, result);
    return result;
}

int32_t tav_profileTorqueControl(int32_t nodeId, int32_t targetTorque, float torqueSlope, bool alreadyEnabled) {
    const ProfileStart start = examineDrive(nodeId, kModeProfileTorque);
    if (!start.usable) return 0;
    stopCyclicMotion(nodeId);
    const uint8_t node = static_cast<uint8_t>(nodeId);
    const uint32_t slope = static_cast<uint32_t>(truncToInt32(torqueSlope));
    const bool entered = enterMode(
        node, kModeProfileTorque, alreadyEnabled, start,
        [&] { setTorqueSlope(node, slope, kMotionSdoTimeoutMs); },
        [&] { return readBack(getTorqueSlope, node, slope); });
    if (!entered) return 0;
    // 0x6071 holds 16 bits: a larger torque is limited, not wrapped.
    const int16_t torque = clampTorque(static_cast<double>(targetTorque));
    setLocalTargetTorque(torque);
    const bool targetTaken = setTargetTorque(node, torque, kMotionSdoTimeoutMs) == 1;
    const int32_t last = setControlword(node, kCwEnableOperation, kMotionSdoTimeoutMs);
    const int32_t result = targetTaken ? last : 0;
    noteProfileStarted(nodeId, result);
    return result;
}

int32_t tav_stopControl(int32_t nodeId) {
    // Deliberately no selection: stopping must not configure another node.
    CalcuThread::instance().stopAndWait();
    if (validNodeId(nodeId) && motionStateOf(nodeId) == KORBEX_MOTION_RUNNING)
        setMotionState(nodeId, KORBEX_MOTION_STOPPED_BY_HOST);
    const uint8_t node = static_cast<uint8_t>(nodeId);
    setControlword(node, kCwQuickStop, kMotionSdoTimeoutMs);
    setLocalSyncCOBID(0x80);  // generate bit clear: the master stops producing SYNC
    disableMasterTpdos(nodeId);
    setControlword(node, kCwQuickStop, kMotionSdoTimeoutMs);
    return setControlword(node, kCwSwitchOn, kMotionSdoTimeoutMs);
}
