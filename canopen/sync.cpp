// Placeholder until the SYNC service lands.
#include "canopen/node.h"
void startSync(MasterNode*) {}
void stopSync(MasterNode*) {}
uint8_t sendSync(MasterNode*) { return 1; }
uint8_t processSync(MasterNode*) { return 0; }
