// The CiA 402 power state machine: the controlword's commands as a table of
// transitions, the statusword, faults and the reaction to a lost master.
#include <algorithm>
#include <cmath>
#include "sim/cia402_device.h"
#include "sim/motor_model.h"

namespace sim {

using namespace cia402;

namespace {

// The commands as the drive decodes bits 0-3 (bit 7 counts only in Fault):
// each controlword is exactly one of them.
struct Command {
    uint16_t mask, value;
};
constexpr Command kDisableVoltage{kCwBitEnableVoltage, 0};
constexpr Command kQuickStop{kCwBitEnableVoltage | kCwBitQuickStop, kCwBitEnableVoltage};
constexpr Command kShutdown{kCwBitEnableVoltage | kCwBitQuickStop | kCwBitSwitchOn, kCwShutdown};
constexpr Command kSwitchOn{kCwBitEnableVoltage | kCwBitQuickStop | kCwBitSwitchOn | kCwBitEnableOperation, kCwSwitchOn};
constexpr Command kEnableOperation{kSwitchOn.mask, kCwEnableOperation};

// What else a transition needs besides its command.
enum class Rule : uint8_t {
    Always,
    SwitchOnFromDisabled,  // Options::switchOnFromDisabled
    SlowDownOption,        // option code 1 (0x605B, 0x605C) ramps down first (Options::stopOptionCodes)
    QuickStopResumes,      // quick stop option code 0x605A 5-8: the drive may be enabled again
};

// The transitions the controlword makes, numbered as in CiA 402. A row with
// a state in `via` passes through it (two transitions in one write), as
// drives do that take Switch on in Switch on disabled or Enable operation in
// Ready to switch on. Fault reset (15) is the edge of bit 7, in onControlword.
struct Transition {
    PowerState from;
    Command command;
    PowerState to;
    uint8_t number;
    PowerState via;  // == from: none
    Rule rule;
    uint16_t optionCode;  // SlowDownOption: the option code object
};

constexpr Transition kTransitions[] = {
    {PowerState::SwitchOnDisabled, kShutdown, PowerState::ReadyToSwitchOn, 2, PowerState::SwitchOnDisabled, Rule::Always, 0},
    {PowerState::SwitchOnDisabled, kSwitchOn, PowerState::SwitchedOn, 3, PowerState::ReadyToSwitchOn, Rule::SwitchOnFromDisabled, 0},
    {PowerState::ReadyToSwitchOn, kSwitchOn, PowerState::SwitchedOn, 3, PowerState::ReadyToSwitchOn, Rule::Always, 0},
    {PowerState::ReadyToSwitchOn, kEnableOperation, PowerState::OperationEnabled, 4, PowerState::SwitchedOn, Rule::Always, 0},
    {PowerState::ReadyToSwitchOn, kDisableVoltage, PowerState::SwitchOnDisabled, 7, PowerState::ReadyToSwitchOn, Rule::Always, 0},
    {PowerState::ReadyToSwitchOn, kQuickStop, PowerState::SwitchOnDisabled, 7, PowerState::ReadyToSwitchOn, Rule::Always, 0},
    {PowerState::SwitchedOn, kEnableOperation, PowerState::OperationEnabled, 4, PowerState::SwitchedOn, Rule::Always, 0},
    {PowerState::SwitchedOn, kShutdown, PowerState::ReadyToSwitchOn, 6, PowerState::SwitchedOn, Rule::Always, 0},
    {PowerState::SwitchedOn, kDisableVoltage, PowerState::SwitchOnDisabled, 10, PowerState::SwitchedOn, Rule::Always, 0},
    {PowerState::SwitchedOn, kQuickStop, PowerState::SwitchOnDisabled, 10, PowerState::SwitchedOn, Rule::Always, 0},
    {PowerState::OperationEnabled, kSwitchOn, PowerState::SwitchedOn, 5, PowerState::OperationEnabled, Rule::SlowDownOption, 0x605C},
    {PowerState::OperationEnabled, kShutdown, PowerState::ReadyToSwitchOn, 8, PowerState::OperationEnabled, Rule::SlowDownOption, 0x605B},
    {PowerState::OperationEnabled, kDisableVoltage, PowerState::SwitchOnDisabled, 9, PowerState::OperationEnabled, Rule::Always, 0},
    {PowerState::OperationEnabled, kQuickStop, PowerState::QuickStopActive, 11, PowerState::OperationEnabled, Rule::Always, 0},
    {PowerState::QuickStopActive, kDisableVoltage, PowerState::SwitchOnDisabled, 12, PowerState::QuickStopActive, Rule::Always, 0},
    {PowerState::QuickStopActive, kEnableOperation, PowerState::OperationEnabled, 16, PowerState::QuickStopActive, Rule::QuickStopResumes, 0},
};

constexpr bool matches(const Command& c, uint16_t cw) { return (cw & c.mask) == c.value; }

// Deceleration of a quick stop / fault reaction option code: 1 and 5 the
// profile deceleration, 3, 4, 7 and 8 the torque limit, others the quick
// stop deceleration.
double stopDeceleration(const od::Dictionary& dict, int64_t option) {
    switch (option) {
        case 1: case 5: return static_cast<double>(dict.get(0x6084, 0));
        case 3: case 4: case 7: case 8: return std::abs(static_cast<double>(dict.get(0x6072, 0))) * model::kTorqueGain;
        default: return static_cast<double>(dict.get(0x6085, 0));
    }
}

int32_t toI32(double v) {
    const double c = std::max(-4.0e18, std::min(4.0e18, v));
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(std::llround(c))));
}

}  // namespace

const char* powerStateName(PowerState s) { return stateName(s); }

void Cia402Device::powerUp() {
    resetMotion();
    setPower(PowerState::NotReadyToSwitchOn);
    setPower(PowerState::SwitchOnDisabled);  // self-test passed
    publish();
}

void Cia402Device::resetApplication() {
    m.mode = static_cast<int8_t>(dict.get(0x6060, 0));
    resetMotion();
    lastControlword = 0;
    if (power != PowerState::SwitchOnDisabled) {
        setPower(PowerState::NotReadyToSwitchOn);
        setPower(PowerState::SwitchOnDisabled);
    }
}

void Cia402Device::resetMotion() {
    const double pos = m.pos, vel = m.vel;
    const int8_t mode = m.mode;
    m = Motion{};
    m.pos = pos;
    m.vel = vel;
    m.mode = mode;
    m.demandPos = pos;
    m.ppTarget = pos;
    m.segTarget = pos;
}

void Cia402Device::holdMotor() {
    resetMotion();
    m.demandVel = m.vel;
}

void Cia402Device::setPower(PowerState s) {
    if (power == s) return;
    const PowerState was = power;
    power = s;
    ctx.note(Event::Kind::Power, 0, static_cast<int64_t>(s), powerStateName(s));
    if (s == PowerState::OperationEnabled && was != PowerState::QuickStopActive) holdMotor();  // bumpless start
    auto decelFor = [this](int64_t option) { return stopDeceleration(dict, option); };
    if (s == PowerState::QuickStopActive) {
        const int64_t option = dict.get(0x605A, 0);
        m.stopping = true;
        m.stopDecel = decelFor(option);
        if (option == 0) {  // disable drive function: coast at once
            m.stopping = false;
            setPower(PowerState::SwitchOnDisabled);
        }
    }
    if (s == PowerState::FaultReactionActive) {
        const int64_t option = dict.get(0x605E, 0);
        // Only a driven motor has something to stop.
        m.stopping = option != 0 && (was == PowerState::OperationEnabled || was == PowerState::QuickStopActive);
        m.stopDecel = decelFor(option);
        if (!m.stopping) setPower(PowerState::Fault);
    }
    if (s != PowerState::QuickStopActive && s != PowerState::FaultReactionActive) m.stopping = false;
    if (s != PowerState::OperationEnabled) m.slowingDown = false;
    if (s != PowerState::OperationEnabled && s != PowerState::QuickStopActive && s != PowerState::FaultReactionActive) {
        m.torque = 0;  // power stage off: no torque
        m.demandTorque = 0;
    }
}

// The transition of the table the controlword makes in the present state,
// if any; false when it makes none.
bool Cia402Device::applyTransition(uint16_t cw) {
    for (const Transition& t : kTransitions) {
        if (t.from != power || !matches(t.command, cw)) continue;
        switch (t.rule) {
            case Rule::Always: break;
            case Rule::SwitchOnFromDisabled:
                if (!opts.switchOnFromDisabled) return false;
                break;
            case Rule::QuickStopResumes: {
                const int64_t option = dict.get(0x605A, 0);
                if (option < 5 || option > 8) return false;
                break;
            }
            case Rule::SlowDownOption:
                // Option code 1: the power stage stays on until the motor stands.
                if (opts.stopOptionCodes && dict.get(t.optionCode, 0) == 1 && (m.vel != 0 || m.demandVel != 0)) {
                    m.slowingDown = true;
                    m.afterSlowDown = t.to;
                    m.slowDecel = static_cast<double>(dict.get(0x6084, 0));
                    return true;
                }
                break;
        }
        setPower(t.via);
        setPower(t.to);
        return true;
    }
    return false;
}

// Applies the controlword to the power state; edges of the fault reset and
// new set-point bits count only when the controlword is written.
void Cia402Device::onControlword() {
    const uint16_t cw = static_cast<uint16_t>(dict.get(0x6040, 0));
    const uint16_t prev = lastControlword;
    lastControlword = cw;

    if (power == PowerState::Fault) {
        if ((cw & kCwFaultReset) && !(prev & kCwFaultReset)) {  // transition 15
            dict.put(0x1001, 0, 0);
            dict.put(0x603F, 0, 0);
            ctx.note(Event::Kind::Fault, 0, 0, "fault reset");
            ctx.sendEmcy(0x0000, 0);
            setPower(PowerState::SwitchOnDisabled);
        }
        return;
    }
    if (!applyTransition(cw) && power == PowerState::OperationEnabled && matches(kEnableOperation, cw) && m.slowingDown)
        holdMotor();  // enabled again during the slow-down ramp: hold where the motor is
    onSetPointEdges(cw, prev);
    publish();
}

// Bit 4 in homing and profile position.
void Cia402Device::onSetPointEdges(uint16_t cw, uint16_t prev) {
    if (power != PowerState::OperationEnabled || m.slowingDown) return;
    if (m.mode == 6) {
        // Homing operation start: the edge starts, the falling edge interrupts.
        if ((cw & kCwHomingStart) && !(prev & kCwHomingStart)) m.homing = Motion::Homing::Running;
        else if (!(cw & kCwHomingStart) && m.homing == Motion::Homing::Running) m.homing = Motion::Homing::Interrupted;
    }
    if (m.mode != 1) return;
    if (!(cw & kCwNewSetPoint)) {
        m.setPointAck = false;
    } else if (!(prev & kCwNewSetPoint) && !m.setPointAck) {
        // New set-point: relative to the target in progress, else to the demand.
        double target = static_cast<double>(dict.get(0x607A, 0));
        if (cw & kCwRelative) target += m.ppActive ? m.ppTarget : m.demandPos;
        const double lo = static_cast<double>(dict.get(0x607D, 1)), hi = static_cast<double>(dict.get(0x607D, 2));
        m.limitActive = target < lo || target > hi;
        target = std::max(lo, std::min(hi, target));
        const bool immediate = cw & kCwChangeImmediately;
        m.ppVelocity = static_cast<double>(static_cast<uint32_t>(dict.get(0x6081, 0)));
        if (!m.ppActive || immediate) {
            m.ppTarget = target;
            m.ppActive = true;
            m.ppBuffered = false;
            m.setPointAck = true;
        } else if (!m.ppBuffered) {
            m.ppNext = target;
            m.ppBuffered = true;
            m.setPointAck = true;
        }
        if (m.setPointAck) {
            m.inPositionMs = 0;
            ctx.note(Event::Kind::SetPoint, 0x607A00, static_cast<int64_t>(target), "profile position");
        }
    }
}

void Cia402Device::onModeWrite() {
    const int8_t mode = static_cast<int8_t>(dict.get(0x6060, 0));
    if (mode == m.mode) return;
    m.mode = mode;
    ctx.note(Event::Kind::Mode, 0, mode, "mode");
    holdMotor();
    publish();
}

void Cia402Device::publish() {
    // The state's bits, with voltage enabled while the power stage is supplied.
    uint16_t sw = stateCode(power).value;
    if (power == PowerState::ReadyToSwitchOn || power == PowerState::SwitchedOn || power == PowerState::OperationEnabled ||
        power == PowerState::QuickStopActive)
        sw |= kSwVoltageEnabled;
    sw |= kSwRemote;  // the controlword is obeyed
    const uint16_t cw = lastControlword;
    if (power == PowerState::OperationEnabled) {
        const bool halt = cw & kCwHalt;
        const bool inPosition = m.inPositionMs >= static_cast<unsigned>(dict.get(0x6068, 0));
        switch (m.mode) {
            case 1:
                if (halt ? m.vel == 0 : inPosition) sw |= kSwTargetReached;
                // Acknowledged, and held while the set-point buffer is full.
                if (m.setPointAck || m.ppBuffered) sw |= kSwSetPointAcknowledge;
                if (m.followingError) sw |= kSwFollowingError;
                break;
            case 3:
                if (m.atVelocityMs >= static_cast<unsigned>(dict.get(0x606E, 0))) sw |= kSwTargetReached;
                if (m.belowThresholdMs >= static_cast<unsigned>(dict.get(0x6070, 0))) sw |= kSwSpeedZero;
                break;
            case 4: {
                const double target = halt ? 0.0 : static_cast<double>(dict.get(0x6071, 0));
                const double maxTorque = std::abs(static_cast<double>(dict.get(0x6072, 0)));
                if (std::abs(m.demandTorque - model::clampAbs(target, maxTorque)) < 0.5) sw |= kSwTargetReached;
                break;
            }
            case 6:
                if (m.homing != Motion::Homing::Running && m.vel == 0) sw |= kSwTargetReached;
                if (m.homing == Motion::Homing::Attained) sw |= kSwHomingAttained;
                if (m.homing == Motion::Homing::Failed) sw |= kSwHomingError;
                break;
            case 7:
                if (m.haveSetPoint && inPosition) sw |= kSwTargetReached;
                if (cw & kCwEnableInterpolation) sw |= kSwInterpolationActive;
                if (m.followingError) sw |= kSwFollowingError;
                break;
            case 8:
                sw |= kSwFollowsCommand;
                if (m.followingError) sw |= kSwFollowingError;
                break;
            case 9:
            case 10: sw |= kSwFollowsCommand; break;
            default: break;
        }
        if (m.limitActive) sw |= kSwInternalLimit;
    }
    dict.put(0x6041, 0, sw);
    dict.put(0x6061, 0, m.mode);
    const int32_t pos = toI32(m.pos);
    const bool positionMode = m.mode == 1 || m.mode == 7 || m.mode == 8;
    dict.put(0x6062, 0, toI32(m.demandPos));
    dict.put(0x60FC, 0, toI32(m.demandPos));
    dict.put(0x6063, 0, pos);
    dict.put(0x6064, 0, pos);
    dict.put(0x606B, 0, toI32(m.demandVel));
    dict.put(0x606C, 0, toI32(m.vel));
    dict.put(0x6074, 0, static_cast<int16_t>(std::lround(model::clampAbs(m.demandTorque != 0 ? m.demandTorque : m.torque, 32767))));
    dict.put(0x6077, 0, static_cast<int16_t>(std::lround(model::clampAbs(m.torque, 32767))));
    dict.put(0x6078, 0, static_cast<int16_t>(std::lround(model::clampAbs(m.torque, 32767))));
    dict.put(0x60F4, 0, positionMode && power == PowerState::OperationEnabled ? toI32(m.demandPos - m.pos) : 0);
}

void Cia402Device::enterFault(uint16_t code) {
    uint8_t reg = 0x01;
    switch (code >> 12) {
        case 0x2: reg |= 0x02; break;  // current
        case 0x3: reg |= 0x04; break;  // voltage
        case 0x4: reg |= 0x08; break;  // temperature
        case 0x8: reg |= 0x10; break;  // communication
        case 0xF: reg |= 0x80; break;  // manufacturer
        default: break;
    }
    dict.put(0x1001, 0, reg);
    dict.put(0x603F, 0, code);
    ctx.recordError(code);
    ctx.note(Event::Kind::Fault, code, code, "fault");
    ctx.sendEmcy(code, reg);
    if (power != PowerState::Fault) setPower(PowerState::FaultReactionActive);
    publish();
}

// Abort connection option code 0x6007: 2 disable voltage, 3 quick stop.
void Cia402Device::lostConnection() {
    const int64_t option = dict.get(0x6007, 0);
    const bool powered = power == PowerState::ReadyToSwitchOn || power == PowerState::SwitchedOn ||
                         power == PowerState::OperationEnabled || power == PowerState::QuickStopActive;
    if (!powered || (option != 2 && option != 3)) return;
    if (option == 3 && power == PowerState::OperationEnabled) setPower(PowerState::QuickStopActive);
    else if (option == 2 || power != PowerState::QuickStopActive) setPower(PowerState::SwitchOnDisabled);
    publish();
}

}  // namespace sim
