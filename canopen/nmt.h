#pragma once
// NMT master and node supervision (heartbeat, node guarding, boot-up).
#include <cstdint>
#include "canopen/types.h"
#include "frame/can_frame.h"

struct MasterNode;

constexpr int MAX_HB_CONSUMERS = 4;
constexpr int SLAVE_TABLE_SIZE = 128;

struct NmtState {
    AlarmHandle consumerAlarms[MAX_HB_CONSUMERS];
    AlarmHandle producerAlarm;
    void (*onHeartbeatError)(MasterNode* node, uint8_t nodeId);
    uint32_t slaveStates[SLAVE_TABLE_SIZE];
    uint16_t guardTime;
    uint8_t lifeTimeFactor;
    void (*onSlaveBootup)(MasterNode* node, uint8_t nodeId);
    void (*onSlaveStateChange)(MasterNode* node, uint8_t nodeId, uint32_t newState);
    uint8_t guardToggle;
    // An error-control data frame whose byte is no NMT state (with the
    // toggle bit masked: not 0x00, 0x04, 0x05 or 0x7F); byte as received.
    void (*onInvalidState)(MasterNode* node, uint8_t nodeId, uint8_t byte);
};

// The NMT command specifiers (CiA 301), byte 0 of 000#<command><nodeId>.
enum NmtCommand : uint8_t {
    NMT_START_REMOTE_NODE = 0x01,
    NMT_STOP_REMOTE_NODE = 0x02,
    NMT_ENTER_PRE_OPERATIONAL = 0x80,
    NMT_RESET_NODE = 0x81,
    NMT_RESET_COMMUNICATION = 0x82,
};

uint8_t sendNmtCommand(MasterNode* node, uint8_t nodeId, uint8_t command);  // 000#<command><nodeId>
uint8_t sendGuardRequest(MasterNode* node, uint8_t nodeId);                 // (0x700 | nodeId)#R
// A frame on 0x700-0x77F: a remote frame for the master's own id gets the
// node-guard reply; a data frame updates slaveStates and re-arms the
// heartbeat consumers of that node (and ends their communication error). A
// data frame without a byte is ignored; one whose byte is no NMT state is
// counted and handed to onInvalidState, and changes neither the table nor
// supervision.
void receiveErrorControl(MasterNode* node, const CanFrame* frame);
// Heartbeat consumers of 0x1016 and the producer of 0x1017 (with its write
// callback); consumer time-outs set the node Disconnected, call
// onHeartbeatError, raise the master's communication error (0x1001, EMCY
// 0x8130) and make the master react as 0x1029 sub-index 1 asks.
void startSupervision(MasterNode* node);
void stopSupervision(MasterNode* node);
void sendBootup(MasterNode* node);  // nothing while the node id is 255
// Boot-up messages received from nodeId (1..127) since the library was
// loaded; read from any thread.
uint32_t bootUpsFrom(uint8_t nodeId);
// Error-control frames from nodeId whose byte was no NMT state.
uint32_t invalidStatesFrom(uint8_t nodeId);
// What a write of value to 0x1016 sub-index subIndex is answered with
// before anything is stored: 0x06040043 when another entry already
// supervises the same node with a time other than 0, else 0.
uint32_t checkConsumerWrite(MasterNode* node, uint8_t subIndex, uint32_t value);
