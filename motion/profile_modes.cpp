// Profile position, velocity and torque (the drive plans the motion) and stop.
#include "korbex/local.h"
#include "korbex/motion.h"
#include "korbex/remote.h"
#include "motion/calcu_thread.h"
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

// Mode and SYNC counter, then (unless enabled already) shutdown + switch on.
// Returns whether the drive took the mode.
template <typename WriteParameters>
bool enterMode(uint8_t node, uint8_t mode, bool alreadyEnabled, WriteParameters writeParameters) {
    const bool modeTaken = setOperateMode(node, mode, kMotionSdoTimeoutMs) == 1;
    setSyncCounter(node, 0, kMotionSdoTimeoutMs);
    writeParameters();
    if (!alreadyEnabled) {
        setControlword(node, kCwShutdown, kMotionSdoTimeoutMs);
        setControlword(node, kCwSwitchOn, kMotionSdoTimeoutMs);
    }
    resetAndStartDrive(node);
    return modeTaken;
}

// The last controlword write decides the result, but a drive that refused
// its mode or its target would run some other motion than the one asked
// for: that is no success either.
int32_t commandResult(bool modeTaken, bool targetTaken, int32_t lastControlword) {
    return modeTaken && targetTaken ? lastControlword : 0;
}

}  // namespace

int32_t tav_profilePositionControl(int32_t nodeId, int32_t targetPos, uint32_t profileVelocity,
                                   uint32_t profileAcceleration, uint32_t profileDeceleration, bool relative,
                                   bool immediate, bool alreadyEnabled) {
    const uint8_t node = beginMotionCommand(nodeId);
    const bool modeTaken = enterMode(node, kModeProfilePosition, alreadyEnabled, [&] {
        setProfileVelocity(node, profileVelocity, kMotionSdoTimeoutMs);
        setProfileAcceleration(node, profileAcceleration, kMotionSdoTimeoutMs);
        setProfileDeceleration(node, profileDeceleration, kMotionSdoTimeoutMs);
    });
    uint16_t cw = kCwEnableOperation;
    if (relative) cw |= kCwRelative;
    if (immediate) cw |= kCwChangeImmediately;
    setControlword(node, cw, kMotionSdoTimeoutMs);
    setLocalTargetPos(targetPos);
    const bool targetTaken = setTargetPos(node, targetPos, kMotionSdoTimeoutMs) == 1;
    // The rising new-set-point bit makes the drive take the target.
    return commandResult(modeTaken, targetTaken, setControlword(node, cw | kCwNewSetPoint, kMotionSdoTimeoutMs));
}

int32_t tav_profileVelocityControl(int32_t nodeId, int32_t targetVelocity, uint32_t profileAcceleration,
                                   uint32_t profileDeceleration, bool alreadyEnabled) {
    const uint8_t node = beginMotionCommand(nodeId);
    const bool modeTaken = enterMode(node, kModeProfileVelocity, alreadyEnabled, [&] {
        setProfileAcceleration(node, profileAcceleration, kMotionSdoTimeoutMs);
        setProfileDeceleration(node, profileDeceleration, kMotionSdoTimeoutMs);
    });
    setLocalTargetVelocity(targetVelocity);
    const bool targetTaken = setTargetVelocity(node, targetVelocity, kMotionSdoTimeoutMs) == 1;
    return commandResult(modeTaken, targetTaken, setControlword(node, kCwEnableOperation, kMotionSdoTimeoutMs));
}

int32_t tav_profileTorqueControl(int32_t nodeId, int32_t targetTorque, float torqueSlope, bool alreadyEnabled) {
    const uint8_t node = beginMotionCommand(nodeId);
    const bool modeTaken = enterMode(node, kModeProfileTorque, alreadyEnabled,
              [&] { setTorqueSlope(node, static_cast<uint32_t>(truncToInt32(torqueSlope)), kMotionSdoTimeoutMs); });
    setLocalTargetTorque(static_cast<int16_t>(targetTorque));
    const bool targetTaken = setTargetTorque(node, static_cast<int16_t>(targetTorque), kMotionSdoTimeoutMs) == 1;
    return commandResult(modeTaken, targetTaken, setControlword(node, kCwEnableOperation, kMotionSdoTimeoutMs));
}

int32_t tav_stopControl(int32_t nodeId) {
    // Deliberately no selection: stopping must not configure another node.
    CalcuThread::instance().stopAndWait();
    const uint8_t node = static_cast<uint8_t>(nodeId);
    setControlword(node, kCwQuickStop, kMotionSdoTimeoutMs);
    setLocalSyncCOBID(0x80);  // generate bit clear: the master stops producing SYNC
    disableMasterTpdos(nodeId);
    setControlword(node, kCwQuickStop, kMotionSdoTimeoutMs);
    return setControlword(node, kCwSwitchOn, kMotionSdoTimeoutMs);
}
