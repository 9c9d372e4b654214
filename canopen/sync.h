#pragma once
// SYNC producer and consumer.
#include <cstdint>
#include "canopen/types.h"

struct MasterNode;

struct SyncState {
    AlarmHandle syncTimer;
    void (*post_sync)(MasterNode* node);
    void (*post_TPDO)(MasterNode* node);
    uint8_t counter;  // the next SYNC's counter, 1 to the overflow value 0x1019
};

// Installs the write callbacks of 0x1005/0x1006 and arms the producer when
// 0x1005 bit 30 is set and 0x1006 is not 0 (the period in microseconds, as
// the scheduler keeps it); the counter starts again at 1. Any write of
// either object runs it again.
void startSync(MasterNode* node);
void stopSync(MasterNode* node);
// Sends the SYNC, then processSync; sendFrame's result. With 0x1019 above 1
// the frame carries the counter (1 up to 0x1019, then 1 again), else no data.
uint8_t sendSync(MasterNode* node);
uint8_t processSync(MasterNode* node);  // post_sync, then (Operational) the TPDO SYNC step and post_TPDO
// SYNC frames processed (sent or received) since the library was loaded;
// read from any thread.
uint32_t syncsProcessed();
// What a write of value to 0x1005, 0x1006 or 0x1019 sub-index 0 is
// answered with before anything is stored: 0 to take it. 0x1005: only 11-bit
// identifiers (bits 11 to 29 clear), and no other identifier while this node
// produces SYNC with the new value too (0x06090030). 0x1006: 0 or a period
// the scheduler holds (0x06090030). 0x1019: 0 or 2 to 240 (0x06090030), and
// only while 0x1006 is 0 (0x08000022). Other objects: 0.
uint32_t checkSyncWrite(MasterNode* node, uint16_t index, uint32_t value);
