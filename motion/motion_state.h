#pragma once
// What the motion layer last did with each drive (KorbexMotionState), kept
// per node id 1..127 and read from any thread.
#include <cstdint>

#include "korbex/ext_motion.h"

void setMotionState(int32_t nodeId, KorbexMotionState state);
// -1 for a node id outside 1..127.
int32_t motionStateOf(int32_t nodeId);
bool validNodeId(int32_t nodeId);
