// Interpolated position and cyclic synchronous position, velocity and torque:
// the drive follows set-points the master sends on every period.
#include <QDebug>
#include "frame/log.h"

#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "korbex/motion.h"
#include "korbex/remote.h"
#include "motion/calcu_thread.h"
#include "motion/node_selection.h"

namespace {

// What differs between the four cyclic modes.
struct CyclicMode {
    uint8_t operationMode;
    uint8_t driveRpdoType;       // 255: take each set-point at once; 1: at the next SYNC
    uint32_t mapping;            // the set-point object, both in the drive's RPDO 1 and the master's TPDO 1
    bool enableWithNewSetPoint;  // interpolated position also needs controlword 31
    int32_t startReadTimeoutMs;
};

constexpr CyclicMode kInterpolatedPosition{7, 255, 0x60C10120u, true, 1000};
constexpr CyclicMode kSyncPosition{8, 1, 0x607A0020u, false, 300};
constexpr CyclicMode kSyncVelocity{9, 1, 0x60FF0020u, false, 1000};
constexpr CyclicMode kSyncTorque{10, 1, 0x60710010u, false, 0};

constexpr uint32_t kPdoNotValid = 0x80000000u;
constexpr uint32_t kSyncProducerCobId = 0x40000080u;  // 0x80 with the generate bit

// The drive in the mode, its receive PDO 1 mapped to the set-point, reset,
// started and enabled.
void setUpDrive(int32_t nodeId, const CyclicMode& mode, int32_t periodMs) {
    const uint8_t node = static_cast<uint8_t>(nodeId);
    const uint32_t id = static_cast<uint32_t>(nodeId);
    const int32_t t = kMotionSdoTimeoutMs;
    setOperateMode(node, mode.operationMode, t);
    setInterpolationTimePeriodValue(node, static_cast<uint8_t>(periodMs), t);
    setSyncCounter(node, 0, t);
    setRPDOCobId(node, 1, kPdoNotValid + id + 0x200, t);
    setRPDOMaxMappedCount(node, 1, 0, t);
    setRPDOTransmitType(node, 1, mode.driveRpdoType, t);
    setRPDOMapped(node, 1, 1, mode.mapping, t);
    setRPDOMaxMappedCount(node, 1, 1, t);
    resetAndStartDrive(nodeId);
    setRPDOCobId(node, 1, id + 0x200, t);
    setControlword(node, 6, t);
    setControlword(node, 7, t);
    setControlword(node, 15, t);
    if (mode.enableWithNewSetPoint) setControlword(node, 31, t);
}

// The master's transmit PDO 1 carries the set-point to the drive's RPDO 1.
void mapMasterTpdo(int32_t nodeId, uint32_t mapping, bool countFirst) {
    setLocalTPDOCobId(1, static_cast<uint32_t>(nodeId) + 0x200);
    if (countFirst) {
        setLocalTPDOMaxMappedCount(1, 1);
        setLocalTPDOMapped(1, 1, mapping);
    } else {
        setLocalTPDOMapped(1, 1, mapping);
        setLocalTPDOMaxMappedCount(1, 1);
    }
}

// On each SYNC the master produces every periodMs, or by event timer.
void scheduleMasterTpdo(int32_t periodMs, bool syncProducer, bool velocity) {
    if (syncProducer) {
        setLocalTPDOTransmitType(1, 1);
        if (velocity) setLocalTPDOSYNCStartValue(1, 2);
        setLocalSyncCOBID(kSyncProducerCobId);
        setLocalSyncCycle(static_cast<uint32_t>(truncToInt32(periodMs * 1000.0)));
    } else {
        setLocalTPDOTransmitType(1, 255);
        setLocalTPDOEventTimer(1, static_cast<uint16_t>(periodMs));
    }
}

struct StartValues {
    float position;
    float velocity;
    bool positionRead;  // false: position is the failed read's 0, not where the drive stands
};

// Where the drive stands; a failed read gives 0 and the log tells which.
StartValues readStartValues(uint8_t node, int32_t timeoutMs) {
    StartValues v;
    v.position = static_cast<float>(getActualPos(node, timeoutMs));
    v.positionRead = getLastError() == 0;
    qCDebug(lcMotion).noquote() << "startPos:" << getLastError() << v.position;
    v.velocity = static_cast<float>(getActualVelocity(node, timeoutMs));
    qCDebug(lcMotion).noquote() << "startVel:" << getLastError() << v.velocity;
    return v;
}

// A position profile planned from an unknown start would command the drive
// to jump to position 0: without the start position the motion is not started.
bool startPositionKnown(const StartValues& start) {
    if (!start.positionRead) qCDebug(lcMotion).noquote() << "start position unknown, motion not started";
    return start.positionRead;
}

SetpointFeed profileFeed(int32_t feedMode, float target, const StartValues& start, float startVel, float maxVel,
                         int32_t acc, int32_t dec) {
    SetpointFeed f;
    f.feedMode = feedMode;
    f.targetPos = target;
    f.startPos = start.position;
    f.startVel = startVel;
    f.maxVel = maxVel;
    f.profileAcc = static_cast<float>(acc);
    f.profileDec = static_cast<float>(dec);
    return f;
}

}  // namespace

void tav_interpolatePositionControl(int32_t nodeId, int32_t targetPos, int32_t maxVel, int32_t profileAcc,
                                    int32_t profileDec, int32_t periodMs, int32_t /*reserved*/, bool skipSetup) {
    const uint8_t node = beginMotionCommand(nodeId);
    if (!skipSetup) setUpDrive(nodeId, kInterpolatedPosition, periodMs);
    const StartValues start = readStartValues(node, kInterpolatedPosition.startReadTimeoutMs);
    if (!startPositionKnown(start)) return;
    if (!skipSetup) {
        setLocalInterpolationDataRecord(truncToInt32(start.position));
        mapMasterTpdo(nodeId, kInterpolatedPosition.mapping, true);
        // Always event-driven: interpolated position takes no SYNC producer.
        setLocalTPDOTransmitType(1, 255);
        setLocalTPDOInhibitTime(1, 0);
        setLocalTPDOEventTimer(1, static_cast<uint16_t>(periodMs));
        setLocalTPDOSYNCStartValue(1, 0);
    }
    startSetpointFeed(profileFeed(CalcuThread::FeedInterpolatedPosition, static_cast<float>(targetPos), start,
                                  start.velocity, static_cast<float>(maxVel), profileAcc, profileDec));
}

void tav_syncPositionControl(int32_t nodeId, int32_t targetPos, int32_t maxVel, int32_t profileAcc, int32_t profileDec,
                             int32_t periodMs, bool syncProducer, bool skipSetup) {
    const uint8_t node = beginMotionCommand(nodeId);
    if (!skipSetup) setUpDrive(nodeId, kSyncPosition, periodMs);
    const StartValues start = readStartValues(node, kSyncPosition.startReadTimeoutMs);
    if (!startPositionKnown(start)) return;
    if (!skipSetup) {
        setLocalTargetPos(truncToInt32(start.position));
        mapMasterTpdo(nodeId, kSyncPosition.mapping, false);
        scheduleMasterTpdo(periodMs, syncProducer, false);
    }
    startSetpointFeed(profileFeed(CalcuThread::FeedSyncPosition, static_cast<float>(targetPos), start, start.velocity,
                                  static_cast<float>(maxVel), profileAcc, profileDec));
}

void tav_syncVelocityControl(int32_t nodeId, int32_t targetVelocity, int32_t profileAcc, int32_t profileDec,
                             int32_t periodMs, bool syncProducer, bool skipSetup) {
    const uint8_t node = beginMotionCommand(nodeId);
    if (!skipSetup) setUpDrive(nodeId, kSyncVelocity, periodMs);
    const StartValues start = readStartValues(node, kSyncVelocity.startReadTimeoutMs);
    if (!skipSetup) {
        setTargetVelocity(node, truncToInt32(start.velocity), kMotionSdoTimeoutMs);
        setLocalTargetVelocity(truncToInt32(start.velocity));
        mapMasterTpdo(nodeId, kSyncVelocity.mapping, false);
        scheduleMasterTpdo(periodMs, syncProducer, true);
    }
    // A target so far away that the cruise at targetVelocity lasts until the
    // worker is stopped; the ramp starts from the master's PDO copy.
    const float farAway = targetVelocity > 0 ? 2147483648.0f : -2147483648.0f;
    startSetpointFeed(profileFeed(CalcuThread::FeedSyncVelocity, farAway, start,
                                  static_cast<float>(getLocalActualVelocity()), static_cast<float>(targetVelocity),
                                  profileAcc, profileDec));
}

void tav_syncTorqueControl(int32_t nodeId, int32_t targetTorque, float torqueSlope, int32_t periodMs, bool syncProducer,
                           bool skipSetup) {
    const uint8_t node = beginMotionCommand(nodeId);
    if (!skipSetup) {
        setUpDrive(nodeId, kSyncTorque, periodMs);
        // Start from the torque the drive reports, so the set-point does not jump.
        const int32_t current = truncToInt32(static_cast<float>(getLocalActualTorque()));
        setTargetTorque(node, static_cast<int16_t>(current), kMotionSdoTimeoutMs);
        setLocalTargetTorque(static_cast<int16_t>(current));
        mapMasterTpdo(nodeId, kSyncTorque.mapping, false);
        scheduleMasterTpdo(periodMs, syncProducer, false);
    }
    SetpointFeed f;
    f.feedMode = CalcuThread::FeedSyncTorque;
    f.torqueStart = static_cast<float>(getLocalActualTorque());
    f.torqueTarget = static_cast<float>(targetTorque);
    f.torqueSlope = torqueSlope;
    startSetpointFeed(f);
}
