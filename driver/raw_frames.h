#pragma once
// The host's raw receive callback (korbex/ext_raw.h), fed by the driver with
// every record an adapter read brings.
#include <cstdint>
#include "controlcan/controlcan.h"

// Hands each of the count records to the raw receive callback, if one is set.
void reportRawFrames(const VciCanFrame* records, uint32_t count);
