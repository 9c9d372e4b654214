#pragma once
// The master node record all node-core services work on.
#include <cstdint>
#include "canopen/types.h"
#include "canopen/od.h"
#include "canopen/sdo.h"
#include "canopen/pdo.h"
#include "canopen/sync.h"
#include "canopen/nmt.h"
#include "canopen/emcy.h"
#include "frame/port.h"

struct BoardSlot;

struct ServiceSwitches {
    uint8_t bootUp;
    uint8_t sdo;
    uint8_t emergency;
    uint8_t sync;
    uint8_t lifeGuard;
    uint8_t pdo;
};

struct MasterNode {
    // dictionary
    const ObjectIndex* indexTable;
    const ServicePositions* firstOfService;
    const ServicePositions* lastOfService;
    uint16_t indexCount;
    RangeTestFn rangeTest;
    LookupFn lookupIndex;
    StoreHookFn storeHook;
    CheckWriteFn checkWrite;  // may be null: every value is taken

    // identity and NMT state
    uint8_t* nodeId;
    uint32_t nodeState;
    ServiceSwitches switches;
    void (*initialisation)(MasterNode* node);
    void (*preOperational)(MasterNode* node);
    void (*operational)(MasterNode* node);
    void (*stopped)(MasterNode* node);

    // bindings to dictionary storage
    uint8_t* hbConsumerCount;     // 0x1016 sub 0
    uint32_t* hbConsumerTimes;    // 0x1016 sub 1..4
    uint16_t* producerHbTime;     // 0x1017
    uint32_t* cobIdSync;          // 0x1005
    uint32_t* commCyclePeriod;    // 0x1006
    uint8_t* errorCount;          // 0x1003 sub 0
    uint32_t* errorCodes;         // 0x1003 sub 1..8
    uint8_t* errorRegister;       // 0x1001
    uint32_t* cobIdEmcy;          // 0x1014
    uint16_t* emcyInhibitTime;    // 0x1015, 100 us
    uint8_t* syncCounterOverflow; // 0x1019
    uint8_t* errorBehaviour;      // 0x1029 sub 1, communication error

    // services
    SdoState sdo;
    PdoState pdo;
    SyncState sync;
    NmtState nmt;
    EmcyState emcy;

    BoardSlot* board;
};

// Dispatch and the master's NMT state machine.
void dispatchFrame(MasterNode* node, const CanFrame* frame);
// The node as the port layer serves it: its board field and dispatchFrame.
inline BoardOwner boardOwnerOf(MasterNode* node) {
    return BoardOwner{node, node ? &node->board : nullptr, dispatchFrame};
}
uint32_t setNodeState(MasterNode* node, uint32_t requested);
void switchServices(MasterNode* node, const ServiceSwitches* switches);
void setNodeId(MasterNode* node, uint8_t id);
// The master's reaction to a communication error, as 0x1029 sub-index 1
// asks: Pre-operational (from Operational) or Stopped. The services switch
// as for a request, but no state callback runs: an error is no start of the
// network, so no node is reset. Returns the state reached.
uint32_t enterStateOnError(MasterNode* node, uint32_t state);

// Rules of the communication objects for writes (the node's checkWrite):
// SYNC (0x1005, 0x1006, 0x1019), store and restore signatures (0x1010,
// 0x1011), heartbeat consumers (0x1016), PDO mapping lengths.
uint32_t checkCommunicationWrite(MasterNode* node, uint16_t index, uint8_t subIndex, const void* value,
                                 uint32_t size, bool* store);

// Moves the node id to id (0 to 127), with every default COB-ID of the old
// id (as setNodeId lists them) moved to the same default for id; 0 is taken
// too, which setNodeId leaves alone.
void changeNodeId(MasterNode* node, uint8_t id);
// Joins a running network: a node that has no state yet (Unknown) goes
// straight to Pre-operational with its services switched as there, without a
// boot-up message and without running its state callback; a node with a
// state keeps it. Returns the state.
uint32_t joinPreOperational(MasterNode* node);

// The master's state callbacks: only entering Pre-operational does something
// (NMT Reset Node to all nodes).
void masterInitialisation(MasterNode* node);
void masterPreOperational(MasterNode* node);
void masterOperational(MasterNode* node);
void masterStopped(MasterNode* node);
