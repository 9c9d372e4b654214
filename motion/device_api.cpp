// tav_ life cycle, presence, enable, identity, limits and actual values.
#include <QDebug>
#include "frame/log.h"
#include <QElapsedTimer>
#include <QThread>

#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "korbex/motion.h"
#include "korbex/nmt.h"
#include "korbex/remote.h"
#include <mutex>

#include "frame/port_internal.h"
#include "motion/axis.h"
#include "motion/motion_state.h"
#include "motion/node_selection.h"

namespace {

constexpr uint32_t kStateUnknown = 0x0F;

uint8_t low8(int32_t nodeId) { return static_cast<uint8_t>(nodeId); }

// Calls the drive accessor for nodeId; a node id outside 1..127 gives the
// accessor's failure value at once. Getters and setters of one drive only
// read or write that object: they set nothing else up, on no drive.
template <typename Accessor, typename... Args>
auto onSelected(int32_t nodeId, int32_t timeoutMs, Accessor accessor, Args... args)
    -> decltype(accessor(uint8_t{}, args..., timeoutMs)) {
    using Result = decltype(accessor(uint8_t{}, args..., timeoutMs));
    if (!validNodeId(nodeId)) return Result{};
    return accessor(low8(nodeId), args..., timeoutMs);
}

// The text getters give an empty text on failure.
template <typename Accessor>
const char* textOnSelected(int32_t nodeId, int32_t timeoutMs, Accessor accessor) {
    if (!validNodeId(nodeId)) return "";
    return accessor(low8(nodeId), timeoutMs);
}

bool knownNode(int32_t nodeId) {
    if (nodeId == -1) SelectedNode = -1;
    return validNodeId(nodeId);
}

}  // namespace

bool tav_initDLL(int32_t bitRate) {
    // The start resets every node: what the drives were given is gone.
    forgetAllSetUps();
    return initDLL(bitRate);
}

// Drives still moving are brought to rest before the master goes (after it
// they would only stop by their own reaction to the lost master); freeDLL
// runs this first.
void stopMovedDrives() {
    for (int32_t n = 1; n <= 127; ++n) {
        const uint8_t node = low8(n);
        if (!feedRunning(node) && motionStateOf(n) != KORBEX_MOTION_RUNNING) continue;
        std::lock_guard<std::mutex> lk(axisMutex(node));
        uint16_t sw = 0;
        if (driveMoving(node)) bringToRest(node, sw);
        if (motionStateOf(n) == KORBEX_MOTION_RUNNING) setMotionState(n, KORBEX_MOTION_STOPPED_BY_HOST);
    }
    forgetAllSetUps();
}

void tav_freeDLL(void) { freeDLL(); }

int32_t tav_getLastError(void) { return getLastError(); }

bool tav_getHeartBeat(int32_t nodeId, int32_t timeoutMs) {
    if (!knownNode(nodeId)) return false;
    // The request marks the state unknown first, so only a fresh answer counts.
    requestSlaveNodeState(low8(nodeId));
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (clock.elapsed() > timeoutMs) return false;
        if (getSlaveNodeState(low8(nodeId)) != kStateUnknown) return true;
        QThread::msleep(1);
    }
}

// The power stage is on when the statusword says Switched on or Operation
// enabled; Fault (whatever the controlword asks) or an unreadable
// statusword is not enabled.
bool tav_getEnabled(int32_t nodeId, int32_t timeoutMs) {
    if (!knownNode(nodeId)) return false;
    uint16_t sw = 0;
    if (!readStatusword(low8(nodeId), sw, timeoutMs)) return false;
    return statusSwitchedOn(sw) || statusOperationEnabled(sw);
}

// Shutdown takes the power stage off a moving drive: refused while it moves.
bool tav_setEnabled(int32_t nodeId, bool enable, int32_t timeoutMs) {
    if (!ensureSelected(nodeId, timeoutMs)) return false;
    if (driveMoving(low8(nodeId))) {
        qCDebug(lcMotion).noquote() << "drive" << nodeId << "moves: power state left as it is";
        return false;
    }
    if (!setControlword(low8(nodeId), 6, timeoutMs)) {
        qCDebug(lcMotion).noquote() << "设置控制字 0x06 失败!";
        return false;
    }
    if (!enable) return true;
    return setControlword(low8(nodeId), 7, timeoutMs) != 0;
}

uint32_t tav_getDeviceType(int32_t nodeId, int32_t timeoutMs) { return onSelected(nodeId, timeoutMs, getDeviceType); }

uint32_t tav_getSyncCycle(int32_t nodeId, int32_t timeoutMs) { return onSelected(nodeId, timeoutMs, getSyncCycle); }

int32_t tav_setSyncCycle(int32_t nodeId, uint32_t value, int32_t timeoutMs) {
    return onSelected(nodeId, timeoutMs, setSyncCycle, value);
}

uint32_t tav_getVendorID(int32_t nodeId, int32_t timeoutMs) { return onSelected(nodeId, timeoutMs, getVendorID); }

const char* tav_getDeviceName(int32_t nodeId, int32_t timeoutMs) {
    return textOnSelected(nodeId, timeoutMs, getDeviceName);
}

uint32_t tav_getProductID(int32_t nodeId, int32_t timeoutMs) { return onSelected(nodeId, timeoutMs, getProductCode); }

const char* tav_getHardwareVersion(int32_t nodeId, int32_t timeoutMs) {
    return textOnSelected(nodeId, timeoutMs, getHardwareVersion);
}

const char* tav_getSoftwareVersion(int32_t nodeId, int32_t timeoutMs) {
    return textOnSelected(nodeId, timeoutMs, getSoftwareVersion);
}

uint32_t tav_getSerialNumber(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, timeoutMs, getSerialNumber);
}

int32_t tav_getHomeOffset(int32_t nodeId, int32_t timeoutMs) { return onSelected(nodeId, timeoutMs, getHomeOffset); }

uint8_t tav_setHomeOffset(int32_t nodeId, int32_t value, int32_t timeoutMs) {
    if (!knownNode(nodeId)) return 0;
    return static_cast<uint8_t>(setHomeOffset(low8(nodeId), value, timeoutMs));
}

int32_t tav_getMaxPosition(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, timeoutMs, getSoftwareMaxmumPosition);
}

int32_t tav_setMaxPosition(int32_t nodeId, int32_t value, int32_t timeoutMs) {
    return onSelected(nodeId, timeoutMs, setSoftwareMaxmumPosition, value);
}

uint32_t tav_getMaxVelocity(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, timeoutMs, getMaxProfileVelocity);
}

int32_t tav_setMaxVelocity(int32_t nodeId, uint32_t value, int32_t timeoutMs) {
    return onSelected(nodeId, timeoutMs, setMaxProfileVelocity, value);
}

uint32_t tav_getAcceleration(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, timeoutMs, getProfileAcceleration);
}

uint32_t tav_getDeceleration(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, timeoutMs, getProfileDeceleration);
}

// A drive the layer set up sends its actual values by PDO; of any other the
// master's copy is read when its receive PDOs follow that drive, else the
// drive's own object.
int32_t tav_getPosition(int32_t nodeId) {
    if (!knownNode(nodeId)) return 0;
    const ActualValues a = actualValuesOf(low8(nodeId));
    if (a.motion) return a.position;
    if (SelectedNode == nodeId) return getLocalActualPos();
    return getActualPos(low8(nodeId), kMotionSdoTimeoutMs);
}

int32_t tav_getVelocity(int32_t nodeId) {
    if (!knownNode(nodeId)) return 0;
    const ActualValues a = actualValuesOf(low8(nodeId));
    if (a.motion) return a.velocity;
    if (SelectedNode == nodeId) return getLocalActualVelocity();
    return getActualVelocity(low8(nodeId), kMotionSdoTimeoutMs);
}

float tav_getCurrent(int32_t nodeId) {
    if (!knownNode(nodeId)) return 0.0f;
    const ActualValues a = actualValuesOf(low8(nodeId));
    if (a.torqueKnown) return static_cast<float>(a.torque);
    if (SelectedNode == nodeId) return static_cast<float>(static_cast<int16_t>(getLocalActualTorque()));
    return static_cast<float>(static_cast<int16_t>(getActualTorque(low8(nodeId), kMotionSdoTimeoutMs)));
}
