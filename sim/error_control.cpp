// EMCY producer, life guarding, heartbeat consumer and RPDO deadline
// monitoring, and the reaction to a communication error.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "sim/drive_impl.h"
#include "sim/drive_wire.h"

namespace sim {

using namespace wire;
using standin::BusFrame;
using od::Entry;

// ---------------------------------------------------------------------------
// EMCY.

void SimDrive::Impl::sendEmcy(uint16_t code, uint8_t reg) {
    const uint32_t cob = static_cast<uint32_t>(dict.get(0x1014, 0));
    if (cob & 0x80000000u) return;
    if (emcyQueue.size() >= 16) emcyQueue.pop_front();
    emcyQueue.push_back(makeFrame(cob & 0x7FF, {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), reg, 0, 0, 0, 0, 0}));
    // Sent at once unless the inhibit time holds it back; tick() sends the rest.
    if (nmt != NmtState::Stopped && nmt != NmtState::Initialising && nowUs >= emcyFreeUs) {
        emit(emcyQueue.front());
        emcyQueue.pop_front();
        emcyFreeUs = nowUs + static_cast<uint64_t>(dict.get(0x1015, 0)) * 100;
    }
}

// An error the drive signals without a fault of the power state: error
// register bits set (bit 0, generic, with them), the code added to the
// error history 0x1003 (newest first), and its EMCY.
void SimDrive::Impl::signalError(uint16_t code, uint8_t registerBits) {
    const uint8_t reg = static_cast<uint8_t>(dict.get(0x1001, 0) | registerBits | 0x01);
    dict.put(0x1001, 0, reg);
    recordError(code);
    sendEmcy(code, reg);
}

void SimDrive::Impl::recordError(uint16_t code) {
    const int64_t count = std::min<int64_t>(8, dict.get(0x1003, 0) + 1);
    for (int k = 8; k > 1; --k) dict.put(0x1003, static_cast<uint8_t>(k), dict.get(0x1003, static_cast<uint8_t>(k - 1)));
    dict.put(0x1003, 1, code);
    dict.put(0x1003, 0, count);
}

// A lost master or heartbeat producer: EMCY 0x8130 (with the fault, when
// 0x6007 asks for one), the power state reaction 0x6007 asks for, then the
// NMT reaction 0x1029 sub 1 asks for (0 Pre-operational, 1 none, 2 Stopped).
void SimDrive::Impl::communicationError() {
    const PowerState power = cia402.powerState();
    if (dict.get(0x6007, 0) == 1 && power != PowerState::Fault && power != PowerState::FaultReactionActive) {
        cia402.enterFault(0x8130);
    } else {
        signalError(0x8130, 0x10);
        cia402.lostConnection();
    }
    switch (dict.get(0x1029, 1)) {
        case 0:
            if (nmt == NmtState::Operational) setNmt(NmtState::PreOperational);
            break;
        case 2: setNmt(NmtState::Stopped); break;
        default: break;
    }
}

void SimDrive::Impl::watchErrorControl() {
    const uint64_t lifeUs = static_cast<uint64_t>(dict.get(0x100C, 0)) * static_cast<uint64_t>(dict.get(0x100D, 0)) * 1000;
    if (guarded && lifeUs > 0 && !lifeLost && nowUs - lastGuardUs > lifeUs) {
        lifeLost = true;
        communicationError();
    }
    // An RPDO with an event timer that stops coming: EMCY 0x8250, once.
    if (nmt == NmtState::Operational) pdos.watchDeadlines();
    for (unsigned k = 0; k < 4; ++k) {
        const uint64_t limitUs = (static_cast<uint64_t>(dict.get(0x1016, static_cast<uint8_t>(k + 1))) & 0xFFFF) * 1000;
        if (heartbeatWatched[k] && !heartbeatLost[k] && limitUs > 0 && nowUs - heartbeatSeenUs[k] > limitUs) {
            heartbeatLost[k] = true;
            communicationError();
        }
    }
}

}  // namespace sim
