// Interpolated position and cyclic synchronous position, velocity and torque:
// the drive follows set-points its own feed sends on every period.
#include <QDebug>
#include <chrono>
#include <cmath>
#include <thread>
#include <mutex>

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

// What differs between the four cyclic modes.
struct CyclicMode {
    uint8_t operationMode;
    uint8_t driveRpdoType;       // 255: take each set-point at once; 1: at the next SYNC
    uint32_t mapping;            // the set-point object in the drive's receive PDO 1
    bool enableWithNewSetPoint;  // interpolated position also needs controlword 31
    int32_t startReadTimeoutMs;
    int32_t feedMode;
    bool synchronous;  // the drive takes set-points on SYNC
};

constexpr CyclicMode kInterpolatedPosition{7, 255, 0x60C10120u, true, 1000, CalcuThread::FeedInterpolatedPosition,
                                           false};
constexpr CyclicMode kSyncPosition{8, 1, 0x607A0020u, false, 300, CalcuThread::FeedSyncPosition, true};
constexpr CyclicMode kSyncVelocity{9, 1, 0x60FF0020u, false, 1000, CalcuThread::FeedSyncVelocity, true};
constexpr CyclicMode kSyncTorque{10, 1, 0x60710010u, false, 300, CalcuThread::FeedSyncTorque, true};

constexpr uint32_t kPdoNotValid = 0x80000000u;
constexpr uint32_t kSyncProducerCobId = 0x40000080u;  // 0x80 with the generate bit
// The period travels as the 8-bit interpolation time period (0x60C2 sub 1).
constexpr int32_t kMaxPeriodMs = 255;

void refuse(int32_t nodeId, const char* why) {
    qCDebug(lcMotion).noquote() << "cyclic command for drive" << nodeId << "refused:" << why;
    setMotionState(nodeId, KORBEX_MOTION_REFUSED);
}

bool readI32(uint8_t node, uint16_t index, uint8_t sub, int32_t& v, int32_t t) {
    return readSDO(node, index, sub, 0x04, &v, sizeof v, t) == 1;
}

// How long the axis stands still before its torque counts as the one that
// holds it, and how long that is waited for at most.
constexpr auto kTorqueSettle = std::chrono::milliseconds(50);
constexpr auto kTorqueSettleLimit = std::chrono::milliseconds(1000);

// The torque the drive holds the axis with: read from the drive once the
// axis has stood still for kTorqueSettle. A torque command starts its ramp
// there, so a value taken while the drive still brakes or settles (a
// braking torque opposes the motion it ended) would drive the axis away at
// the host's slow slope, the wrong way.
int16_t actualTorque(uint8_t node) {
    const auto t0 = std::chrono::steady_clock::now();
    auto still = t0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (driveMoving(node)) still = now;
        else if (now - still >= kTorqueSettle) break;
        if (now - t0 >= kTorqueSettleLimit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int16_t v = 0;
    if (readSDO(node, 0x6077, 0, 0x03, &v, sizeof v, kMotionSdoTimeoutMs) == 1) return v;
    const ActualValues a = actualValuesOf(node);
    return a.torqueKnown ? a.torque : 0;
}

// The drive's own set-point object points where it stands (a position mode
// would jump to a value of an earlier motion), or holds the torque it
// gives, or a velocity of 0 for a drive at rest.
bool presetSetpoint(uint8_t node, const CyclicMode& mode) {
    const int32_t t = kMotionSdoTimeoutMs;
    switch (mode.feedMode) {
    case CalcuThread::FeedSyncPosition:
    case CalcuThread::FeedInterpolatedPosition: {
        int32_t here = 0;
        if (!readI32(node, 0x6064, 0, here, t)) return false;
        return mode.feedMode == CalcuThread::FeedSyncPosition ? setTargetPos(node, here, t) == 1
                                                              : setInterpolationDataRecord(node, here, t) == 1;
    }
    case CalcuThread::FeedSyncVelocity: return setTargetVelocity(node, 0, t) == 1;
    case CalcuThread::FeedSyncTorque: return setTargetTorque(node, actualTorque(node), t) == 1;
    default: return false;
    }
}

// The drive, standing, in the mode with its receive PDO 1 carrying the
// set-point, Operation enabled. The receive PDO goes not valid first (that
// drops a set-point still waiting in it for the next SYNC), the set-point
// object is preset before the mode changes, and the drive stays enabled
// throughout when it was.
bool setUpDrive(uint8_t node, const CyclicMode& mode, int32_t periodMs, uint16_t sw) {
    const uint32_t id = node;
    const int32_t t = kMotionSdoTimeoutMs;
    const bool written = setRPDOCobId(node, 1, kPdoNotValid + id + 0x200, t) == 1 && presetSetpoint(node, mode) &&
                         setOperateMode(node, mode.operationMode, t) == 1 &&
                         setInterpolationTimePeriodValue(node, static_cast<uint8_t>(periodMs), t) == 1 &&
                         setSyncCounter(node, 0, t) == 1 && setRPDOMaxMappedCount(node, 1, 0, t) == 1 &&
                         setRPDOTransmitType(node, 1, mode.driveRpdoType, t) == 1 &&
                         setRPDOMapped(node, 1, 1, mode.mapping, t) == 1 &&
                         setRPDOMaxMappedCount(node, 1, 1, t) == 1 && setRPDOCobId(node, 1, id + 0x200, t) == 1;
    if (!written) return false;
    if (!enableOperation(node, sw)) return false;
    if (mode.enableWithNewSetPoint && setControlword(node, 31, t) != 1) return false;
    int8_t shown = 0;
    return readSDO(node, 0x6061, 0, 0x02, &shown, sizeof shown, t) == 1 && shown == mode.operationMode;
}

// The master produces SYNC every periodMs, unless it does already.
void produceSync(int32_t periodMs) {
    const uint32_t cycle = static_cast<uint32_t>(periodMs) * 1000u;
    if (getLocalSyncCycle() != cycle) setLocalSyncCycle(cycle);
    if (getLocalSyncCOBID() != kSyncProducerCobId) setLocalSyncCOBID(kSyncProducerCobId);
}

// Where a cyclic command's profile starts: from the last set-point of the
// running feed it continues (in the unit of its mode: a position with its
// profile's velocity, a velocity or a torque), else from the drive's actual
// position, velocity and torque.
struct Start {
    bool ok = false;
    double position = 0;
    double velocity = 0;
    double torque = 0;
    bool continues = false;
};

// Everything a cyclic command does before its feed starts: checks, SYNC,
// the drive brought to rest and set up (or the running feed continued).
Start prepare(const CyclicMode& mode, int32_t nodeId, int32_t periodMs, bool syncProducer, bool skipSetup) {
    Start s;
    const uint8_t node = static_cast<uint8_t>(nodeId);
    if (!ensureSelected(nodeId)) {
        refuse(nodeId, "drive not reachable");
        return s;
    }
    uint16_t sw = 0;
    if (!readStatusword(node, sw)) {
        refuse(nodeId, "statusword not readable");
        return s;
    }
    if (statusFault(sw)) {
        endFeed(node);
        setMotionState(nodeId, KORBEX_MOTION_STOPPED_DRIVE_FAULT);
        qCDebug(lcMotion).noquote() << "drive" << nodeId << "in Fault, statusword" << sw;
        return s;
    }
    if (mode.synchronous && syncProducer) {
        int32_t other = 0;
        if (otherSyncFeed(node, &other) && other != periodMs) {
            refuse(nodeId, "another axis runs on another SYNC period");
            return s;
        }
    }
    int32_t running = -1;
    s.continues = feedRunning(node, &running) && running == mode.feedMode && statusOperationEnabled(sw);
    if (s.continues) {
        // The host may have changed the mode behind the feed's back.
        int8_t shown = 0;
        s.continues = readSDO(node, 0x6061, 0, 0x02, &shown, sizeof shown, kMotionSdoTimeoutMs) == 1 &&
                      shown == mode.operationMode;
    }
    double setpoint = 0, profileVelocity = 0;
    if (s.continues && feedPosition(node, setpoint, profileVelocity)) {
        if (mode.feedMode == CalcuThread::FeedSyncVelocity) {
            s.velocity = setpoint;
        } else if (mode.feedMode == CalcuThread::FeedSyncTorque) {
            s.torque = setpoint;
        } else {
            s.position = setpoint;
            s.velocity = profileVelocity;
        }
    } else {
        s.continues = false;
        if (driveMoving(node) && !bringToRest(node, sw)) {
            refuse(nodeId, "drive does not come to rest");
            return s;
        }
        endFeed(node);
        if (!skipSetup && !setUpDrive(node, mode, periodMs, sw)) {
            qCDebug(lcMotion).noquote() << "drive" << nodeId << "does not take mode" << mode.operationMode;
            refuse(nodeId, "drive does not take the mode");
            return s;
        }
        int32_t pos = 0;
        const bool read = readI32(node, 0x6064, 0, pos, mode.startReadTimeoutMs);
        qCDebug(lcMotion).noquote() << "startPos:" << (read ? 0 : 4) << pos;
        if (!read && mode.feedMode != CalcuThread::FeedSyncTorque) {
            refuse(nodeId, "start position unknown");
            return s;
        }
        int32_t vel = 0;
        const bool velRead = readI32(node, 0x606C, 0, vel, mode.startReadTimeoutMs);
        qCDebug(lcMotion).noquote() << "startVel:" << (velRead ? 0 : 4) << vel;
        s.position = pos;
        s.velocity = velRead ? vel : 0;
        s.torque = actualTorque(node);
    }
    // Skipping the set-up leaves the master's SYNC as it is too.
    if (mode.synchronous && syncProducer && !skipSetup) produceSync(periodMs);
    s.ok = true;
    return s;
}

bool periodAllowed(int32_t periodMs) { return periodMs >= 1 && periodMs <= kMaxPeriodMs; }
bool rateAllowed(double v) { return std::isfinite(v) && v != 0; }

// The common run of a cyclic command: checks, the drive prepared, the
// rates limited to the drive's (rates.velocity < 0: none to limit), then
// fill() completes the feed, which starts.
template <typename Fill>
void cyclicCommand(const CyclicMode& mode, int32_t nodeId, int32_t periodMs, bool syncProducer, bool skipSetup,
                   bool ratesAllowed, MotionRates rates, Fill fill) {
    if (!validNodeId(nodeId)) return;
    if (!periodAllowed(periodMs) || !ratesAllowed) {
        refuse(nodeId, "period or rate out of range");
        return;
    }
    const uint8_t node = static_cast<uint8_t>(nodeId);
    std::lock_guard<std::mutex> lk(axisMutex(node));
    const Start s = prepare(mode, nodeId, periodMs, syncProducer, skipSetup);
    if (!s.ok) return;
    if (rates.velocity >= 0) rates = limitRates(node, rates);
    else setMotionLimited(node, 0);
    FeedRequest f;
    f.node = node;
    f.feedMode = mode.feedMode;
    f.syncDriven = mode.synchronous;
    f.periodMs = periodMs;
    f.continueFeed = s.continues;
    fill(f, s, rates);
    if (!startFeed(f)) refuse(nodeId, "motion cannot be planned");
}

MotionRates magnitudes(double velocity, double acc, double dec) {
    return {std::fabs(velocity), std::fabs(acc), std::fabs(dec)};
}

void positionCommand(const CyclicMode& mode, int32_t nodeId, int32_t targetPos, int32_t maxVel, int32_t profileAcc,
                     int32_t profileDec, int32_t periodMs, bool syncProducer, bool skipSetup) {
    cyclicCommand(mode, nodeId, periodMs, syncProducer, skipSetup,
                  rateAllowed(maxVel) && rateAllowed(profileAcc) && rateAllowed(profileDec),
                  magnitudes(maxVel, profileAcc, profileDec),
                  [&](FeedRequest& f, const Start& s, const MotionRates& r) {
                      f.targetPos = targetPos;
                      f.startPos = s.position;
                      // A drive moving faster than the new limit slows down to it first.
                      f.startVel = s.velocity;
                      f.maxVel = r.velocity;
                      f.acc = r.acceleration;
                      f.dec = r.deceleration;
                  });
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
    cyclicCommand(kSyncVelocity, nodeId, periodMs, syncProducer, skipSetup,
                  rateAllowed(profileAcc) && rateAllowed(profileDec),
                  magnitudes(targetVelocity, profileAcc, profileDec),
                  [&](FeedRequest& f, const Start& s, const MotionRates& r) {
                      // A continued feed ramps from the velocity it commands; a
                      // new one from the drive's.
                      f.startVel = s.velocity;
                      f.maxVel = targetVelocity < 0 ? -r.velocity : r.velocity;
                      f.acc = r.acceleration;
                      f.dec = r.deceleration;
                  });
}

void tav_syncTorqueControl(int32_t nodeId, int32_t targetTorque, float torqueSlope, int32_t periodMs, bool syncProducer,
                           bool skipSetup) {
    cyclicCommand(kSyncTorque, nodeId, periodMs, syncProducer, skipSetup, rateAllowed(torqueSlope), {-1, 0, 0},
                  [&](FeedRequest& f, const Start& s, const MotionRates&) {
                      f.torqueStart = s.torque;
                      f.torqueTarget = static_cast<double>(targetTorque);
                      // The slope's magnitude, as a rate.
                      f.torqueSlope = std::fabs(static_cast<double>(torqueSlope));
                  });
}
