#pragma once
// The drive's four receive and four transmit PDOs: their timers, SYNC
// counting, synchronous data held for the next SYNC and RPDO deadline
// monitoring. The mapping and communication parameters are the
// dictionary's; what a mapped write does is the drive's write path.
#include <cstdint>
#include "controlcan/standin.h"
#include "sim/dictionary.h"
#include "sim/drive_service.h"

namespace sim {

struct RpdoState {
    bool pending = false;  // synchronous data waiting for the next SYNC
    uint64_t lastUs = 0;   // deadline monitoring by the event timer
    bool watched = false;
    bool late = false;
    uint8_t len = 0;
    uint8_t data[8] = {};
};

struct TpdoState {
    uint64_t nextEventUs = 0;
    uint64_t lastSentUs = 0;
    bool sentOnce = false;
    bool started = false;   // SYNC start value seen
    unsigned syncCount = 0;
    uint8_t last[8] = {};
    uint8_t lastLen = 0;
};

class Pdos {
public:
    Pdos(od::Dictionary& dict, const uint64_t& nowUs, DriveContext& ctx) : dict(dict), nowUs(nowUs), ctx(ctx) {}

    // The calls below are for a drive in Operational, unless said otherwise.
    void receive(const standin::BusFrame& f);        // an RPDO's frame (any valid RPDO with its id)
    void remoteRequest(uint32_t id);                 // a remote frame for an RTR-only TPDO
    void onSync(const standin::BusFrame& f);         // synchronous TPDOs out, synchronous RPDOs act
    void tick();                                     // event-driven TPDOs: timers and changes
    void watchDeadlines();                           // RPDO event timers: EMCY 0x8250 once
    uint64_t nextDueUs() const;                      // when tick() or watchDeadlines() has work next
    void resetTimers();                              // entering Operational
    void reset();                                    // communication reset (any state)
    // A write to a PDO communication parameter (any state).
    void afterCommWrite(uint16_t index, uint8_t sub, int64_t old, int64_t value);

private:
    void handleRpdo(unsigned n, const standin::BusFrame& f);
    void applyRpdo(unsigned n, const uint8_t* data, uint8_t len);
    bool buildTpdo(unsigned n, standin::BusFrame& f) const;
    void sendTpdo(unsigned n, const standin::BusFrame& f);
    bool changed(unsigned n, const standin::BusFrame& f) const;  // not what the TPDO sent last

    od::Dictionary& dict;
    const uint64_t& nowUs;
    DriveContext& ctx;
    RpdoState rpdo[4];
    TpdoState tpdo[4];
};

}  // namespace sim
