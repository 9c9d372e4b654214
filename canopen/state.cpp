// Placeholder until dispatch and the NMT state machine land.
#include "canopen/node.h"
void dispatchFrame(MasterNode*, const CanFrame*) {}
uint32_t setNodeState(MasterNode*, uint32_t) { return 0xFFFFFFFF; }
void switchServices(MasterNode*, const ServiceSwitches*) {}
void setNodeId(MasterNode*, uint8_t) {}
