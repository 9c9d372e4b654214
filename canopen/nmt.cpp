// Placeholder until the NMT master and supervision land.
#include "canopen/node.h"
#include "frame/port.h"
uint8_t sendNmtCommand(MasterNode* node, uint8_t nodeId, uint8_t command) {
    CanFrame f{};
    f.cobId = 0x000;
    f.len = 2;
    f.data[0] = command;
    f.data[1] = nodeId;
    return sendFrame(node->board, &f);
}
uint8_t sendGuardRequest(MasterNode*, uint8_t) { return 1; }
void receiveErrorControl(MasterNode*, const CanFrame*) {}
void startSupervision(MasterNode*) {}
void stopSupervision(MasterNode*) {}
void sendBootup(MasterNode* node) {
    if (*node->nodeId == 255) return;
    CanFrame f{};
    f.cobId = static_cast<uint16_t>(0x700 + *node->nodeId);
    f.len = 1;
    sendFrame(node->board, &f);
}
