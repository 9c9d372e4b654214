// Placeholder until the TestMaster dictionary lands.
#include "master/test_master.h"
static uint8_t masterNodeId = 0;
MasterNode TestMaster = [] {
    MasterNode n{};
    n.nodeId = &masterNodeId;
    n.nodeState = NS_UNKNOWN;
    return n;
}();
