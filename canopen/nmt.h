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
};

uint8_t sendNmtCommand(MasterNode* node, uint8_t nodeId, uint8_t command);  // 000#<command><nodeId>
uint8_t sendGuardRequest(MasterNode* node, uint8_t nodeId);                 // (0x700 | nodeId)#R
// A frame on 0x700-0x77F: a remote frame for the master's own id gets the
// node-guard reply; a data frame updates slaveStates and re-arms the
// heartbeat consumers of that node. A data frame without a byte is ignored.
void receiveErrorControl(MasterNode* node, const CanFrame* frame);
// Heartbeat consumers of 0x1016 and the producer of 0x1017 (with its write
// callback); consumer time-outs set the node Disconnected and call
// onHeartbeatError.
void startSupervision(MasterNode* node);
void stopSupervision(MasterNode* node);
void sendBootup(MasterNode* node);  // nothing while the node id is 255
// Boot-up messages received from nodeId (1..127) since the library was
// loaded; read from any thread.
uint32_t bootUpsFrom(uint8_t nodeId);
