#pragma once
// Blocking expedited and segmented SDO access for the host thread, on the
// master's client channel 0x1280, through the one client-transfer path
// (api/client_transfer.h).
#include <cstdint>
#include "api/client_transfer.h"

// Room for 64 received characters and a terminating NUL.
extern char textBuffer[65];

// size: capacity of data in, bytes received out (on success). LastError 0, 3 or 4.
bool blockingRead(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, void* data,
                  uint32_t* size, int32_t timeoutMs);
// Sends count bytes of data. LastError 0, 3 or 5.
bool blockingWrite(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count, uint8_t typeCode,
                   const void* data, int32_t timeoutMs);
