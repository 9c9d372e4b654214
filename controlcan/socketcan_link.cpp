// The socketcan backend's view of the interface: its bit rate from the
// adapter's timing bytes, and what to do with the interface (use it, bring
// it up at that rate, restart it, or refuse with the command to run).
#include <cstdio>
#include <cstdlib>
#include "controlcan/socketcan.h"

namespace standin {
namespace detail {
namespace socketcan {

uint32_t bitRateOf(uint8_t timing0, uint8_t timing1) {
    // SJA1000: time quantum = 2 * (BRP + 1) / 16 MHz; a bit is the sync
    // segment plus TSEG1 + 1 plus TSEG2 + 1 quanta.
    const uint32_t prescaler = (timing0 & 0x3Fu) + 1;
    const uint32_t quanta = 1 + ((timing1 & 0x0Fu) + 1) + (((timing1 >> 4) & 0x07u) + 1);
    const uint32_t divisor = prescaler * quanta;
    return (8000000u + divisor / 2) / divisor;
}

std::string setupCommand(const std::string& name, uint32_t wanted) {
    return "ip link set " + name + " type can bitrate " + std::to_string(wanted) + " && ip link set " + name + " up";
}

LinkPlan planLink(const std::string& name, const LinkState& state, uint32_t wanted) {
    LinkPlan plan;
    if (!state.controller) {
        // A virtual interface (vcan): no bit rate, taken as it is.
        if (state.up) {
            plan.action = LinkAction::Use;
        } else {
            plan.message = name + " is down: run ip link set " + name + " up";
        }
        return plan;
    }
    if (!state.up) {
        plan.action = LinkAction::Configure;
        return plan;
    }
    if (state.busOff) {
        plan.action = LinkAction::Restart;
        return plan;
    }
    // Controllers round the rate to what their clock can make.
    const uint32_t diff = state.bitRate > wanted ? state.bitRate - wanted : wanted - state.bitRate;
    if (state.bitRate != 0 && diff <= wanted / 100) {
        plan.action = LinkAction::Use;
        return plan;
    }
    plan.message = name + " runs at " + (state.bitRate ? std::to_string(state.bitRate) + " bit/s" : "no bit rate") +
                   ", not " + std::to_string(wanted) + ": run ip link set " + name + " down && " +
                   setupCommand(name, wanted);
    return plan;
}

}  // namespace socketcan
}  // namespace detail
}  // namespace standin
