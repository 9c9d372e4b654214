#pragma once
#include <cstdint>
#include "canopen/sdo_abort.h"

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

using AlarmHandle = int16_t;
constexpr AlarmHandle NO_ALARM = -1;
