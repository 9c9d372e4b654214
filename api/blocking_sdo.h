#pragma once
// Blocking SDO access for the host thread, on the master's client channel 0x1280.
// None of these may be called with the node core's lock already held: the
// wait for the reply releases it so that the receive thread can deliver.
// Two threads must not run blocking transfers at the same time (one channel).
#include <cstdint>

// Room for 64 received characters and a terminating NUL.
extern char textBuffer[65];

// Points 0x1280 at nodeId (COB-IDs 0x600/0x580 + nodeId). LastError 0 or 3.
bool prepareClientChannel(uint8_t nodeId);
// size: capacity of data in, bytes received out (on success). LastError 0, 3 or 4.
bool blockingRead(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, void* data,
                  uint32_t* size, int32_t timeoutMs);
// Sends count bytes of data. LastError 0, 3 or 5.
bool blockingWrite(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count, uint8_t typeCode,
                   const void* data, int32_t timeoutMs);
