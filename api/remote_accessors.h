#pragma once
// Generic accessors behind the named get/set exports, and the value codec
// both accessor families (drive and master dictionary) share.
#include <cstdint>
#include "canopen/types.h"

namespace accessor {

// Bytes a value of this type takes; 0 for types the named accessors never use.
constexpr uint32_t typeSize(uint8_t typeCode) {
    switch (typeCode) {
    case TC_INTEGER8: case TC_UNSIGNED8: return 1;
    case TC_INTEGER16: case TC_UNSIGNED16: return 2;
    case TC_INTEGER32: case TC_UNSIGNED32: return 4;
    default: return 0;
    }
}

// The low bytes of a little-endian holder as a 32-bit value, with the sign
// of INTEGER8/INTEGER16 carried into the upper bits.
inline uint32_t widen(uint8_t typeCode, const uint8_t holder[4]) {
    uint32_t bits = uint32_t(holder[0]) | uint32_t(holder[1]) << 8 | uint32_t(holder[2]) << 16 |
                    uint32_t(holder[3]) << 24;
    switch (typeCode) {
    case TC_INTEGER8: return static_cast<uint32_t>(int32_t(int8_t(bits & 0xFF)));
    case TC_INTEGER16: return static_cast<uint32_t>(int32_t(int16_t(bits & 0xFFFF)));
    default: return bits;
    }
}

inline void pack(uint32_t value, uint8_t holder[4]) {
    for (int i = 0; i < 4; ++i) holder[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace accessor

// One SDO read of a remote object: the widened value, 0 when the read failed
// (LastError tells which).
uint32_t remoteGet(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, int32_t timeoutMs);
// One SDO write of the low typeSize bytes of value; 1 confirmed, 0 not.
int32_t remoteSet(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, uint32_t value,
                  int32_t timeoutMs);

// Type tokens of the .def tables: TypeCode, value type, getter result type.
#define KX_TC_U8 TC_UNSIGNED8
#define KX_TC_I8 TC_INTEGER8
#define KX_TC_U16 TC_UNSIGNED16
#define KX_TC_I16 TC_INTEGER16
#define KX_TC_U32 TC_UNSIGNED32
#define KX_TC_I32 TC_INTEGER32
#define KX_VT_U8 uint8_t
#define KX_VT_I8 int8_t
#define KX_VT_U16 uint16_t
#define KX_VT_I16 int16_t
#define KX_VT_U32 uint32_t
#define KX_VT_I32 int32_t
#define KX_RT_U8 uint32_t
#define KX_RT_I8 int32_t
#define KX_RT_U16 uint32_t
#define KX_RT_I16 int32_t
#define KX_RT_U32 uint32_t
#define KX_RT_I32 int32_t
