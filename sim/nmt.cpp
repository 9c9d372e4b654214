// NMT slave: state changes, reset application and communication.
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
// NMT.

void SimDrive::Impl::setNmt(NmtState s) {
    // A repeated command for the current state ends here, so it adds no record entry and leaves
    // running PDO timers alone.
    if (nmt == s) return;
    const bool wasOperational = nmt == NmtState::Operational;
    nmt = s;
    note(Event::Kind::Nmt, 0, static_cast<int64_t>(s), nmtStateName(s));
    if (s == NmtState::Operational && !wasOperational) pdos.resetTimers();
}

void SimDrive::Impl::handleNmt(const BusFrame& f) {
    // Node 0 addresses every drive; frames shorter than two bytes are ignored.
    if (f.len < 2 || (f.data[1] != 0 && f.data[1] != nodeId)) return;
    switch (f.data[0]) {
        case 0x01: setNmt(NmtState::Operational); break;
        case 0x02: setNmt(NmtState::Stopped); break;
        case 0x80: setNmt(NmtState::PreOperational); break;
        case 0x81: resetCommunication(true); break;
        case 0x82: resetCommunication(false); break;
        default: break;
    }
}

// Every value back to power-on, power stage off.
void SimDrive::Impl::resetApplication() {
    dict.restore(powerOn, 0x0000, 0xFFFF);
    cia402.resetApplication();
}

// Without strictReset both kinds of reset keep the dictionary values and run the same steps.
void SimDrive::Impl::resetCommunication(bool node) {
    if (opts.strictReset) {
        if (node) resetApplication();
        else dict.restore(powerOn, 0x1000, 0x1FFF);
    }
    setNmt(NmtState::Initialising);
    sdo.reset();
    pdos.reset();
    guardToggle = 0;
    guarded = lifeLost = false;
    // watchErrorControl() times only watched producers, so clearing the flags keeps old
    // heartbeatSeenUs times from raising a communication error after the reset.
    for (unsigned k = 0; k < 4; ++k) heartbeatWatched[k] = heartbeatLost[k] = false;
    sync.seen = false;
    emcyQueue.clear();
    delayed.clear();
    cia402.publish();
    if (opts.bootUpDelayMs > 0) {
        // Rebooting: tick() finishes the boot when the time has come.
        booting = true;
        // Widened to 64 bits before scaling to microseconds: a delay of 500 ms ends at nowUs +
        // 500000.
        bootUpAtUs = nowUs + uint64_t{opts.bootUpDelayMs} * 1000;
        return;
    }
    bootUp();
}

void SimDrive::Impl::bootUp() {
    booting = false;
    // Node 5 announces itself with identifier 0x705 and one zero byte.
    emit(makeFrame(0x700u + nodeId, {0x00}));
    // Read after any restore, so a strict reset starts the heartbeat with the power-on period.
    const uint16_t hb = static_cast<uint16_t>(dict.get(0x1017, 0));
    nextHeartbeatUs = nowUs + uint64_t{hb} * 1000;
    setNmt(NmtState::PreOperational);
}

}  // namespace sim
