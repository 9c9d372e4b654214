#pragma once
// Blocking SDO access for the host thread, on the master's client channel 0x1280.
#include <cstdint>

// Room for 64 received characters and a terminating NUL.
extern char textBuffer[65];

bool prepareClientChannel(uint8_t nodeId);
bool blockingRead(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, void* data,
                  uint32_t* size, int32_t timeoutMs);
bool blockingWrite(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count, uint8_t typeCode,
                   const void* data, int32_t timeoutMs);
