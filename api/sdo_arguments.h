#pragma once
// Arguments of the blocking SDO entry points, checked before anything is
// sent: a request to a node id no slave can have, or one whose caller gives
// up before it starts, never goes on the bus.
#include <cstdint>

// True for a node id 1 to 127 and a time-out of 0 or more. Otherwise the
// calling thread's SDO outcome becomes KORBEX_SDO_BAD_ARGUMENT, LastError
// becomes failedError (4 for a read, 5 for a write) and the result is false.
bool sdoArgumentsValid(uint8_t nodeId, int32_t timeoutMs, int32_t failedError);
