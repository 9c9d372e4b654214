#pragma once
// One CAN frame as the driver, the port layer, the node core and the host
// callbacks exchange it; defined in the public header because the host sees
// the same record (byte offsets 0, 2, 3, 4).
#include <cstddef>
#include <cstdint>
#include "korbex/lifecycle.h"

static_assert(sizeof(CanFrame) == 12, "CanFrame layout is fixed at the host boundary");
static_assert(offsetof(CanFrame, cobId) == 0 && offsetof(CanFrame, rtr) == 2 && offsetof(CanFrame, len) == 3 &&
                  offsetof(CanFrame, data) == 4,
              "CanFrame offsets are fixed at the host boundary");
