#pragma once
// What the motion layer last did with each drive (KorbexMotionState) and
// which rates of its last command were limited, kept per node id 1..127
// and read from any thread.
#include <atomic>
#include <cstdint>

#include "korbex/ext_motion.h"

// Every SDO transfer the motion layer makes on its own behalf.
constexpr int32_t kMotionSdoTimeoutMs = 300;

// Node id the master's receive PDOs 1/2 (its copies of 0x6064, 0x606C and
// 0x6077) were last pointed at; -1 none. The node selection sets it, the
// set-point feeds read it.
extern std::atomic<int32_t> SelectedNode;

// The steady clock in milliseconds, for the layer's own time stamps.
int64_t steadyMs();

void setMotionState(int32_t nodeId, KorbexMotionState state);
// -1 for a node id outside 1..127.
int32_t motionStateOf(int32_t nodeId);
bool validNodeId(int32_t nodeId);

// Bits of korbex_motionLimited.
constexpr int32_t kLimitedVelocity = 1;
constexpr int32_t kLimitedAcceleration = 2;
constexpr int32_t kLimitedDeceleration = 4;
void setMotionLimited(int32_t nodeId, int32_t bits);
int32_t motionLimitedOf(int32_t nodeId);

// The rates of a command, limited to the drive's max profile velocity
// (0x607F), max acceleration (0x60C5) and max deceleration (0x60C6) as far
// as the drive has them (a limit it cannot read limits nothing). The
// limited rates are recorded for korbex_motionLimited and logged.
struct MotionRates {
    double velocity;  // magnitude; < 0: the command has no velocity limit to apply
    double acceleration;
    double deceleration;
};
MotionRates limitRates(uint8_t node, MotionRates asked);
