// Interpolated position and cyclic synchronous position, velocity and torque:
// the drive follows set-points the master sends on every period.
#include <QDebug>
#include "frame/log.h"

#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "korbex/motion.h"
#include "korbex/remote.h"
#include "motion/calcu_thread.h"
#include "motion/motion_state.h"
#include "motion/node_selection.h"

namespace {

// What differs between the four cyclic modes.
struct CyclicMode {
    uint8_t operationMode;
    uint8_t driveRpdoType;       // 255: take each set-point at once; 1: at the next SYNC
    uint32_t mapping;            // the set-point object, both in the drive's RPDO 1 and the master's TPDO 1
    bool enableWithNewSetPoint;  // interpolated position also needs controlword 31
    int32_t startReadTimeoutMs;
    int32_t feedMode;
    bool synchronous;  // the drive takes set-points on SYNC
};

constexpr CyclicMode kInterpolatedPosition{7, 255, 0x60C10120u, true, 1000, CalcuThread::FeedInterpolatedPosition,
                                           false};
constexpr CyclicMode kSyncPosition{8, 1, 0x607A0020u, false, 300, CalcuThread::FeedSyncPosition, true};
constexpr CyclicMode kSyncVelocity{9, 1, 0x60FF0020u, false, 1000, CalcuThread::FeedSyncVelocity, true};
constexpr CyclicMode kSyncTorque{10, 1, 0x60710010u, false, 0, CalcuThread::FeedSyncTorque, true};

constexpr uint32_t kPdoNotValid = 0x80000000u;
constexpr uint32_t kSyncProducerCobId = 0x40000080u;  // 0x80 with the generate bit
// The period travels as the 8-bit interpolation time period (0x60C2 sub 1).
constexpr int32_t kMaxPeriodMs = 255;

// The drive's own set-point object may still hold one of an earlier motion
// (or one written while it homed, ran a profile, or came back from a reset
// with its power-on value): in a position mode an enabled drive would jump
// there. Point it at where the drive stands, before the mode changes and
// before the drive is enabled.
bool pointSetpointHere(uint8_t node, const CyclicMode& mode) {
    const int32_t t = kMotionSdoTimeoutMs;
    if (mode.feedMode != CalcuThread::FeedSyncPosition && mode.feedMode != CalcuThread::FeedInterpolatedPosition)
        return true;
    const int32_t here = getActualPos(node, t);
    if (getLastError() != 0) return false;
    return mode.feedMode == CalcuThread::FeedSyncPosition ? setTargetPos(node, here, t) == 1
                                                          : setInterpolationDataRecord(node, here, t) == 1;
}

// The writes before the reset: receive PDO 1 not valid, mode, period, SYNC
// counter, receive PDO 1 mapped to the set-point. Stops at the first write
// the drive refuses.
// The receive PDO goes first: until then it may still bring set-points the
// master sent for an earlier motion (a synchronous PDO takes effect only at
// the next SYNC, so one can arrive well after the master stopped sending),
// and one of those taken in the new mode would send the drive back there.
// A PDO made not valid drops what it had received.
bool writeDriveConfiguration(uint8_t node, const CyclicMode& mode, int32_t periodMs) {
    const uint32_t id = node;
    const int32_t t = kMotionSdoTimeoutMs;
    return setRPDOCobId(node, 1, kPdoNotValid + id + 0x200, t) == 1 && pointSetpointHere(node, mode) &&
           setOperateMode(node, mode.operationMode, t) == 1 &&
           setInterpolationTimePeriodValue(node, static_cast<uint8_t>(periodMs), t) == 1 &&
           setSyncCounter(node, 0, t) == 1 && setRPDOMaxMappedCount(node, 1, 0, t) == 1 &&
           setRPDOTransmitType(node, 1, mode.driveRpdoType, t) == 1 &&
           setRPDOMapped(node, 1, 1, mode.mapping, t) == 1 && setRPDOMaxMappedCount(node, 1, 1, t) == 1;
}

bool enable(uint8_t node, const CyclicMode& mode) {
    const uint32_t id = node;
    const int32_t t = kMotionSdoTimeoutMs;
    if (setRPDOCobId(node, 1, id + 0x200, t) != 1) return false;
    if (!pointSetpointHere(node, mode)) return false;
    bool ok = setControlword(node, 6, t) == 1 && setControlword(node, 7, t) == 1 && setControlword(node, 15, t) == 1;
    if (ok && mode.enableWithNewSetPoint) ok = setControlword(node, 31, t) == 1;
    return ok;
}

// Whether the drive runs the mode with its receive PDO 1 carrying the
// set-point, enabled.
bool configured(uint8_t node, const CyclicMode& mode) {
    const int32_t t = kMotionSdoTimeoutMs;
    const uint32_t shown = getDisplayOperateMode(node, t);
    if (getLastError() != 0 || shown != mode.operationMode) return false;
    const uint32_t mapped = getRPDOMapped(node, 1, 1, t);
    if (getLastError() != 0 || mapped != mode.mapping) return false;
    uint16_t sw = 0;
    return readStatusword(node, sw) && statusOperationEnabled(sw);
}

// The drive in the mode, its receive PDO 1 mapped to the set-point, reset,
// started and enabled. A drive that restored its power-on values on the
// reset is configured once more (without a reset); false when it still
// does not run the mode.
bool setUpDrive(uint8_t node, const CyclicMode& mode, int32_t periodMs) {
    const bool written = writeDriveConfiguration(node, mode, periodMs);
    resetAndStartDrive(node);
    if (written && enable(node, mode) && configured(node, mode)) return true;
    qCDebug(lcMotion).noquote() << "drive" << node << "lost its configuration on the reset; configuring it again";
    leaveQuickStop(node);
    return writeDriveConfiguration(node, mode, periodMs) && enable(node, mode) && configured(node, mode);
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
        setLocalSyncCycle(static_cast<uint32_t>(periodMs) * 1000u);
    } else {
        setLocalTPDOTransmitType(1, 255);
        setLocalTPDOEventTimer(1, static_cast<uint16_t>(periodMs));
    }
}

struct StartValues {
    double position = 0;
    double velocity = 0;
    bool positionRead = false;  // false: position is the failed read's 0, not where the drive stands
};

// Where the drive stands; a failed read gives 0 and the log tells which.
StartValues readStartValues(uint8_t node, int32_t timeoutMs) {
    StartValues v;
    v.position = static_cast<double>(getActualPos(node, timeoutMs));
    v.positionRead = getLastError() == 0;
    qCDebug(lcMotion).noquote() << "startPos:" << getLastError() << v.position;
    v.velocity = static_cast<double>(getActualVelocity(node, timeoutMs));
    qCDebug(lcMotion).noquote() << "startVel:" << getLastError() << v.velocity;
    return v;
}

// How a command finds the drive before it touches it.
struct DriveAtStart {
    bool usable = false;     // selected, statusword read, not in Fault
    bool continues = false;  // the worker feeds this drive in this mode: carry on from its set-point
    bool ready = false;      // enabled in the mode with the set-point mapped: no set-up needed
};

// Selection, then the drive's state while a running motion still feeds it.
// A faulted drive stops the feed and is left alone.
DriveAtStart examineDrive(int32_t nodeId, const CyclicMode& mode, int32_t periodMs, bool skipSetup) {
    DriveAtStart d;
    if (!validNodeId(nodeId) || periodMs < 1 || periodMs > kMaxPeriodMs) {
        qCDebug(lcMotion).noquote() << "cyclic command refused: node" << nodeId << "period" << periodMs << "ms";
        return d;
    }
    if (!ensureSelected(nodeId)) return d;
    const uint8_t node = static_cast<uint8_t>(nodeId);
    uint16_t sw = 0;
    if (!readStatusword(node, sw)) return d;
    CalcuThread& worker = CalcuThread::instance();
    if (statusFault(sw)) {
        if (worker.lastNode == nodeId) worker.stopAndWait();
        setMotionState(nodeId, KORBEX_MOTION_STOPPED_DRIVE_FAULT);
        qCDebug(lcMotion).noquote() << "drive" << nodeId << "in Fault, statusword" << sw;
        return d;
    }
    d.usable = true;
    const bool feeding = worker.isRunning() && worker.lastNode == nodeId && worker.lastFeed == mode.feedMode;
    if (statusOperationEnabled(sw) && (feeding || !skipSetup)) {
        const uint32_t shown = getDisplayOperateMode(node, kMotionSdoTimeoutMs);
        const bool inMode = getLastError() == 0 && shown == mode.operationMode;
        d.continues = inMode && feeding;
        if (inMode && !skipSetup) {
            const uint32_t mapped = getRPDOMapped(node, 1, 1, kMotionSdoTimeoutMs);
            d.ready = getLastError() == 0 && mapped == mode.mapping;
        }
    }
    return d;
}

// Stops the worker; unless the new motion continues the one it ran, the
// drive is then set up (skipSetup aside). False when the drive could not be
// set up.
bool prepareDrive(int32_t nodeId, const CyclicMode& mode, int32_t periodMs, bool skipSetup, const DriveAtStart& d) {
    CalcuThread::instance().stopAndWait();
    if (skipSetup || d.ready || d.continues) return true;
    // No set-point of an earlier motion may reach the drive while it is
    // enabled in the new mode: the master's PDO is set up again only once
    // the start is known.
    disableMasterTpdos(nodeId);
    if (setUpDrive(static_cast<uint8_t>(nodeId), mode, periodMs)) return true;
    qCDebug(lcMotion).noquote() << "drive" << nodeId << "does not take mode" << mode.operationMode << ", motion not started";
    return false;
}

// The worker's last set-point and velocity: where a continued motion starts.
StartValues continuedStart() {
    const CalcuThread& worker = CalcuThread::instance();
    StartValues v;
    v.position = worker.lastSetpoint;
    v.velocity = worker.lastVelocity;
    v.positionRead = true;
    return v;
}

SetpointFeed profileFeed(const CyclicMode& mode, int32_t nodeId, int32_t periodMs, double target,
                         const StartValues& start, double startVel, double maxVel, int32_t acc, int32_t dec) {
    SetpointFeed f;
    f.feedMode = mode.feedMode;
    f.nodeId = nodeId;
    f.syncPeriodMs = mode.synchronous ? periodMs : 0;
    f.targetPos = target;
    f.startPos = start.position;
    f.startVel = startVel;
    f.maxVel = maxVel;
    f.profileAcc = static_cast<double>(acc);
    f.profileDec = static_cast<double>(dec);
    return f;
}

// A feed that cannot be computed holds the set-point where it is.
void startIfPlannable(const SetpointFeed& f) {
    if (!feedPlannable(f)) {
        qCDebug(lcMotion).noquote() << "motion cannot be planned, set-point held";
        return;
    }
    startSetpointFeed(f);
}

void positionCommand(const CyclicMode& mode, int32_t nodeId, int32_t targetPos, int32_t maxVel, int32_t profileAcc,
                     int32_t profileDec, int32_t periodMs, bool syncProducer, bool skipSetup) {
    const DriveAtStart d = examineDrive(nodeId, mode, periodMs, skipSetup);
    if (!d.usable || !prepareDrive(nodeId, mode, periodMs, skipSetup, d)) return;
    const uint8_t node = static_cast<uint8_t>(nodeId);
    const StartValues start = d.continues ? continuedStart() : readStartValues(node, mode.startReadTimeoutMs);
    // A profile planned from an unknown start would command the drive to
    // jump to position 0: without the start position the motion is not started.
    if (!start.positionRead) {
        qCDebug(lcMotion).noquote() << "start position unknown, motion not started";
        return;
    }
    if (!skipSetup) {
        const int32_t first = truncToInt32(start.position);
        if (mode.feedMode == CalcuThread::FeedInterpolatedPosition) {
            setLocalInterpolationDataRecord(first);
            mapMasterTpdo(nodeId, mode.mapping, true);
            // Always event-driven: interpolated position takes no SYNC producer.
            setLocalTPDOTransmitType(1, 255);
            setLocalTPDOInhibitTime(1, 0);
            setLocalTPDOEventTimer(1, static_cast<uint16_t>(periodMs));
            setLocalTPDOSYNCStartValue(1, 0);
        } else {
            setLocalTargetPos(first);
            mapMasterTpdo(nodeId, mode.mapping, false);
            scheduleMasterTpdo(periodMs, syncProducer, false);
        }
    }
    startIfPlannable(profileFeed(mode, nodeId, periodMs, targetPos, start, start.velocity, maxVel, profileAcc,
                                 profileDec));
}

}  // namespace

void tav_interpolatePositionControl(int32_t nodeId, int32_t targetPos, int32_t maxVel, int32_t profileAcc,
                                    int32_t profileDec, int32_t periodMs, int32_t /*reserved*/, bool skipSetup) {
    positionCommand(kInterpolatedPosition, nodeId, targetPos, maxVel, profileAcc, profileDec, periodMs, false,
                    skipSetup);
}

void tav_syncPositionControl(int32_t nodeId, int32_t targetPos, int32_t maxVel, int32_t profileAcc, int32_t profileDec,
                             int32_t periodMs, bool syncProducer, bool skipSetup) {
    positionCommand(kSyncPosition, nodeId, targetPos, maxVel, profileAcc, profileDec, periodMs, syncProducer,
                    skipSetup);
}

void tav_syncVelocityControl(int32_t nodeId, int32_t targetVelocity, int32_t profileAcc, int32_t profileDec,
                             int32_t periodMs, bool syncProducer, bool skipSetup) {
    const CyclicMode& mode = kSyncVelocity;
    const DriveAtStart d = examineDrive(nodeId, mode, periodMs, skipSetup);
    if (!d.usable || !prepareDrive(nodeId, mode, periodMs, skipSetup, d)) return;
    const uint8_t node = static_cast<uint8_t>(nodeId);
    const StartValues start = d.continues ? continuedStart() : readStartValues(node, mode.startReadTimeoutMs);
    if (!skipSetup) {
        if (!d.continues && !d.ready) setTargetVelocity(node, truncToInt32(start.velocity), kMotionSdoTimeoutMs);
        setLocalTargetVelocity(truncToInt32(d.continues ? start.position : start.velocity));
        mapMasterTpdo(nodeId, mode.mapping, false);
        scheduleMasterTpdo(periodMs, syncProducer, true);
    }
    // The ramp starts from the velocity last commanded when it continues a
    // motion, else from the master's PDO copy of the drive's velocity.
    const double startVel = d.continues ? start.position : static_cast<double>(getLocalActualVelocity());
    startIfPlannable(profileFeed(mode, nodeId, periodMs, 0.0, start, startVel, targetVelocity, profileAcc, profileDec));
}

void tav_syncTorqueControl(int32_t nodeId, int32_t targetTorque, float torqueSlope, int32_t periodMs, bool syncProducer,
                           bool skipSetup) {
    const CyclicMode& mode = kSyncTorque;
    const DriveAtStart d = examineDrive(nodeId, mode, periodMs, skipSetup);
    if (!d.usable || !prepareDrive(nodeId, mode, periodMs, skipSetup, d)) return;
    const uint8_t node = static_cast<uint8_t>(nodeId);
    const double continued = CalcuThread::instance().lastSetpoint;
    if (!skipSetup) {
        // Start from the torque the drive reports, so the set-point does not jump.
        const int16_t current = d.continues ? clampTorque(continued) : clampTorque(getLocalActualTorque());
        if (!d.continues && !d.ready) setTargetTorque(node, current, kMotionSdoTimeoutMs);
        setLocalTargetTorque(current);
        mapMasterTpdo(nodeId, mode.mapping, false);
        scheduleMasterTpdo(periodMs, syncProducer, false);
    }
    SetpointFeed f;
    f.feedMode = mode.feedMode;
    f.nodeId = nodeId;
    f.syncPeriodMs = periodMs;
    f.torqueStart = d.continues ? continued : static_cast<double>(static_cast<int16_t>(getLocalActualTorque()));
    f.torqueTarget = static_cast<double>(targetTorque);
    f.torqueSlope = static_cast<double>(torqueSlope);
    startIfPlannable(f);
}
