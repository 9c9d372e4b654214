// The CiA 402 device's motor: the modes of operation, the motor with a
// viscous load stepped once per millisecond, interpolation on the drive's
// own clock, homing, and the watch over limits and how the motor moved.
#include <algorithm>
#include <climits>
#include <cmath>
#include "sim/cia402_device.h"
#include "sim/motor_model.h"

namespace sim {

using namespace cia402;
using model::clampAbs;
using model::kDt;
using model::kTorqueGain;

namespace {

constexpr double kDamping = 2.0;        // 1/s: viscous load
constexpr double kPositionGain = 200.0; // 1/s
constexpr double kStandstill = 100.0;   // increments/s below which a coasting motor stops
// Options::decelTrip: how far beyond the quick stop deceleration a step may brake.
constexpr double kDecelTripMargin = 1.25;
constexpr double kTripBand = 2500.0;  // increments/s
// Cyclic position: how much of a set-point's lateness moves the drive's
// interpolation clock and its interval, and how long the demand bridges a
// late one (three periods, at least 8 ms: what a loaded PC's SYNC producer
// misses now and then, and less than the ten periods after which a master
// calls its SYNC lost).
constexpr double kPhaseGain = 0.1, kRateGain = 0.01;
constexpr double kBridgePeriods = 3;
constexpr double kBridgeLeastUs = 8000;
// The pace of a demand that a bridge left ahead of the set-points, as a
// share of theirs: it slows by a twentieth (1000 increments/s at 20000) and so
// lets them catch up.
constexpr double kRejoinPace = 0.95;

double sign(double v) { return v < 0 ? -1.0 : 1.0; }

// Moves v toward target by at most step.
double approach(double v, double target, double step) {
    if (v < target) return std::min(target, v + step);
    return std::max(target, v - step);
}

int interpolationTicks(const od::Dictionary& dict) {
    const double value = static_cast<double>(dict.get(0x60C2, 1));
    const double index = static_cast<double>(std::max<int64_t>(-6, std::min<int64_t>(1, dict.get(0x60C2, 2))));
    const double ms = value * std::pow(10.0, index + 3);
    return static_cast<int>(std::max(1.0, std::min(10000.0, std::round(ms))));
}

}  // namespace

// A set-point of interpolated or cyclic synchronous position. The drive
// interpolates on a clock of its own locked to the set-points, as drives
// locked to SYNC do: the clock follows when they come by kPhaseGain of each
// one's lateness and the interval between them by kRateGain, and each is
// reached one interpolation period (0x60C2) after its time on that clock.
// So a host whose SYNC comes a millisecond early or late, or runs a little
// slow, moves the motor as smoothly as a punctual one. A set-point late by
// more than half an interval is bridged: the demand goes on along the last
// two (for up to three periods, at least 8 ms), and a set-point that comes
// after the bridge has passed it takes its place on the bridge. After a
// longer gap the demand returns to the last set-point and holds it.
void Cia402Device::takeCyclicSetPoint(double target) {
    const double lo = static_cast<double>(dict.get(0x607D, 1)), hi = static_cast<double>(dict.get(0x607D, 2));
    m.limitActive = target < lo || target > hi;
    target = std::max(lo, std::min(hi, target));
    m.haveSetPoint = true;
    m.segTarget = target;
    const double period = interpolationTicks(dict) * 1000.0;
    const double now = static_cast<double>(demandUs);  // time of the demand as it stands
    const double arrived = std::max(now, static_cast<double>(nowUs));
    auto& pts = m.cyclic;
    if (!m.cycling || pts.empty() || m.holding) {
        // A new motion, or one resumed after a gap that was held: from the
        // demand now, due one period on.
        m.cycling = true;
        m.holding = false;
        m.bridged = false;
        m.slope = 0;
        m.lastCyclic = target;
        m.clockUs = arrived;
        m.intervalUs = period;
        pts.clear();
        pts.emplace_back(now, m.demandPos);
        pts.emplace_back(now + period, target);
        return;
    }
    const double slope = (target - m.lastCyclic) / m.intervalUs;
    m.lastCyclic = target;
    const bool ahead = pts.back().first > now;
    if (!ahead && m.slope != 0 && (m.bridged || pts.back().first <= now - 0.5 * m.intervalUs)) {
        // Late beyond the clock's jitter: the demand is bridging along the
        // last two. The set-point belongs where that line reaches it; one
        // the line has passed was bridged, and the clock takes the line's
        // time for it.
        const double on = pts.back().first + (target - pts.back().second) / m.slope;
        m.clockUs = on - period;
        pts.clear();
        pts.emplace_back(now, m.demandPos);
        m.bridged = on <= now;
        // A demand ahead of the set-points goes on a little slower than
        // they do until they overtake it (and it rejoins them), instead of
        // running ahead of them for good and stepping back at their end.
        m.slope = m.bridged ? kRejoinPace * slope : slope;
        if (!m.bridged) pts.emplace_back(on, target);
        return;
    }
    // The clock: where this set-point was expected, moved by a part of its
    // lateness, and the interval between set-points by a smaller part.
    const double expected = m.clockUs + m.intervalUs;
    const double late = std::max(-3 * m.intervalUs, std::min(3 * m.intervalUs, arrived - expected));
    m.clockUs = expected + kPhaseGain * late;
    m.intervalUs = std::max(0.5 * period, std::min(2 * period, m.intervalUs + kRateGain * late));
    m.slope = slope;
    m.bridged = false;
    if (!ahead) {
        pts.clear();
        pts.emplace_back(now, m.demandPos);
    }
    pts.emplace_back(std::max(m.clockUs + period, pts.back().first + 1.0), target);
}

// Whether a set-point is still ahead of the demand at atUs.
bool Cia402Device::cyclicAhead(uint64_t atUs) const {
    return m.cycling && m.cyclic.size() >= 2 && m.cyclic.back().first > static_cast<double>(atUs);
}

// The position demand at time atUs on the drive's interpolation clock.
void Cia402Device::interpolateCyclic(uint64_t atUs) {
    auto& pts = m.cyclic;
    if (!m.cycling || pts.empty()) return;
    const double t = static_cast<double>(atUs);
    while (pts.size() >= 2 && pts[1].first <= t) pts.pop_front();
    if (pts.size() >= 2) {
        const auto& a = pts[0];
        const auto& b = pts[1];
        m.demandPos = a.second + (b.second - a.second) * (t - a.first) / (b.first - a.first);
        return;
    }
    const double since = t - pts[0].first;
    if (m.holding || m.slope == 0) {
        m.demandPos = pts[0].second;
        return;
    }
    if (since <= std::max(kBridgePeriods * interpolationTicks(dict) * 1000.0, kBridgeLeastUs)) {
        m.demandPos = pts[0].second + m.slope * since;
        return;
    }
    // Nothing came for too long: back to the last set-point, and hold it.
    const double last = pts[0].second;
    const double period = interpolationTicks(dict) * 1000.0;
    m.holding = true;
    pts.clear();
    pts.emplace_back(static_cast<double>(demandUs), m.demandPos);
    pts.emplace_back(static_cast<double>(demandUs) + period, last);
    interpolateCyclic(atUs);
}

void Cia402Device::onSetPoint(uint16_t index, uint8_t sub) {
    if (power != PowerState::OperationEnabled) return;
    const int64_t v = dict.get(index, sub);
    if (index == 0x607A && m.mode == 8) {
        takeCyclicSetPoint(static_cast<double>(v + dict.get(0x60B0, 0)));
        ctx.note(Event::Kind::SetPoint, 0x607A00, v, "cyclic position");
    } else if (index == 0x60FF && (m.mode == 3 || m.mode == 9)) {
        ctx.note(Event::Kind::SetPoint, 0x60FF00, v, "velocity");
    } else if (index == 0x6071 && (m.mode == 4 || m.mode == 10)) {
        ctx.note(Event::Kind::SetPoint, 0x607100, v, "torque");
    }
    // 0x60C1 sub 1 is taken on the next SYNC (or interpolation clock), not here.
}

void Cia402Device::onSync() {
    if (power != PowerState::OperationEnabled || m.mode != 7 || !(lastControlword & kCwEnableInterpolation)) return;
    m.ipData = static_cast<int32_t>(dict.get(0x60C1, 1));
    takeCyclicSetPoint(static_cast<double>(m.ipData));
    ctx.note(Event::Kind::SetPoint, 0x60C101, m.ipData, "interpolation data");
}

void Cia402Device::step(uint64_t atUs) {
    stepUs = atUs;
    const double maxTorque = std::abs(static_cast<double>(dict.get(0x6072, 0)));
    const double vmax = static_cast<double>(static_cast<uint32_t>(dict.get(0x607F, 0)));
    const uint16_t cw = lastControlword;
    const bool halt = cw & kCwHalt;
    bool limited = false;
    // Set where the model puts a slow motor to rest: the velocity it had.
    double settleFrom = 0;

    // Velocity loop: reaches vcmd within the torque limit.
    auto driveVelocity = [&](double vcmd) {
        vcmd = clampAbs(vcmd, vmax);
        double t = ((vcmd - m.vel) / kDt + kDamping * m.vel) / kTorqueGain;
        if (std::abs(t) > maxTorque) {
            t = clampAbs(t, maxTorque);
            limited = true;
        }
        m.torque = t;
        m.vel += (kTorqueGain * t - kDamping * m.vel) * kDt;
    };
    auto driveTorque = [&](double t) {
        t = clampAbs(t, maxTorque);
        double v = m.vel + (kTorqueGain * t - kDamping * m.vel) * kDt;
        if (std::abs(v) > vmax) {
            v = clampAbs(v, vmax);
            t = ((v - m.vel) / kDt + kDamping * m.vel) / kTorqueGain;
            limited = true;
        }
        m.torque = t;
        m.vel = v;
    };
    // Position loop: velocity feed-forward plus a correction that never
    // asks for more than the motor can brake within the error.
    auto drivePosition = [&](double demandVel, double err) {
        const double brake = 0.5 * kTorqueGain * std::max(1.0, maxTorque);
        const double fix = sign(err) * std::min(kPositionGain * std::abs(err), std::sqrt(2.0 * brake * std::abs(err)));
        driveVelocity(demandVel + fix);
        // At rest on the demand: settle exactly.
        if (demandVel == 0 && std::abs(err) < 0.5 && std::abs(m.vel) < kPositionGain) {
            settleFrom = m.vel;
            m.vel = 0;
            m.pos = m.demandPos;
        }
    };
    const double oldDemand = m.demandPos;
    const double vel0 = m.vel, pos0 = m.pos;
    const bool driving0 = powerStageDrives();
    positionRedefined = false;

    if (m.stopping && (power == PowerState::QuickStopActive || power == PowerState::FaultReactionActive)) {
        driveVelocity(approach(m.vel, 0.0, m.stopDecel * kDt));
        m.demandPos = m.pos;
        m.demandVel = m.vel;
        if (std::abs(m.vel) < 1.0) {
            settleFrom = m.vel;
            m.vel = 0;
            m.stopping = false;
            if (power == PowerState::FaultReactionActive) {
                setPower(PowerState::Fault);
            } else {
                const int64_t option = dict.get(0x605A, 0);
                if (option >= 1 && option <= 4) {
                    setPower(PowerState::SwitchOnDisabled);
                    // The controlword is a level: act on it as it stands now
                    // (unchanged, so no edge counts).
                    onControlword();
                }
            }
        }
    } else if (power == PowerState::QuickStopActive) {
        drivePosition(0.0, m.demandPos - m.pos);  // stopped: hold
    } else if (m.slowingDown) {
        // Shutdown or Disable operation with option code 1: ramp, then the state.
        driveVelocity(approach(m.vel, 0.0, m.slowDecel * kDt));
        m.demandPos = m.pos;
        m.demandVel = m.vel;
        m.demandTorque = 0;
        if (std::abs(m.vel) < 1.0) {
            settleFrom = m.vel;
            m.vel = 0;
            m.slowingDown = false;
            setPower(m.afterSlowDown);
            onControlword();  // as the controlword stands now (no edge)
        }
    } else if (power != PowerState::OperationEnabled) {
        m.torque = 0;
        m.vel -= kDamping * m.vel * kDt;
        if (std::abs(m.vel) < kStandstill) {
            settleFrom = m.vel;
            m.vel = 0;
        }
        m.demandPos = m.pos;
        m.demandVel = m.vel;
        m.demandTorque = 0;
    } else {
        const double acc = std::min<double>(static_cast<double>(static_cast<uint32_t>(dict.get(0x6083, 0))),
                                            static_cast<double>(static_cast<uint32_t>(dict.get(0x60C5, 0))));
        const double dec = std::min<double>(static_cast<double>(static_cast<uint32_t>(dict.get(0x6084, 0))),
                                            static_cast<double>(static_cast<uint32_t>(dict.get(0x60C6, 0))));
        // Halt option code 0x605D: 1 profile, 2 quick stop deceleration,
        // 3 and 4 the torque limit.
        double haltDec = dec;
        if (opts.stopOptionCodes) {
            const int64_t option = dict.get(0x605D, 0);
            if (option == 2) haltDec = static_cast<double>(static_cast<uint32_t>(dict.get(0x6085, 0)));
            else if (option == 3 || option == 4) haltDec = maxTorque * kTorqueGain;
        }
        switch (m.mode) {
            case 1: {  // profile position
                double v = m.demandVel;
                if (halt || !m.ppActive) {
                    v = approach(v, 0.0, (halt ? haltDec : dec) * kDt);
                    m.demandPos += v * kDt;
                } else {
                    const double vprof = std::min(vmax, static_cast<double>(static_cast<uint32_t>(dict.get(0x6081, 0))));
                    const double dist = m.ppTarget - m.demandPos;
                    const double dir = sign(dist);
                    if (v * dir < 0) {
                        v = approach(v, 0.0, dec * kDt);
                    } else {
                        // The speed from which braking at dec in whole steps stops
                        // on the target (the last steps at about dec * kDt).
                        const double brake =
                            dec > 0 ? dec * kDt * (std::sqrt(0.25 + 2.0 * std::abs(dist) / (dec * kDt * kDt)) - 0.5) : 0.0;
                        const double reach = std::min(vprof, brake);
                        if (std::abs(v) < reach) v = dir * std::min(reach, std::abs(v) + acc * kDt);
                        else if (reach == brake) v = dir * reach;
                        else v = dir * std::max(reach, std::abs(v) - dec * kDt);  // profile velocity lowered: ramp down
                    }
                    m.demandPos += v * kDt;
                    if ((m.ppTarget - m.demandPos) * dir <= 0 || std::abs(m.ppTarget - m.demandPos) < 1e-3) {
                        m.demandPos = m.ppTarget;
                        v = 0;
                        m.ppActive = false;
                        if (m.ppBuffered) {
                            m.ppBuffered = false;
                            m.ppTarget = m.ppNext;
                            m.ppActive = true;
                            m.inPositionMs = 0;
                        }
                    }
                }
                m.demandVel = v;
                drivePosition(m.demandVel, oldDemand - m.pos);
                break;
            }
            case 3: {  // profile velocity
                double target = halt ? 0.0 : clampAbs(static_cast<double>(dict.get(0x60FF, 0)), vmax);
                const bool faster = m.demandVel == 0 || (target - m.demandVel) * m.demandVel > 0;
                m.demandVel = approach(m.demandVel, target, (halt ? haltDec : faster ? acc : dec) * kDt);
                driveVelocity(m.demandVel);
                m.demandPos = m.pos;
                break;
            }
            case 4: {  // profile torque
                const double target = halt ? 0.0 : clampAbs(static_cast<double>(dict.get(0x6071, 0)), maxTorque);
                const double slope = static_cast<double>(static_cast<uint32_t>(dict.get(0x6087, 0)));
                m.demandTorque = slope > 0 ? approach(m.demandTorque, target, slope * kDt) : target;
                driveTorque(m.demandTorque);
                m.demandPos = m.pos;
                m.demandVel = m.vel;
                break;
            }
            case 7:
            case 8: {  // interpolated / cyclic synchronous position
                if (m.mode == 7 && opts.interpolateWithoutSync && (lastControlword & kCwEnableInterpolation)) {
                    const int ticks = interpolationTicks(dict);
                    const bool syncRunning = sync.seen && nowUs - sync.lastUs <= uint64_t(3 * ticks + 10) * 1000;
                    if (!syncRunning && !cyclicAhead(stepUs)) onSync();
                }
                interpolateCyclic(stepUs);
                m.demandVel = (m.demandPos - oldDemand) / kDt;
                drivePosition(m.demandVel, oldDemand - m.pos);
                break;
            }
            case 9: {  // cyclic synchronous velocity
                m.demandVel = clampAbs(static_cast<double>(dict.get(0x60FF, 0) + dict.get(0x60B1, 0)), vmax);
                driveVelocity(m.demandVel);
                m.demandPos = m.pos;
                break;
            }
            case 10: {  // cyclic synchronous torque
                m.demandTorque = clampAbs(static_cast<double>(dict.get(0x6071, 0) + dict.get(0x60B2, 0)), maxTorque);
                driveTorque(m.demandTorque);
                m.demandPos = m.pos;
                m.demandVel = m.vel;
                break;
            }
            case 6:  // homing: methods without motion, then hold
                if (m.homing == Motion::Homing::Running) stepHoming();
                m.demandVel = 0;
                drivePosition(0.0, m.demandPos - m.pos);
                break;
            default:  // no mode: hold
                m.demandVel = 0;
                drivePosition(0.0, m.demandPos - m.pos);
                break;
        }
    }
    m.pos += m.vel * kDt;

    // Windows and flags.
    const bool positionMode = m.mode == 1 || m.mode == 7 || m.mode == 8;
    const double fe = positionMode && power == PowerState::OperationEnabled ? m.demandPos - m.pos : 0.0;
    const uint32_t feWindow = static_cast<uint32_t>(dict.get(0x6065, 0));
    if (feWindow != 0xFFFFFFFFu && std::abs(fe) > feWindow) ++m.followingErrorMs;
    else m.followingErrorMs = 0;
    m.followingError = m.followingErrorMs > static_cast<unsigned>(dict.get(0x6066, 0));

    const double finalTarget = m.mode == 1 ? (m.ppBuffered ? m.ppNext : m.ppTarget) : m.segTarget;
    const bool settled = m.mode == 1 ? !m.ppActive && !m.ppBuffered : !cyclicAhead(stepUs);
    if (settled && std::abs(m.pos - finalTarget) <= static_cast<uint32_t>(dict.get(0x6067, 0))) ++m.inPositionMs;
    else m.inPositionMs = 0;
    const double vtarget = clampAbs(static_cast<double>(dict.get(0x60FF, 0)), vmax);
    if (std::abs(m.vel - (halt ? 0.0 : vtarget)) <= static_cast<double>(dict.get(0x606D, 0))) ++m.atVelocityMs;
    else m.atVelocityMs = 0;
    if (std::abs(m.vel) <= static_cast<double>(dict.get(0x606F, 0))) ++m.belowThresholdMs;
    else m.belowThresholdMs = 0;
    m.limitActive = limited || (m.limitActive && positionMode);
    demandUs = stepUs;
    watchLimits();
    watchMotion(vel0, settleFrom != 0 ? settleFrom : m.vel, pos0, oldDemand, driving0);
}

// The motion record of the step just taken (MotionStats), and the trip on a
// deceleration beyond the quick stop deceleration (Options::decelTrip).
bool Cia402Device::powerStageDrives() const {
    return power == PowerState::OperationEnabled || power == PowerState::QuickStopActive ||
           (power == PowerState::FaultReactionActive && m.stopping);
}

// vel1: the velocity the step's torque gave the motor (before the model put
// a slow motor to rest on its demand: that is no deceleration of its own).
void Cia402Device::watchMotion(double vel0, double vel1, double pos0, double demandPos0, bool driving0) {
    stats.peakSpeed = std::max(stats.peakSpeed, std::abs(m.vel));
    double accel = 0, decel = 0;
    if (vel0 * vel1 < 0) {
        decel = std::abs(vel0) / kDt;
        accel = std::abs(vel1) / kDt;
    } else if (std::abs(vel1) < std::abs(vel0)) {
        decel = (std::abs(vel0) - std::abs(vel1)) / kDt;
    } else {
        accel = (std::abs(vel1) - std::abs(vel0)) / kDt;
    }
    stats.peakAccel = std::max(stats.peakAccel, accel);
    stats.peakDecel = std::max(stats.peakDecel, decel);

    // Moving at the start of the step with the power stage off then, or at
    // its end with the power stage off now (a stop ramp that ends at rest
    // and then switches off is not unpowered motion).
    if ((!driving0 && std::abs(vel0) >= 1.0) || (!powerStageDrives() && std::abs(m.vel) >= 1.0)) ++stats.unpoweredMovingMs;

    if (!positionRedefined) {
        const double vmax = static_cast<double>(static_cast<uint32_t>(dict.get(0x607F, 0)));
        double allowed = vmax;
        if (power == PowerState::OperationEnabled) {
            if (m.mode == 1 && m.ppActive)
                allowed = std::min(vmax, std::max(m.ppVelocity, static_cast<double>(static_cast<uint32_t>(dict.get(0x6081, 0)))));
            else if (m.mode == 3)
                allowed = std::min(vmax, std::abs(static_cast<double>(dict.get(0x60FF, 0))));
            else if (m.mode == 9)
                allowed = std::min(vmax, std::abs(static_cast<double>(dict.get(0x60FF, 0) + dict.get(0x60B1, 0))));
        }
        const double slack = allowed * 1.01 + 1.0 / kDt;
        // Faster than allowed, and faster than the step before (slowing down
        // toward the allowed speed is no fault of the step).
        const double moved = std::abs(m.pos - pos0) / kDt;
        const bool positionMode = m.mode == 1 || m.mode == 7 || m.mode == 8;
        const double demanded = positionMode ? std::abs(m.demandPos - demandPos0) / kDt : 0.0;
        const bool tooFar = (moved > slack && moved > std::abs(vel0) + 1.0 / kDt) ||
                            (demanded > slack && demanded > lastDemandSpeed + 1.0 / kDt);
        if (tooFar) ++stats.oversizeSteps;
        lastDemandSpeed = demanded;
    }

    if (!opts.decelTrip || (power != PowerState::OperationEnabled && power != PowerState::QuickStopActive)) return;
    const double quickStop = static_cast<double>(static_cast<uint32_t>(dict.get(0x6085, 0)));
    if (quickStop <= 0) return;  // no quick stop deceleration set: nothing to compare with
    double limit = quickStop;
    if (m.stopping) limit = std::max(limit, m.stopDecel);
    if (m.slowingDown) limit = std::max(limit, m.slowDecel);
    // Slowing by less than kTripBand in a step is no crash stop: a motor
    // settling on its target, or following integer set-points.
    if (decel > kDecelTripMargin * limit && decel * kDt > kTripBand) enterFault(0x8400);
}

// Homing methods 35 and 37: the current position is the home position, so
// the position actual value becomes the home offset 0x607C. The methods
// that look for switches or an index pulse have nothing to find here.
void Cia402Device::stepHoming() {
    const int64_t method = dict.get(0x6098, 0);
    if (method != 35 && method != 37) {
        m.homing = Motion::Homing::Failed;
        return;
    }
    const double offset = static_cast<double>(dict.get(0x607C, 0));
    m.pos = offset;
    positionRedefined = true;
    resetMotion();
    m.homing = Motion::Homing::Attained;
    ctx.note(Event::Kind::SetPoint, 0x607C00, static_cast<int64_t>(offset), "homing");
}

// Faults of a strict drive: following error, overspeed, software position
// limits. Only while the power stage drives the motor.
void Cia402Device::watchLimits() {
    if (power != PowerState::OperationEnabled && power != PowerState::QuickStopActive) return;
    if (opts.followingErrorFault && m.followingError) {
        enterFault(0x8611);
        return;
    }
    if (!opts.limitFaults) return;
    const double maxMotor = static_cast<double>(static_cast<uint32_t>(dict.get(0x6080, 0))) * 65536.0 / 60.0;
    if (maxMotor > 0 && std::abs(m.vel) > maxMotor + 0.5) {
        enterFault(0x8400);
        return;
    }
    // Limits at the ends of the range (or min >= max) limit nothing: the
    // position counter wraps.
    const int64_t lo = dict.get(0x607D, 1), hi = dict.get(0x607D, 2);
    const bool limited = lo < hi && (lo != INT32_MIN || hi != INT32_MAX);
    if (limited && (m.pos < static_cast<double>(lo) - 0.5 || m.pos > static_cast<double>(hi) + 0.5)) enterFault(0x8612);
}

// Nothing for a step to move: power stage off, motor standing, every
// demand settled on it. Steps then change only window timers, which start
// again from zero when operation is enabled.
bool Cia402Device::motorAtRest() const {
    if (power == PowerState::OperationEnabled || power == PowerState::QuickStopActive ||
        power == PowerState::FaultReactionActive)
        return false;
    return !m.stopping && m.vel == 0 && m.torque == 0 && m.demandVel == 0 && m.demandTorque == 0 && m.demandPos == m.pos &&
           !m.followingError && m.followingErrorMs == 0;
}

}  // namespace sim
