#pragma once
// SYNC producer and consumer.
#include <cstdint>
#include "canopen/types.h"

struct MasterNode;

struct SyncState {
    AlarmHandle syncTimer;
    void (*post_sync)(MasterNode* node);
    void (*post_TPDO)(MasterNode* node);
    uint8_t oneShot;  // syncTimer is a one-shot alarm (period below 1 ms)
};

void startSync(MasterNode* node);
void stopSync(MasterNode* node);
uint8_t sendSync(MasterNode* node);
uint8_t processSync(MasterNode* node);
