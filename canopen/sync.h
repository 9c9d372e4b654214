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

// Installs the write callbacks of 0x1005/0x1006 and arms the producer when
// 0x1005 bit 30 is set and 0x1006 is not 0 (period in whole ms, rounded
// down). Any write of either object runs it again.
void startSync(MasterNode* node);
void stopSync(MasterNode* node);
uint8_t sendSync(MasterNode* node);     // sends the SYNC, then processSync; sendFrame's result
uint8_t processSync(MasterNode* node);  // post_sync, then (Operational) the TPDO SYNC step and post_TPDO
// SYNC frames processed (sent or received) since the library was loaded;
// read from any thread.
uint32_t syncsProcessed();
