// NMT master: commands to slaves, the slave state table fed by heartbeat,
// boot-up and node-guard replies, heartbeat consumer time-outs, the master's
// own heartbeat, boot-up and node-guard replies.
#include "canopen/nmt.h"

#include <atomic>

#include "canopen/alarm.h"
#include "canopen/node.h"
#include "frame/port.h"

namespace {

constexpr uint16_t INDEX_PRODUCER_HEARTBEAT = 0x1017;
constexpr uint16_t COB_ID_NMT = 0x000;
constexpr uint16_t COB_ID_ERROR_CONTROL = 0x700;
constexpr uint8_t STATE_MASK = 0x7F;
constexpr uint8_t TOGGLE = 0x80;
constexpr uint8_t ERROR_BEHAVIOUR_PRE_OPERATIONAL = 0;
constexpr uint8_t ERROR_BEHAVIOUR_NONE = 1;
constexpr uint8_t ERROR_BEHAVIOUR_STOPPED = 2;

// The states an NMT slave reports (CiA 301); any other byte is no state.
bool isNmtState(uint32_t s) {
    return s == NS_INITIALISATION || s == NS_STOPPED || s == NS_OPERATIONAL || s == NS_PRE_OPERATIONAL;
}

uint8_t ownNodeId(const MasterNode* node) { return node->nodeId ? *node->nodeId : 255; }
uint8_t ownState(const MasterNode* node) { return static_cast<uint8_t>(node->nodeState & STATE_MASK); }
uint16_t producerTime(const MasterNode* node) { return node->producerHbTime ? *node->producerHbTime : 0; }

// The entry count of 0x1016 may be written by hand; never walk past the
// entries the node record binds.
unsigned consumerCount(const MasterNode* node) {
    if (!node->hbConsumerCount || !node->hbConsumerTimes) return 0;
    const unsigned count = *node->hbConsumerCount;
    return count < MAX_HB_CONSUMERS ? count : MAX_HB_CONSUMERS;
}
uint8_t consumerNode(uint32_t entry) { return static_cast<uint8_t>(entry >> 16); }
uint16_t consumerTime(uint32_t entry) { return static_cast<uint16_t>(entry); }

uint8_t sendErrorControl(MasterNode* node, uint8_t byte0) {
    CanFrame frame{};
    frame.cobId = static_cast<uint16_t>(COB_ID_ERROR_CONTROL + ownNodeId(node));
    frame.len = 1;
    frame.data[0] = byte0;
    return sendFrame(node->board, &frame);
}

void consumerExpired(MasterNode* node, uint32_t id) {
    if (!node || id >= static_cast<uint32_t>(MAX_HB_CONSUMERS)) return;
    // The alarm's entry is free now, also for an entry the count no longer
    // covers: keep no handle a later cancel could aim at a reused entry.
    node->nmt.consumerAlarms[id] = NO_ALARM;
    if (id >= consumerCount(node)) return;
    const uint8_t slave = consumerNode(node->hbConsumerTimes[id]);
    // An entry may name any node id; the table only knows 0 to 127.
    if (slave < SLAVE_TABLE_SIZE) node->nmt.slaveStates[slave] = NS_DISCONNECTED;
    if (node->nmt.onHeartbeatError) node->nmt.onHeartbeatError(node, slave);
    raiseCommunicationError(node, heartbeatError(id), EMCY_HEARTBEAT, slave);
    // The master's own reaction, as its error behaviour object asks:
    // 0 Pre-operational (from Operational), 1 none, 2 Stopped; other values
    // (reserved, maker-specific) change nothing.
    switch (node->errorBehaviour ? *node->errorBehaviour : ERROR_BEHAVIOUR_NONE) {
    case ERROR_BEHAVIOUR_PRE_OPERATIONAL:
        if (node->nodeState == NS_OPERATIONAL) enterStateOnError(node, NS_PRE_OPERATIONAL);
        break;
    case ERROR_BEHAVIOUR_STOPPED:
        enterStateOnError(node, NS_STOPPED);
        break;
    default:
        break;
    }
}

void producerTick(MasterNode* node, uint32_t) {
    if (producerTime(node) != 0)
        sendErrorControl(node, ownState(node));
    else
        node->nmt.producerAlarm = disarmAlarm(node->nmt.producerAlarm);
}

void cancelHeartbeatAlarms(MasterNode* node) {
    for (AlarmHandle& h : node->nmt.consumerAlarms) h = disarmAlarm(h);
    node->nmt.producerAlarm = disarmAlarm(node->nmt.producerAlarm);
}

void armConsumer(MasterNode* node, unsigned k) {
    AlarmHandle& h = node->nmt.consumerAlarms[k];
    h = disarmAlarm(h);
    const uint16_t time = consumerTime(node->hbConsumerTimes[k]);
    if (time != 0) h = armAlarm(node, k, consumerExpired, time, 0);
}

uint32_t producerTimeWritten(MasterNode* node, const ObjectIndex*, uint8_t);

void startHeartbeat(MasterNode* node) {
    setEntryCallback(node, INDEX_PRODUCER_HEARTBEAT, 0, producerTimeWritten);
    node->nmt.guardToggle = 0;
    const unsigned count = consumerCount(node);
    for (unsigned k = 0; k < count; ++k) armConsumer(node, k);
    const uint16_t period = producerTime(node);
    if (period != 0) node->nmt.producerAlarm = armAlarm(node, 0, producerTick, period, period);
}

uint32_t producerTimeWritten(MasterNode* node, const ObjectIndex*, uint8_t) {
    // Taken without effect while supervision is off; it restarts with it.
    if (!node->switches.lifeGuard) return SDO_OK;
    cancelHeartbeatAlarms(node);
    startHeartbeat(node);
    return SDO_OK;
}

void answerGuardRequest(MasterNode* node) {
    const uint8_t toggle = node->nmt.guardToggle ? TOGGLE : 0;
    node->nmt.guardToggle = node->nmt.guardToggle ? 0 : 1;
    sendErrorControl(node, static_cast<uint8_t>(ownState(node) | toggle));
}

}  // namespace

uint8_t sendNmtCommand(MasterNode* node, uint8_t nodeId, uint8_t command) {
    CanFrame frame{};
    frame.cobId = COB_ID_NMT;
    frame.len = 2;
    frame.data[0] = command;
    frame.data[1] = nodeId;
    return sendFrame(node->board, &frame);
}

uint8_t sendGuardRequest(MasterNode* node, uint8_t nodeId) {
    CanFrame frame{};
    frame.cobId = static_cast<uint16_t>(COB_ID_ERROR_CONTROL | nodeId);
    frame.rtr = 1;
    return sendFrame(node->board, &frame);
}

namespace {
std::atomic<uint32_t> bootUpCount[SLAVE_TABLE_SIZE];
std::atomic<uint32_t> invalidStateCount[SLAVE_TABLE_SIZE];
}  // namespace

uint32_t bootUpsFrom(uint8_t nodeId) { return nodeId < SLAVE_TABLE_SIZE ? bootUpCount[nodeId].load() : 0; }
uint32_t invalidStatesFrom(uint8_t nodeId) {
    return nodeId < SLAVE_TABLE_SIZE ? invalidStateCount[nodeId].load() : 0;
}

void receiveErrorControl(MasterNode* node, const CanFrame* frame) {
    const uint8_t slave = static_cast<uint8_t>(frame->cobId & 0x7F);
    if (frame->rtr) {
        if (slave == ownNodeId(node)) answerGuardRequest(node);
        return;
    }
    if (frame->len == 0) return;  // no state byte, nothing to record
    const uint32_t state = frame->data[0] & STATE_MASK;
    NmtState& nmt = node->nmt;
    if (!isNmtState(state)) {
        // A protocol error of the sender, not a state: the table keeps what
        // the node last reported, and supervision is not fed by it.
        invalidStateCount[slave].fetch_add(1);
        if (nmt.onInvalidState) nmt.onInvalidState(node, slave, frame->data[0]);
        return;
    }
    if (nmt.slaveStates[slave] != state) {
        if (nmt.onSlaveStateChange) nmt.onSlaveStateChange(node, slave, state);
        nmt.slaveStates[slave] = state;
    }
    if (state == NS_INITIALISATION) bootUpCount[slave].fetch_add(1);
    if (state == NS_INITIALISATION && nmt.onSlaveBootup) nmt.onSlaveBootup(node, slave);
    if (nmt.slaveStates[slave] == NS_UNKNOWN) return;  // a hook asked to wait for a fresh report
    const unsigned count = consumerCount(node);
    for (unsigned k = 0; k < count; ++k) {
        if (consumerNode(node->hbConsumerTimes[k]) != slave) continue;
        armConsumer(node, k);
        clearCommunicationError(node, heartbeatError(k));
    }
}

uint32_t checkConsumerWrite(MasterNode* node, uint8_t subIndex, uint32_t value) {
    if (subIndex == 0 || consumerTime(value) == 0 || !node->hbConsumerTimes) return SDO_OK;
    const unsigned count = consumerCount(node);
    for (unsigned k = 0; k < count; ++k) {
        if (k + 1 == subIndex) continue;
        const uint32_t other = node->hbConsumerTimes[k];
        if (consumerTime(other) != 0 && consumerNode(other) == consumerNode(value)) return SDO_PARAMETER_INCOMPATIBLE;
    }
    return SDO_OK;
}

void startSupervision(MasterNode* node) {
    cancelHeartbeatAlarms(node);
    startHeartbeat(node);
}

void stopSupervision(MasterNode* node) { cancelHeartbeatAlarms(node); }

void sendBootup(MasterNode* node) {
    if (ownNodeId(node) == 255) return;
    sendErrorControl(node, 0x00);
}
