#pragma once
// CiA 402 words: the controlword's bits and commands, the statusword's bits
// and the power states as the statusword shows them. Header only, with no
// include of this tree, so that the motion layer, the tools and the
// simulated drive all name the same bits.
#include <cstdint>

namespace cia402 {

// ---- Controlword (0x6040) -------------------------------------------------

// Bits 0-3 and 7 make the command; bits 4-6 and 8 belong to the mode.
constexpr uint16_t kCwBitSwitchOn = 0x0001;
constexpr uint16_t kCwBitEnableVoltage = 0x0002;
constexpr uint16_t kCwBitQuickStop = 0x0004;  // low: quick stop
constexpr uint16_t kCwBitEnableOperation = 0x0008;
constexpr uint16_t kCwNewSetPoint = 0x0010;        // profile position
constexpr uint16_t kCwHomingStart = 0x0010;        // homing
constexpr uint16_t kCwEnableInterpolation = 0x0010;  // interpolated position
constexpr uint16_t kCwChangeImmediately = 0x0020;  // profile position: change set immediately
constexpr uint16_t kCwRelative = 0x0040;           // profile position: target relative
constexpr uint16_t kCwFaultReset = 0x0080;         // its rising edge resets a fault
constexpr uint16_t kCwHalt = 0x0100;

// The commands as whole controlwords (bits 0-3 and 7).
constexpr uint16_t kCwDisableVoltage = 0x0000;
constexpr uint16_t kCwQuickStop = 0x0002;
constexpr uint16_t kCwShutdown = 0x0006;
constexpr uint16_t kCwSwitchOn = 0x0007;
constexpr uint16_t kCwDisableOperation = 0x0007;
constexpr uint16_t kCwEnableOperation = 0x000F;

// ---- Statusword (0x6041) --------------------------------------------------

constexpr uint16_t kSwReadyToSwitchOn = 0x0001;
constexpr uint16_t kSwSwitchedOn = 0x0002;
constexpr uint16_t kSwOperationEnabled = 0x0004;
constexpr uint16_t kSwFault = 0x0008;
constexpr uint16_t kSwVoltageEnabled = 0x0010;
constexpr uint16_t kSwQuickStop = 0x0020;  // low: quick stop active
constexpr uint16_t kSwSwitchOnDisabled = 0x0040;
constexpr uint16_t kSwWarning = 0x0080;
constexpr uint16_t kSwRemote = 0x0200;
constexpr uint16_t kSwTargetReached = 0x0400;
constexpr uint16_t kSwInternalLimit = 0x0800;
// Bits 12 and 13 belong to the mode.
constexpr uint16_t kSwSetPointAcknowledge = 0x1000;  // profile position
constexpr uint16_t kSwSpeedZero = 0x1000;            // profile velocity
constexpr uint16_t kSwHomingAttained = 0x1000;       // homing
constexpr uint16_t kSwInterpolationActive = 0x1000;  // interpolated position
constexpr uint16_t kSwFollowsCommand = 0x1000;       // cyclic synchronous modes
constexpr uint16_t kSwFollowingError = 0x2000;       // position modes
constexpr uint16_t kSwHomingError = 0x2000;          // homing

// The bits that tell the power state: all of them, or all but quick stop
// where the state does not depend on it.
constexpr uint16_t kSwStateMask = kSwReadyToSwitchOn | kSwSwitchedOn | kSwOperationEnabled | kSwFault | kSwQuickStop |
                                  kSwSwitchOnDisabled;  // 0x006F
constexpr uint16_t kSwStateMaskNoQuickStop = kSwStateMask & ~kSwQuickStop;  // 0x004F

// ---- Power states ---------------------------------------------------------

enum class State : uint8_t {
    NotReadyToSwitchOn,
    SwitchOnDisabled,
    ReadyToSwitchOn,
    SwitchedOn,
    OperationEnabled,
    QuickStopActive,
    FaultReactionActive,
    Fault,
};

// How the statusword shows each state: (sw & mask) == value.
struct StateCode {
    State state;
    uint16_t mask;
    uint16_t value;
};

constexpr StateCode kStateCodes[] = {
    {State::NotReadyToSwitchOn, kSwStateMaskNoQuickStop, 0x0000},
    {State::SwitchOnDisabled, kSwStateMaskNoQuickStop, kSwSwitchOnDisabled},
    {State::ReadyToSwitchOn, kSwStateMask, kSwQuickStop | kSwReadyToSwitchOn},
    {State::SwitchedOn, kSwStateMask, kSwQuickStop | kSwSwitchedOn | kSwReadyToSwitchOn},
    {State::OperationEnabled, kSwStateMask, kSwQuickStop | kSwOperationEnabled | kSwSwitchedOn | kSwReadyToSwitchOn},
    {State::QuickStopActive, kSwStateMask, kSwOperationEnabled | kSwSwitchedOn | kSwReadyToSwitchOn},
    {State::FaultReactionActive, kSwStateMaskNoQuickStop,
     kSwFault | kSwOperationEnabled | kSwSwitchedOn | kSwReadyToSwitchOn},
    {State::Fault, kSwStateMaskNoQuickStop, kSwFault},
};

constexpr const StateCode& stateCode(State s) { return kStateCodes[static_cast<unsigned>(s)]; }

// Whether the statusword shows state s.
constexpr bool inState(uint16_t sw, State s) { return (sw & stateCode(s).mask) == stateCode(s).value; }

// The state a statusword shows; false for a combination no state has.
constexpr bool stateOf(uint16_t sw, State* out) {
    for (const StateCode& c : kStateCodes) {
        if ((sw & c.mask) == c.value) {
            *out = c.state;
            return true;
        }
    }
    return false;
}

constexpr const char* stateName(State s) {
    switch (s) {
        case State::NotReadyToSwitchOn: return "Not ready to switch on";
        case State::SwitchOnDisabled: return "Switch on disabled";
        case State::ReadyToSwitchOn: return "Ready to switch on";
        case State::SwitchedOn: return "Switched on";
        case State::OperationEnabled: return "Operation enabled";
        case State::QuickStopActive: return "Quick stop active";
        case State::FaultReactionActive: return "Fault reaction active";
        case State::Fault: return "Fault";
    }
    return "?";
}

}  // namespace cia402
