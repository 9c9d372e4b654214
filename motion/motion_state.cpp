/*
 * Holds the last motion state and rate-limit bits of each drive in atomic arrays, so threads share
 * them without a lock. Setters ignore a node id outside 1..127. limitRates asks the drive for its
 * maxima and records the outcome itself.
 */
#include "motion/motion_state.h"

#include <QDebug>
#include <atomic>
#include <chrono>

#include "frame/log.h"
#include "korbex/sdo.h"

std::atomic<int32_t> SelectedNode{-1};

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

std::atomic<int32_t> states[128];
std::atomic<int32_t> limited[128];

}  // namespace

bool validNodeId(int32_t nodeId) { return nodeId >= 1 && nodeId <= 127; }

void setMotionState(int32_t nodeId, KorbexMotionState state) {
    if (validNodeId(nodeId)) states[nodeId].store(state);
}

int32_t motionStateOf(int32_t nodeId) { return validNodeId(nodeId) ? states[nodeId].load() : -1; }

void setMotionLimited(int32_t nodeId, int32_t bits) {
    if (validNodeId(nodeId)) limited[nodeId].store(bits);
}

// The -1 has every bit set, so rule it out before testing single bits.
int32_t motionLimitedOf(int32_t nodeId) { return validNodeId(nodeId) ? limited[nodeId].load() : -1; }

MotionRates limitRates(uint8_t node, MotionRates r) {
    int32_t bits = 0;
    auto limit = [&](double& value, uint16_t index, int32_t bit) {
        if (value < 0) return;
        uint32_t max = 0;
        // A maximum of 0 counts as no limit, since clamping to it would stop the motion.
        if (readSDO(node, index, 0, 0x07, &max, sizeof max, kMotionSdoTimeoutMs) != 1 || max == 0) return;
        // With a maximum of 3000, 5000 becomes 3000 and is flagged; exactly 3000 passes unflagged.
        if (value > static_cast<double>(max)) {
            value = static_cast<double>(max);
            bits |= bit;
        }
    };
    limit(r.velocity, 0x607F, kLimitedVelocity);
    limit(r.acceleration, 0x60C5, kLimitedAcceleration);
    limit(r.deceleration, 0x60C6, kLimitedDeceleration);
    // Stored even when 0, which clears the previous command's bits.
    setMotionLimited(node, bits);
    if (bits)
        qCDebug(lcMotion).noquote() << "drive" << node << "rates limited to its own: velocity" << r.velocity
                                    << "acceleration" << r.acceleration << "deceleration" << r.deceleration;
    return r;
}
