#pragma once
// CiA 301 function codes: the top four bits of an 11-bit COB-ID, which tell
// the communication objects of the predefined connection set apart.
#include <cstdint>

enum FunctionCode : uint32_t {
    FC_NMT = 0,
    FC_SYNC_EMCY = 1,  // SYNC on 0x080, emergencies on 0x081 to 0x0FF
    FC_TIME = 2,
    FC_TPDO1 = 3,
    FC_RPDO1 = 4,
    FC_TPDO2 = 5,
    FC_RPDO2 = 6,
    FC_TPDO3 = 7,
    FC_RPDO3 = 8,
    FC_TPDO4 = 9,
    FC_RPDO4 = 10,
    FC_SDO_TX = 11,  // server to client
    FC_SDO_RX = 12,  // client to server
    FC_NMT_ERROR_CONTROL = 14,
};

// Function code of a COB-ID; above 15 for an identifier of more than 11 bits.
constexpr uint32_t functionCodeOf(uint32_t cobId) { return cobId >> 7; }
