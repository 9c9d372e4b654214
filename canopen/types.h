#pragma once
#include <cstdint>

// CiA 301 data-type codes used by the dictionary and SDO accesses.
enum TypeCode : uint8_t {
    TC_INTEGER8 = 0x02,
    TC_INTEGER16 = 0x03,
    TC_INTEGER32 = 0x04,
    TC_UNSIGNED8 = 0x05,
    TC_UNSIGNED16 = 0x06,
    TC_UNSIGNED32 = 0x07,
    TC_VISIBLE_STRING = 0x09,
    TC_UNSIGNED8_ZERO_ONLY = 0x9F,  // UNSIGNED8 that accepts only writes of 0
};

// NMT state codes.
enum NodeState : uint32_t {
    NS_INITIALISATION = 0x00,
    NS_DISCONNECTED = 0x01,
    NS_STOPPED = 0x04,
    NS_OPERATIONAL = 0x05,
    NS_PRE_OPERATIONAL = 0x7F,
    NS_UNKNOWN = 0x0F,
};

// CiA 301 SDO abort codes used by the node core.
enum AbortCode : uint32_t {
    SDO_OK = 0,
    SDO_TOGGLE_NOT_ALTERNATED = 0x05030000,
    SDO_TIMED_OUT = 0x05040000,
    SDO_UNKNOWN_COMMAND = 0x05040001,
    SDO_INVALID_BLOCK_SIZE = 0x05040002,
    SDO_INVALID_SEQUENCE = 0x05040003,
    SDO_OUT_OF_MEMORY = 0x05040005,
    SDO_WRITE_ONLY = 0x06010001,
    SDO_READ_ONLY = 0x06010002,
    SDO_NO_OBJECT = 0x06020000,
    SDO_LENGTH_MISMATCH = 0x06070010,
    SDO_NO_SUBINDEX = 0x06090011,
    SDO_VALUE_RANGE = 0x06090030,
    SDO_GENERAL_ERROR = 0x08000000,
    SDO_PDO_LENGTH_EXCEEDED = 0x06040042,     // mapped objects would exceed the PDO length
    SDO_PARAMETER_INCOMPATIBLE = 0x06040043,  // general parameter incompatibility
    SDO_CANNOT_STORE = 0x08000020,            // data cannot be transferred or stored
    SDO_DEVICE_STATE = 0x08000022,            // ... because of the present device state
};

using AlarmHandle = int16_t;
constexpr AlarmHandle NO_ALARM = -1;
