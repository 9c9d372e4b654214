#pragma once
// Process data objects of the master.
#include <cstdint>
#include "canopen/types.h"
#include "frame/can_frame.h"

struct MasterNode;

constexpr int MAX_TPDOS = 4;

struct TpdoStatus {
    // Types 1-240: SYNCs since the last transmission. Other types, bit 0:
    // inhibit time running (0, 254, 255) or a sample is ready (252).
    uint8_t state;
    AlarmHandle eventTimer;
    AlarmHandle inhibitTimer;
    CanFrame lastMessage;  // COB-ID 0: nothing sent yet, the next build counts as a change
};

struct PdoState {
    TpdoStatus tpdo[MAX_TPDOS];
};

// A PDO whose COB-ID has bit 31 set does not exist, and a TPDO whose mapping
// count is 0 (or that packs no bit) is disabled: no path sends such a TPDO,
// and such an RPDO receives nothing.
//
// A frame on 0x180-0x57F: a data frame is unpacked by the first valid RPDO
// with its COB-ID, a remote frame answered by the first existing TPDO with
// its COB-ID.
// A data frame shorter than the RPDO's mapping is not processed: nothing is
// written, it is counted, and the node raises the PDO length error (error
// register, EMCY 0x8210 where its dictionary enables EMCY); the next RPDO of
// the right length clears it.
// 0, or -1 when the frame is short, an object could not be written, a
// mapping entry is missing, or the TPDO does not answer remote requests.
int32_t receivePdo(MasterNode* node, const CanFrame* frame);
// onSync 1: the SYNC step of every valid TPDO; 0: event-driven TPDOs are
// sent when changed. Nothing while the pdo switch is off. Returns 0.
int32_t processTpdos(MasterNode* node, uint8_t onSync);
void startPdo(MasterNode* node);  // parameter write callbacks, then processTpdos(node, 0)
void stopPdo(MasterNode* node);   // timers cancelled, states and last messages cleared
// Builds TPDO n (counted from 0) and sends it when it exists, differs from
// the last one and no inhibit time runs; 1 when sent.
uint8_t sendTpdoIfChanged(MasterNode* node, uint8_t n);
// Packs TPDO n into a cleared frame; -1 when a mapped object cannot be read.
int32_t buildTpdo(MasterNode* node, uint8_t n, CanFrame* message);
// Received PDOs shorter than their mapping (not processed) since the
// library was loaded; read from any thread.
uint32_t shortRpdosReceived();
// What a write of value to a PDO mapping record (sub-index 0, the count, or
// an entry the count takes in) is answered with before anything is stored:
// 0x06040042 when the mapped objects would exceed the 64 bits of a PDO, 0
// otherwise (and for every other object).
uint32_t checkPdoMappingWrite(MasterNode* node, uint16_t index, uint8_t subIndex, uint32_t value);
