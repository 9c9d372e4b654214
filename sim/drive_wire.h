#pragma once
// Wire-level helpers and CiA 301 abort codes shared by the drive's files
// (drive.cpp, nmt.cpp, object_writes.cpp, error_control.cpp) and its
// services (sdo_server.cpp, sdo_block.cpp, pdo.cpp).
#include <cstdint>
#include <initializer_list>
#include "controlcan/standin.h"

namespace sim {
namespace wire {

using standin::BusFrame;

constexpr uint32_t kNoObject = 0x06020000;
constexpr uint32_t kNoSub = 0x06090011;
constexpr uint32_t kReadOnly = 0x06010002;
constexpr uint32_t kWriteOnly = 0x06010001;
constexpr uint32_t kLengthTooHigh = 0x06070012;
constexpr uint32_t kLengthTooLow = 0x06070013;
constexpr uint32_t kToggle = 0x05030000;
constexpr uint32_t kTimeout = 0x05040000;
constexpr uint32_t kBadCommand = 0x05040001;
constexpr uint32_t kNotMappable = 0x06040041;
constexpr uint32_t kMapTooLong = 0x06040042;
constexpr uint32_t kBadValue = 0x06090030;
constexpr uint32_t kValueTooHigh = 0x06090031;
constexpr uint32_t kDeviceState = 0x08000022;
constexpr uint32_t kCannotStore = 0x08000020;
constexpr uint32_t kGeneral = 0x08000000;
constexpr size_t kDomainLimit = 4096;

constexpr uint32_t kSave = 0x65766173;  // "save"
constexpr uint32_t kLoad = 0x64616F6C;  // "load"

inline BusFrame makeFrame(uint32_t id, std::initializer_list<uint8_t> bytes) {
    BusFrame f;
    f.id = id;
    for (uint8_t b : bytes) f.data[f.len++] = b;
    return f;
}

inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

inline bool isRpdoComm(uint16_t i) { return i >= 0x1400 && i <= 0x1403; }
inline bool isTpdoComm(uint16_t i) { return i >= 0x1800 && i <= 0x1803; }
inline bool isRpdoMap(uint16_t i) { return i >= 0x1600 && i <= 0x1603; }
inline bool isTpdoMap(uint16_t i) { return i >= 0x1A00 && i <= 0x1A03; }

// CAN identifiers a PDO must not use (NMT, SYNC/EMCY, SDO, NMT error control).
inline bool restrictedId(uint32_t id) {
    return id <= 0x7F || (id >= 0x101 && id <= 0x180) || (id >= 0x581 && id <= 0x5FF) ||
           (id >= 0x601 && id <= 0x67F) || (id >= 0x6E0 && id <= 0x6FF) || id >= 0x701;
}

}  // namespace wire
}  // namespace sim
