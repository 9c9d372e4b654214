#pragma once
// Process data objects of the master.
#include <cstdint>
#include "canopen/types.h"
#include "frame/can_frame.h"

struct MasterNode;

constexpr int MAX_TPDOS = 4;

struct TpdoStatus {
    uint8_t state;
    AlarmHandle eventTimer;
    AlarmHandle inhibitTimer;
    CanFrame lastMessage;
};

struct PdoState {
    TpdoStatus tpdo[MAX_TPDOS];
};

int32_t receivePdo(MasterNode* node, const CanFrame* frame);
int32_t processTpdos(MasterNode* node, uint8_t onSync);
void startPdo(MasterNode* node);
void stopPdo(MasterNode* node);
uint8_t sendTpdoIfChanged(MasterNode* node, uint8_t n);
int32_t buildTpdo(MasterNode* node, uint8_t n, CanFrame* message);
