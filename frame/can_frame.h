#pragma once
#include <cstdint>

// One CAN frame as the driver, the port layer, the node core and the host
// callbacks exchange it. Byte offsets 0, 2, 3, 4 are fixed at the host
// boundary.
struct CanFrame {
    uint16_t cobId;   // 11-bit identifier
    uint8_t rtr;      // 0 data frame, 1 remote request
    uint8_t len;      // 0..8
    uint8_t data[8];  // first len bytes meaningful
};
static_assert(sizeof(CanFrame) == 12, "CanFrame layout is fixed at the host boundary");
