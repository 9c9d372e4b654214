#pragma once
// Generic accessors of the master's own dictionary behind the getLocal/setLocal
// exports. They take the node-core lock for the access and leave LastError alone.
#include <cstdint>

// The widened value of entry index/subIndex read as typeCode, 0 when refused.
uint32_t localGet(uint16_t index, uint8_t subIndex, uint8_t typeCode);
// Writes the low typeSize bytes of value, without the access check; 1 on success.
int32_t localSet(uint16_t index, uint8_t subIndex, uint8_t typeCode, uint32_t value);
