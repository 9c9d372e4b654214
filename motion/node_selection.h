#pragma once
// Which drive the master and the motion layer are currently set up for, and
// the small drive steps every command shares.
#include <atomic>
#include <cstdint>

// Every SDO transfer the motion layer makes on its own behalf.
constexpr int32_t kMotionSdoTimeoutMs = 300;
// How long a drive gets to boot after Reset Node.
constexpr int32_t kBootUpTimeoutMs = 2000;

// Node id whose configuration is set up in the master and the drive; -1 none.
// Atomic only so that a second host thread cannot make it a data race; the
// layer still expects one host thread.
extern std::atomic<int32_t> SelectedNode;

// Sets the master and the drive up for node n: master SDO client sets 2-8,
// master receive PDOs 1/2 from the drive's transmit PDOs 1/2 (actual
// position + velocity, actual torque), all master transmit PDOs off, then
// NMT reset and start of the drive. Each SDO transfer waits at most
// timeoutMs; the first one that fails ends the selection (an absent drive
// costs one transfer, not thirty). Returns whether every transfer succeeded.
bool selectNode(int32_t n, int32_t timeoutMs);

// First step of every tav_ command naming a drive: selects nodeId when it
// differs from the node selected last (or the last selection of it failed).
// -1 forgets the selection and returns false; so does a node id outside
// 1..127, at once and without bus traffic.
bool ensureSelected(int32_t nodeId, int32_t timeoutMs = kMotionSdoTimeoutMs);

// Master transmit PDOs 1-4 left not valid and empty, so no set-point goes
// out until a cyclic command sets PDO 1 up again.
void disableMasterTpdos(int32_t n);

// NMT reset node, then, once the drive's boot-up message is in (at most
// kBootUpTimeoutMs), start remote node. Returns whether the boot-up came.
bool resetAndStartDrive(int32_t n);

// The drive's statusword, or false when it cannot be read.
bool readStatusword(uint8_t node, uint16_t& statusword, int32_t timeoutMs = kMotionSdoTimeoutMs);
// CiA 402 power states from the statusword.
bool statusFault(uint16_t statusword);            // Fault or fault reaction active
bool statusOperationEnabled(uint16_t statusword);  // Operation enabled
bool statusSwitchedOn(uint16_t statusword);        // Switched on (not yet enabled)
// A drive in Quick stop active takes no Shutdown: Disable voltage first
// (to Switch on disabled). Returns whether the statusword could be read.
bool leaveQuickStop(uint8_t node);
