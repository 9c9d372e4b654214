#include "motion/motion_state.h"

#include <atomic>

namespace {

std::atomic<int32_t> states[128];

}  // namespace

bool validNodeId(int32_t nodeId) { return nodeId >= 1 && nodeId <= 127; }

void setMotionState(int32_t nodeId, KorbexMotionState state) {
    if (validNodeId(nodeId)) states[nodeId].store(state);
}

int32_t motionStateOf(int32_t nodeId) { return validNodeId(nodeId) ? states[nodeId].load() : -1; }
