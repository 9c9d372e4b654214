// Placeholder until the dictionary access lands.
#include "canopen/node.h"
uint32_t readEntry(MasterNode*, uint16_t, uint8_t, void*, uint32_t*, uint8_t*, bool) { return SDO_NO_OBJECT; }
uint32_t writeEntry(MasterNode*, uint16_t, uint8_t, const void*, uint32_t*, bool) { return SDO_NO_OBJECT; }
uint32_t setEntryCallback(MasterNode*, uint16_t, uint8_t, WriteCallback) { return SDO_NO_OBJECT; }
uint32_t rangeTest(uint8_t, const void*) { return 0; }
