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
#include "motion/node_selection.h"

namespace {

constexpr uint32_t kStateUnknown = 0x0F;

uint8_t low8(int32_t nodeId) { return static_cast<uint8_t>(nodeId); }

// Selects nodeId, then calls the drive accessor for it.
template <typename Accessor, typename... Args>
auto onSelected(int32_t nodeId, Accessor accessor, Args... args) {
    ensureSelected(nodeId);
    return accessor(low8(nodeId), args...);
}

}  // namespace

bool tav_initDLL(int32_t bitRate) {
    SelectedNode = -1;
    return initDLL(bitRate);
}

void tav_freeDLL(void) { freeDLL(); }

int32_t tav_getLastError(void) { return getLastError(); }

bool tav_getHeartBeat(int32_t nodeId, int32_t timeoutMs) {
    ensureSelected(nodeId);
    // The request marks the state unknown first, so only a fresh answer counts.
    requestSlaveNodeState(low8(nodeId));
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (clock.elapsed() > timeoutMs) return false;
        if (getSlaveNodeState(low8(nodeId)) != kStateUnknown) return true;
        QThread::yieldCurrentThread();
    }
}

bool tav_getEnabled(int32_t nodeId, int32_t timeoutMs) {
    ensureSelected(nodeId);
    return (getControlword(low8(nodeId), timeoutMs) & 7u) == 7u;
}

bool tav_setEnabled(int32_t nodeId, bool enable, int32_t timeoutMs) {
    ensureSelected(nodeId);
    if (!setControlword(low8(nodeId), 6, timeoutMs)) {
        qCDebug(lcMotion).noquote() << "设置控制字 0x06 失败!";
        return false;
    }
    if (!enable) return true;
    return setControlword(low8(nodeId), 7, timeoutMs) != 0;
}

uint32_t tav_getDeviceType(int32_t nodeId, int32_t timeoutMs) { return onSelected(nodeId, getDeviceType, timeoutMs); }

uint32_t tav_getSyncCycle(int32_t nodeId, int32_t timeoutMs) { return onSelected(nodeId, getSyncCycle, timeoutMs); }

int32_t tav_setSyncCycle(int32_t nodeId, uint32_t value, int32_t timeoutMs) {
    return onSelected(nodeId, setSyncCycle, value, timeoutMs);
}

uint32_t tav_getVendorID(int32_t nodeId, int32_t timeoutMs) { return onSelected(nodeId, getVendorID, timeoutMs); }

const char* tav_getDeviceName(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, getDeviceName, timeoutMs);
}

uint32_t tav_getProductID(int32_t nodeId, int32_t timeoutMs) { return onSelected(nodeId, getProductCode, timeoutMs); }

const char* tav_getHardwareVersion(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, getHardwareVersion, timeoutMs);
}

const char* tav_getSoftwareVersion(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, getSoftwareVersion, timeoutMs);
}

uint32_t tav_getSerialNumber(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, getSerialNumber, timeoutMs);
}

int32_t tav_getHomeOffset(int32_t nodeId, int32_t timeoutMs) { return onSelected(nodeId, getHomeOffset, timeoutMs); }

uint8_t tav_setHomeOffset(int32_t nodeId, int32_t value, int32_t timeoutMs) {
    ensureSelected(nodeId);
    return static_cast<uint8_t>(setHomeOffset(low8(nodeId), value, timeoutMs));
}

int32_t tav_getMaxPosition(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, getSoftwareMaxmumPosition, timeoutMs);
}

int32_t tav_setMaxPosition(int32_t nodeId, int32_t value, int32_t timeoutMs) {
    return onSelected(nodeId, setSoftwareMaxmumPosition, value, timeoutMs);
}

uint32_t tav_getMaxVelocity(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, getMaxProfileVelocity, timeoutMs);
}

int32_t tav_setMaxVelocity(int32_t nodeId, uint32_t value, int32_t timeoutMs) {
    return onSelected(nodeId, setMaxProfileVelocity, value, timeoutMs);
}

uint32_t tav_getAcceleration(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, getProfileAcceleration, timeoutMs);
}

uint32_t tav_getDeceleration(int32_t nodeId, int32_t timeoutMs) {
    return onSelected(nodeId, getProfileDeceleration, timeoutMs);
}

int32_t tav_getPosition(int32_t nodeId) {
    ensureSelected(nodeId);
    return getLocalActualPos();
}

int32_t tav_getVelocity(int32_t nodeId) {
    ensureSelected(nodeId);
    return getLocalActualVelocity();
}

float tav_getCurrent(int32_t nodeId) {
    ensureSelected(nodeId);
    return static_cast<float>(static_cast<int16_t>(getLocalActualTorque()));
}
