#pragma once
// Emergency consumer and error history.
#include <cstdint>
#include "frame/can_frame.h"

struct MasterNode;

struct EmcyState {
    uint8_t errorHistorySize;
    void (*onEmergency)(MasterNode* node, uint8_t nodeId, uint16_t errorCode, uint8_t errorRegister);
};

void startEmergency(MasterNode* node);
void receiveEmergency(MasterNode* node, const CanFrame* frame);
