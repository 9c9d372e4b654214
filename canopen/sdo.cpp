// Placeholder until the SDO service lands.
#include "canopen/node.h"
// Answers each call with a fixed value and ignores its arguments. Lookups and starts return 0xFF,
// results and closing 0x85, the code for no transfer. Output pointers are not written and
// callbacks not called, so callers must check the return value first.
uint32_t handleSdoFrame(MasterNode*, const CanFrame*) { return 0xFFFFFFFF; }
void sdoTimeout(MasterNode*, uint32_t) {}
void resetAllSdoLines(MasterNode*) {}
uint8_t findClientChannel(MasterNode*, uint8_t) { return 0xFF; }
uint8_t startSdoWrite(MasterNode*, uint8_t, uint16_t, uint8_t, uint32_t, uint8_t, const void*, SdoCallback) { return 0xFF; }
uint8_t startSdoRead(MasterNode*, uint8_t, uint16_t, uint8_t, uint8_t, SdoCallback) { return 0xFF; }
uint8_t getSdoReadResult(MasterNode*, uint8_t, void*, uint32_t*, uint32_t*) { return 0x85; }
uint8_t getSdoWriteResult(MasterNode*, uint8_t, uint32_t*) { return 0x85; }
uint8_t closeSdoLine(MasterNode*, uint8_t, uint8_t) { return 0x85; }
void abortTransfer(MasterNode*, uint8_t, uint8_t, uint16_t, uint8_t, uint32_t) {}
