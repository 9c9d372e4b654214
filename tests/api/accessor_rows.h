#pragma once
// Value kinds of the accessor tables in remote_accessors_test.cpp and
// local_accessors_test.cpp: C types, sizes, and the value a getter must
// return for the bytes stored.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace acc {

enum class Kind { U8, I8, U16, I16, U32, I32 };
using V_U8 = uint8_t;
using V_I8 = int8_t;
using V_U16 = uint16_t;
using V_I16 = int16_t;
using V_U32 = uint32_t;
using V_I32 = int32_t;

inline size_t sizeOf(Kind k) {
    switch (k) {
    case Kind::U8: case Kind::I8: return 1;
    case Kind::U16: case Kind::I16: return 2;
    default: return 4;
    }
}

// Little-endian bytes widened to 64 bits: the signed kinds carry their sign.
inline int64_t expectedValue(Kind k, const std::vector<uint8_t>& b) {
    uint32_t raw = 0;
    for (size_t i = 0; i < b.size() && i < 4; ++i) raw |= uint32_t(b[i]) << (8 * i);
    switch (k) {
    case Kind::I8: return int8_t(raw & 0xFF);
    case Kind::I16: return int16_t(raw & 0xFFFF);
    case Kind::I32: return int32_t(raw);
    default: return raw;
    }
}

inline std::vector<uint8_t> lowBytes(uint32_t v, size_t n) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

}  // namespace acc
