// Placeholder until the emergency service lands.
#include "canopen/node.h"
void startEmergency(MasterNode*) {}
void receiveEmergency(MasterNode*, const CanFrame*) {}
