#pragma once
// Which drive the master and the motion layer are currently set up for.
#include <atomic>
#include <cstdint>

// Every SDO transfer the motion layer makes on its own behalf.
constexpr int32_t kMotionSdoTimeoutMs = 300;

// Node id whose configuration is set up in the master and the drive; -1 none.
// Atomic only so that a second host thread cannot make it a data race; the
// layer still expects one host thread.
extern std::atomic<int32_t> SelectedNode;

// Sets the master and the drive up for node n: master SDO client sets 2-8,
// master receive PDOs 1/2 from the drive's transmit PDOs 1/2 (actual
// position + velocity, actual torque), all master transmit PDOs off, then
// NMT reset and start of the drive. No result is checked.
void selectNode(int32_t n);

// First step of every tav_ command naming a drive: selects nodeId when it
// differs from the node selected last. -1 forgets the selection.
void ensureSelected(int32_t nodeId);

// First steps of every motion command: selection, then the cyclic worker
// stopped so that no set-point of an earlier motion is written into this one.
// Returns the drive's 8-bit node id.
uint8_t beginMotionCommand(int32_t nodeId);

// Master transmit PDOs 1-4 left not valid and empty, so no set-point goes
// out until a cyclic command sets PDO 1 up again.
void disableMasterTpdos(int32_t n);

// NMT reset node, then start remote node, back to back (no wait for the
// boot-up).
void resetAndStartDrive(int32_t n);
