// Placeholder until the PDO service lands.
#include "canopen/node.h"
int32_t receivePdo(MasterNode*, const CanFrame*) { return 0; }
int32_t processTpdos(MasterNode*, uint8_t) { return 0; }
void startPdo(MasterNode*) {}
void stopPdo(MasterNode*) {}
uint8_t sendTpdoIfChanged(MasterNode*, uint8_t) { return 0; }
int32_t buildTpdo(MasterNode*, uint8_t, CanFrame*) { return -1; }
