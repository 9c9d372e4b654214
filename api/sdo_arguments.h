#pragma once
// Arguments of the blocking SDO entry points, checked before anything is
// sent: a request to a node id no slave can have, or one whose caller gives
// up before it starts, never goes on the bus.
#include <cstdint>
#include "frame/last_error.h"

// True for a node id 1 to 127 and a time-out of 0 or more. Otherwise the
// calling thread's SDO outcome becomes KORBEX_SDO_BAD_ARGUMENT, LastError
// becomes failedError (for a read or a write) and the result is false.
bool sdoArgumentsValid(uint8_t nodeId, int32_t timeoutMs, LastErrorCode failedError);
