// Profile position, velocity and torque (the drive plans the motion) and stop.
#include <QDebug>
#include <QElapsedTimer>
#include <QThread>
#include <cmath>
#include <functional>
#include <mutex>

#include "cia402/cia402.h"
#include "frame/log.h"
#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "korbex/motion.h"
#include "korbex/remote.h"
#include "korbex/sdo.h"
#include "motion/axis.h"
#include "motion/calcu_thread.h"
#include "motion/motion_state.h"
#include "motion/node_selection.h"

namespace {

constexpr uint8_t kModeProfilePosition = 1;
constexpr uint8_t kModeProfileVelocity = 3;
constexpr uint8_t kModeProfileTorque = 4;

using cia402::kCwShutdown;
using cia402::kCwSwitchOn;
using cia402::kCwEnableOperation;
using cia402::kCwNewSetPoint;
using cia402::kCwChangeImmediately;
using cia402::kCwRelative;

using cia402::kSwSetPointAcknowledge;
// How long a drive gets to acknowledge a new set-point, or to free its
// set-point buffer for one.
constexpr int32_t kSetPointAckTimeoutMs = 1000;

// How a profile command finds the drive.
struct ProfileStart {
    bool usable = false;         // selected, statusword read, not in Fault, standing or in the mode
    bool enabledInMode = false;  // Operation enabled in the command's mode already
    uint16_t statusword = 0;
};

void refuse(int32_t nodeId, const char* why) {
    qCDebug(lcMotion).noquote() << "profile command for drive" << nodeId << "refused:" << why;
    setMotionState(nodeId, KORBEX_MOTION_REFUSED);
}

// A drive moving in another mode (or under its own feed) is brought to rest
// first: a mode change at speed would have the new mode start from a
// set-point of the old one.
ProfileStart examineDrive(int32_t nodeId, uint8_t mode) {
    ProfileStart p;
    if (!ensureSelected(nodeId)) {
        refuse(nodeId, "drive not reachable");
        return p;
    }
    const uint8_t node = static_cast<uint8_t>(nodeId);
    uint16_t sw = 0;
    if (!readStatusword(node, sw)) {
        refuse(nodeId, "statusword not readable");
        return p;
    }
    if (statusFault(sw)) {
        endFeed(node);
        stopWatchingProfileMove(node);
        setMotionState(nodeId, KORBEX_MOTION_STOPPED_DRIVE_FAULT);
        qCDebug(lcMotion).noquote() << "drive" << nodeId << "in Fault, statusword" << sw;
        return p;
    }
    if (statusOperationEnabled(sw) && !feedRunning(node)) {
        int8_t shown = 0;
        p.enabledInMode =
            readSDO(node, 0x6061, 0, 0x02, &shown, sizeof shown, kMotionSdoTimeoutMs) == 1 && shown == mode;
    }
    if (!p.enabledInMode && driveMoving(node) && !bringToRest(node, sw)) {
        refuse(nodeId, "drive does not come to rest");
        return p;
    }
    leaveCyclicMotion(node);
    stopWatchingProfileMove(node);
    p.statusword = sw;
    p.usable = true;
    return p;
}

// Reads back what the drive should hold after the set-up.
bool holds(uint8_t node, uint8_t mode, const std::function<bool()>& parametersHeld) {
    int8_t shown = 0;
    if (readSDO(node, 0x6061, 0, 0x02, &shown, sizeof shown, kMotionSdoTimeoutMs) != 1 || shown != mode) {
        qCDebug(lcMotion).noquote() << "drive" << node << "shows mode" << shown << "instead of" << mode;
        return false;
    }
    if (parametersHeld()) return true;
    qCDebug(lcMotion).noquote() << "drive" << node << "does not hold the profile parameters";
    return false;
}

// Mode, SYNC counter and parameters, then Operation enabled by the
// transitions the drive needs: a drive already enabled stays enabled (no
// Shutdown, no reset), so a change of mode never drops the power stage.
// Before the mode changes, the new mode's own target object is preset so
// that the drive does not start on a value of an earlier motion.
template <typename Preset, typename WriteParameters, typename ParametersHeld>
bool enterMode(uint8_t node, uint8_t mode, const ProfileStart& start, Preset preset, WriteParameters writeParameters,
               ParametersHeld parametersHeld) {
    const int32_t t = kMotionSdoTimeoutMs;
    if (!start.enabledInMode) preset();
    // A refused mode write fails the command even when the drive still
    // shows the mode from before.
    const bool modeTaken = setOperateMode(node, mode, t) == 1;
    setSyncCounter(node, 0, t);
    writeParameters();
    if (!modeTaken || !holds(node, mode, parametersHeld)) return false;
    if (start.enabledInMode) return true;
    uint16_t sw = start.statusword;
    readStatusword(node, sw);
    return enableOperation(node, sw);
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

void noteProfileStarted(int32_t nodeId, int32_t result, bool watch) {
    if (result != 1) return;
    setMotionState(nodeId, KORBEX_MOTION_RUNNING);
    if (watch) watchProfileMove(static_cast<uint8_t>(nodeId));
}

bool positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

int32_t tav_profilePositionControl(int32_t nodeId, int32_t targetPos, uint32_t profileVelocity,
                                   uint32_t profileAcceleration, uint32_t profileDeceleration, bool relative,
                                   bool immediate, bool /*alreadyEnabled: the drive's own state decides*/) {
    if (!validNodeId(nodeId)) return 0;
    if (!positive(profileVelocity) || !positive(profileAcceleration) || !positive(profileDeceleration)) {
        refuse(nodeId, "zero velocity or rate");
        return 0;
    }
    const uint8_t node = static_cast<uint8_t>(nodeId);
    std::lock_guard<std::mutex> lk(axisMutex(node));
    const ProfileStart start = examineDrive(nodeId, kModeProfilePosition);
    if (!start.usable) return 0;
    const MotionRates r = limitRates(node, {static_cast<double>(profileVelocity),
                                            static_cast<double>(profileAcceleration),
                                            static_cast<double>(profileDeceleration)});
    const uint32_t v = static_cast<uint32_t>(r.velocity), acc = static_cast<uint32_t>(r.acceleration),
                   dec = static_cast<uint32_t>(r.deceleration);
    const bool entered = enterMode(
        node, kModeProfilePosition, start, [] {},
        [&] {
            setProfileVelocity(node, v, kMotionSdoTimeoutMs);
            setProfileAcceleration(node, acc, kMotionSdoTimeoutMs);
            setProfileDeceleration(node, dec, kMotionSdoTimeoutMs);
        },
        [&] {
            return readBack(getProfileVelocity, node, v) && readBack(getProfileAcceleration, node, acc) &&
                   readBack(getProfileDeceleration, node, dec);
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
    noteProfileStarted(nodeId, result, true);
    return result;
}

int32_t tav_profileVelocityControl(int32_t nodeId, int32_t targetVelocity, uint32_t profileAcceleration,
                                   uint32_t profileDeceleration, bool /*alreadyEnabled*/) {
    if (!validNodeId(nodeId)) return 0;
    if (!positive(profileAcceleration) || !positive(profileDeceleration)) {
        refuse(nodeId, "zero rate");
        return 0;
    }
    const uint8_t node = static_cast<uint8_t>(nodeId);
    std::lock_guard<std::mutex> lk(axisMutex(node));
    const ProfileStart start = examineDrive(nodeId, kModeProfileVelocity);
    if (!start.usable) return 0;
    const MotionRates r = limitRates(node, {std::fabs(static_cast<double>(targetVelocity)),
                                            static_cast<double>(profileAcceleration),
                                            static_cast<double>(profileDeceleration)});
    const int32_t target = targetVelocity < 0 ? -static_cast<int32_t>(r.velocity) : static_cast<int32_t>(r.velocity);
    const uint32_t acc = static_cast<uint32_t>(r.acceleration), dec = static_cast<uint32_t>(r.deceleration);
    const bool entered = enterMode(
        node, kModeProfileVelocity, start,
        // The drive stands: it starts from 0 in the new mode, not from a
        // velocity an earlier motion left in 0x60FF.
        [&] { setTargetVelocity(node, 0, kMotionSdoTimeoutMs); },
        [&] {
            setProfileAcceleration(node, acc, kMotionSdoTimeoutMs);
            setProfileDeceleration(node, dec, kMotionSdoTimeoutMs);
        },
        [&] { return readBack(getProfileAcceleration, node, acc) && readBack(getProfileDeceleration, node, dec); });
    if (!entered) return 0;
    setLocalTargetVelocity(target);
    const bool targetTaken = setTargetVelocity(node, target, kMotionSdoTimeoutMs) == 1;
    const int32_t last = setControlword(node, kCwEnableOperation, kMotionSdoTimeoutMs);
    const int32_t result = targetTaken ? last : 0;
    noteProfileStarted(nodeId, result, false);
    return result;
}

int32_t tav_profileTorqueControl(int32_t nodeId, int32_t targetTorque, float torqueSlope, bool /*alreadyEnabled*/) {
    if (!validNodeId(nodeId)) return 0;
    // The slope's magnitude; no slope, or none that is a number, ramps nothing.
    const double magnitude = std::fabs(static_cast<double>(torqueSlope));
    if (!positive(magnitude) || magnitude < 1.0 || magnitude > 4294967295.0) {
        refuse(nodeId, "torque slope out of range");
        return 0;
    }
    const uint8_t node = static_cast<uint8_t>(nodeId);
    std::lock_guard<std::mutex> lk(axisMutex(node));
    const ProfileStart start = examineDrive(nodeId, kModeProfileTorque);
    if (!start.usable) return 0;
    setMotionLimited(node, 0);
    const uint32_t slope = static_cast<uint32_t>(magnitude);
    const bool entered = enterMode(
        node, kModeProfileTorque, start,
        // The torque the drive gives now, so a held load is not let go.
        [&] {
            const ActualValues a = actualValuesOf(node);
            int16_t torque = a.torqueKnown ? a.torque : static_cast<int16_t>(0);
            if (!a.torqueKnown) readSDO(node, 0x6077, 0, 0x03, &torque, sizeof torque, kMotionSdoTimeoutMs);
            setTargetTorque(node, torque, kMotionSdoTimeoutMs);
        },
        [&] { setTorqueSlope(node, slope, kMotionSdoTimeoutMs); },
        [&] { return readBack(getTorqueSlope, node, slope); });
    if (!entered) return 0;
    // 0x6071 holds 16 bits: a larger torque is limited, not wrapped.
    const int16_t torque = clampTorque(static_cast<double>(targetTorque));
    setLocalTargetTorque(torque);
    const bool targetTaken = setTargetTorque(node, torque, kMotionSdoTimeoutMs) == 1;
    const int32_t last = setControlword(node, kCwEnableOperation, kMotionSdoTimeoutMs);
    const int32_t result = targetTaken ? last : 0;
    noteProfileStarted(nodeId, result, false);
    return result;
}

// The motion of nodeId alone ends: the drive brakes on its own feed's
// deceleration (or halts on its profile deceleration, or takes a quick
// stop) and ends in Switched on. SYNC stops when no other axis is fed.
int32_t tav_stopControl(int32_t nodeId) {
    if (!validNodeId(nodeId)) return 0;
    const uint8_t node = static_cast<uint8_t>(nodeId);
    std::lock_guard<std::mutex> lk(axisMutex(node));
    stopWatchingProfileMove(node);
    if (motionStateOf(nodeId) == KORBEX_MOTION_RUNNING) setMotionState(nodeId, KORBEX_MOTION_STOPPED_BY_HOST);
    uint16_t sw = 0;
    const bool rested = bringToRest(node, sw);
    endFeed(node);
    if (!otherSyncFeed(node, nullptr)) setLocalSyncCOBID(0x80);  // generate bit clear: no more SYNC
    if (!rested) return 0;
    const int32_t t = kMotionSdoTimeoutMs;
    if (!readStatusword(node, sw) || statusFault(sw)) return 0;
    if (statusOperationEnabled(sw)) {
        if (setControlword(node, kCwSwitchOn, t) != 1) return 0;  // disable operation: Switched on
    } else if (!statusSwitchedOn(sw)) {
        if (statusQuickStopActive(sw) && setControlword(node, cia402::kCwDisableVoltage, t) != 1) return 0;
        readStatusword(node, sw);
        if (cia402::inState(sw, cia402::State::SwitchOnDisabled) && setControlword(node, kCwShutdown, t) != 1) return 0;
        if (setControlword(node, kCwSwitchOn, t) != 1) return 0;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 300) {
        if (readStatusword(node, sw) && statusSwitchedOn(sw)) return 1;
        QThread::msleep(2);
    }
    return 0;
}
