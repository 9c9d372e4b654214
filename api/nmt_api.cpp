// NMT exports on the library's master.
#include "korbex/nmt.h"

#include "canopen/nmt.h"
#include "frame/port.h"
#include "master/test_master.h"

// Sends NMT commands and guard requests and reads the slave state table, each under the node
// core's lock.
bool setSlaveNodeState(uint8_t nodeId, uint8_t command) {
    StackLock lock;
    return sendNmtCommand(&TestMaster, nodeId, command) == 0;
}

bool requestSlaveNodeState(uint8_t nodeId) {
    StackLock lock;
    uint32_t* states = TestMaster.nmt.slaveStates;
    // Entries are set to unknown before the request goes out, so an old state cannot pass for the
    // answer; node 0 resets the whole table.
    if (nodeId == 0) {
        for (int i = 0; i < SLAVE_TABLE_SIZE; ++i) states[i] = NS_UNKNOWN;
    } else if (nodeId < SLAVE_TABLE_SIZE) {
        states[nodeId] = NS_UNKNOWN;
    }
    return sendGuardRequest(&TestMaster, nodeId) == 0;
}

uint32_t getSlaveNodeState(uint8_t nodeId) {
    if (nodeId >= SLAVE_TABLE_SIZE) return NS_UNKNOWN;
    StackLock lock;
    return TestMaster.nmt.slaveStates[nodeId];
}
