// Placeholder until blocking SDO access lands.
#include "api/blocking_sdo.h"
#include "frame/last_error.h"
char textBuffer[65];
bool prepareClientChannel(uint8_t) { setLastError(3); return false; }
bool blockingRead(uint8_t, uint16_t, uint8_t, uint8_t, void*, uint32_t*, int32_t) { setLastError(4); return false; }
bool blockingWrite(uint8_t, uint16_t, uint8_t, uint32_t, uint8_t, const void*, int32_t) { setLastError(5); return false; }
