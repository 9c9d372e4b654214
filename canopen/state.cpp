// Frame dispatch by function code and the master's own NMT state machine.
#include "canopen/function_code.h"
#include "canopen/node.h"

namespace {

// Routes received CAN frames to the service they belong to and moves the master between its NMT
// states. Each state has a fixed row of service switches; entering it stores the state, lets
// switchServices start or stop just the services whose switch differs, then runs the state's
// callback if there is one. dispatchFrame reads the same switches, so the current state decides
// which frames reach a handler. A node id change also carries along the COB-IDs that still hold
// their default.
constexpr uint32_t REFUSED = 0xFFFFFFFFu;
constexpr uint16_t SYNC_COB_ID = 0x080;

//                                    bootUp sdo emergency sync lifeGuard pdo
constexpr ServiceSwitches initialisationServices = {1, 0, 0, 0, 0, 0};
constexpr ServiceSwitches preOperationalServices = {0, 1, 1, 1, 1, 0};
constexpr ServiceSwitches operationalServices = {0, 1, 1, 1, 1, 1};
// Going from Operational to Stopped resets the SDO lines and stops SYNC, emergency and PDO;
// supervision runs on untouched because its switch is 1 in both rows.
constexpr ServiceSwitches stoppedServices = {0, 0, 0, 0, 1, 0};

// Sets the node's flag to want: +1 when it went on, -1 when it went off,
// 0 when it stays.
int change(uint8_t& flag, uint8_t want) {
    // Both sides are compared as on or off, not as numbers, so a service that is already running
    // is not started a second time.
    const bool on = want != 0;
    if (on == (flag != 0)) return 0;
    flag = on ? 1 : 0;
    return on ? 1 : -1;
}

// The state is stored first, so the start and stop functions and the callback already see the new
// one. A callback may itself change the state, which is why callers return node->nodeState and not
// the state they asked for.
void enter(MasterNode* node, uint32_t state, const ServiceSwitches& services, void (*callback)(MasterNode*)) {
    node->nodeState = state;
    switchServices(node, &services);
    if (callback) callback(node);
}

// Rewrites a 32-bit COB-ID that still holds its default for the old node id
// (or every one when the old id was not configured).
void moveDefault(uint32_t* value, uint32_t base, uint8_t oldId, uint8_t newId) {
    if (!value) return;
    // The whole word is compared: with base 0x180, old id 5 and new id 7, 0x185 becomes 0x187,
    // while 0x1A0 or a value with a flag bit set stays.
    if (oldId == 255 || *value == base + oldId) *value = base + newId;
}

// position counts records in indexTable and is not an object index. The result points into the
// object's own storage, or is null when the record, the sub-index or a 32-bit value is not there;
// moveDefault accepts that null.
uint32_t* cobIdOf(MasterNode* node, uint16_t position, uint8_t subIndex) {
    if (!node->indexTable || position >= node->indexCount) return nullptr;
    const ObjectIndex& record = node->indexTable[position];
    if (subIndex >= record.count) return nullptr;
    const ObjectEntry& entry = record.entries[subIndex];
    if (entry.size != sizeof(uint32_t) || !entry.value) return nullptr;
    return static_cast<uint32_t*>(entry.value);
}

// first and last are table positions, both included, and first 0 means there is nothing to move.
// Record first + k is paired with bases[k], so the records must follow each other in PDO order;
// records past the fourth are left alone.
void moveRange(MasterNode* node, uint16_t first, uint16_t last, const uint32_t (&bases)[4], uint8_t oldId,
               uint8_t newId) {
    if (first == 0) return;
    for (uint16_t k = 0; k < 4 && first + k <= last; ++k)
        moveDefault(cobIdOf(node, static_cast<uint16_t>(first + k), 1), bases[k], oldId, newId);
}

}  // namespace

void dispatchFrame(MasterNode* node, const CanFrame* frame) {
    if (!node || !frame) return;
    const ServiceSwitches& on = node->switches;
    switch (functionCodeOf(frame->cobId)) {
    case FC_SYNC_EMCY:
        // SYNC and emergency share a function code: 0x080 itself is SYNC, while 0x080 plus a node
        // id is that node's emergency.
        if (frame->cobId == SYNC_COB_ID) {
            if (on.sync) processSync(node);
        } else if (on.emergency) {
            receiveEmergency(node, frame);
        }
        break;
    case FC_TPDO1: case FC_RPDO1: case FC_TPDO2: case FC_RPDO2:
    case FC_TPDO3: case FC_RPDO3: case FC_TPDO4: case FC_RPDO4:
        // The tap gets the PDO in every state, even when the pdo switch keeps it from receivePdo.
        tapReceivedPdo(frame);
        if (on.pdo) receivePdo(node, frame);
        break;
    case FC_SDO_TX: case FC_SDO_RX:
        if (on.sdo) handleSdoFrame(node, frame);
        break;
    case FC_NMT_ERROR_CONTROL:
        if (on.lifeGuard) receiveErrorControl(node, frame);
        break;
    case FC_NMT:   // NMT commands are for slaves
    case FC_TIME:  // the master consumes no time stamp
    default:
        // Nor the 0x680 and 0x780 ranges and anything above 11 bits.
        break;
    }
}

void switchServices(MasterNode* node, const ServiceSwitches* want) {
    ServiceSwitches& have = node->switches;
    // change updates the flag before any start or stop function runs. For SDO only switching off
    // needs work.
    if (change(have.sdo, want->sdo) < 0) resetAllSdoLines(node);
    switch (change(have.sync, want->sync)) {
    case 1: startSync(node); break;
    case -1: stopSync(node); break;
    }
    switch (change(have.lifeGuard, want->lifeGuard)) {
    case 1: startSupervision(node); break;
    case -1: stopSupervision(node); break;
    }
    switch (change(have.emergency, want->emergency)) {
    case 1: startEmergency(node); break;
    case -1: stopEmergency(node); break;
    }
    switch (change(have.pdo, want->pdo)) {
    case 1: startPdo(node); break;
    case -1: stopPdo(node); break;
    }
    // Last, so the boot-up message follows every other switch.
    if (change(have.bootUp, want->bootUp) < 0) sendBootup(node);
}

// Returns the state reached, or REFUSED. Asking for the current state does nothing, so neither
// switches nor callback run again.
uint32_t setNodeState(MasterNode* node, uint32_t requested) {
    if (!node) return REFUSED;
    if (requested == node->nodeState) return node->nodeState;
    switch (requested) {
    case NS_INITIALISATION:
        // Initialisation is only passed through: this step turns bootUp on and every other service
        // off, and the next turns bootUp off again, which is what sends the boot-up message.
        enter(node, NS_INITIALISATION, initialisationServices, node->initialisation);
        enter(node, NS_PRE_OPERATIONAL, preOperationalServices, node->preOperational);
        return node->nodeState;
    case NS_PRE_OPERATIONAL:
        enter(node, NS_PRE_OPERATIONAL, preOperationalServices, node->preOperational);
        return node->nodeState;
    case NS_OPERATIONAL:
        // The initialisation callback runs while this state is still set, so a request for
        // Operational from inside it is refused.
        if (node->nodeState == NS_INITIALISATION) return REFUSED;
        enter(node, NS_OPERATIONAL, operationalServices, node->operational);
        return node->nodeState;
    case NS_STOPPED:
        if (node->nodeState == NS_INITIALISATION) return REFUSED;
        enter(node, NS_STOPPED, stoppedServices, node->stopped);
        return node->nodeState;
    default:
        return REFUSED;
    }
}

void setNodeId(MasterNode* node, uint8_t id) {
    if (!node || !node->nodeId) return;
    // 255 marks the id as not configured. The COB-IDs stay as they are, and the next changeNodeId,
    // finding 255 as the old id, overwrites them all with defaults.
    if (id == 255) {
        *node->nodeId = 255;
        return;
    }
    if (id == 0 || id > 127) return;
    changeNodeId(node, id);
}

void changeNodeId(MasterNode* node, uint8_t id) {
    if (!node || !node->nodeId || id > 127) return;
    const uint8_t old = *node->nodeId;
    if (old == id) return;
    const ServicePositions* first = node->firstOfService;
    const ServicePositions* last = node->lastOfService;
    if (first && last) {
        // Sub-index 1 holds the request identifier and 2 the response: going from id 5 to 7 turns
        // 0x605 into 0x607 and 0x585 into 0x587.
        if (first->sdoServer != 0) {
            moveDefault(cobIdOf(node, first->sdoServer, 1), 0x600, old, id);
            moveDefault(cobIdOf(node, first->sdoServer, 2), 0x580, old, id);
        }
        moveRange(node, first->rpdoComm, last->rpdoComm, {0x200, 0x300, 0x400, 0x500}, old, id);
        moveRange(node, first->tpdoComm, last->tpdoComm, {0x180, 0x280, 0x380, 0x480}, old, id);
    }
    moveDefault(node->cobIdEmcy, 0x80, old, id);
    *node->nodeId = id;
}

uint32_t joinPreOperational(MasterNode* node) {
    if (!node) return REFUSED;
    if (node->nodeState == NS_UNKNOWN) {
        // Straight into Pre-operational: the boot-up switch was never on, so
        // nothing is announced, and the state callback (the master's network
        // reset) is not run.
        node->nodeState = NS_PRE_OPERATIONAL;
        switchServices(node, &preOperationalServices);
    }
    return node->nodeState;
}

void masterInitialisation(MasterNode*) {}
// Node 0 addresses every slave, so as the preOperational callback this resets the whole network;
// joinPreOperational and enterStateOnError avoid it by running no callback.
void masterPreOperational(MasterNode* node) { sendNmtCommand(node, 0, NMT_RESET_NODE); }
void masterOperational(MasterNode*) {}
void masterStopped(MasterNode*) {}

// Accepts only Pre-operational and Stopped, and switches services as setNodeState does.
uint32_t enterStateOnError(MasterNode* node, uint32_t state) {
    if (!node) return REFUSED;
    if (state == node->nodeState) return state;
    switch (state) {
    case NS_PRE_OPERATIONAL:
        enter(node, NS_PRE_OPERATIONAL, preOperationalServices, nullptr);
        return node->nodeState;
    case NS_STOPPED:
        if (node->nodeState == NS_INITIALISATION) return REFUSED;
        enter(node, NS_STOPPED, stoppedServices, nullptr);
        return node->nodeState;
    default:
        return REFUSED;
    }
}
