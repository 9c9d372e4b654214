#pragma once
// Which drive the master's receive PDOs follow, the one-time set-up of each
// drive the motion layer commands, and the small drive steps every command
// shares.
#include <atomic>
#include <cstdint>

#include "motion/motion_state.h"  // kMotionSdoTimeoutMs, SelectedNode

// Sets drive n up for the motion layer, once: its transmit PDO 1 (actual
// position + velocity) and 2 (actual torque + statusword) every 10 ms, life
// guarding by the master (0x100C/0x100D, unless the host set them) with a
// quick stop as the drive's reaction to a lost master (0x6007, unless the
// host set one), NMT start. No reset, nothing else the drive holds is
// changed. Each SDO transfer waits at most timeoutMs; the first one that
// fails ends the set-up. Returns whether every transfer succeeded.
bool selectNode(int32_t n, int32_t timeoutMs);

// First step of every tav_ command that moves a drive: sets nodeId up when
// the layer has not yet (or the drive booted since), and points the
// master's receive PDOs at it. -1 forgets the selection and returns false;
// so does a node id outside 1..127, at once and without bus traffic.
bool ensureSelected(int32_t nodeId, int32_t timeoutMs = kMotionSdoTimeoutMs);

// Forgets every drive's set-up (after a reset of all nodes).
void forgetAllSetUps();

// The drive's statusword, or false when it cannot be read.
bool readStatusword(uint8_t node, uint16_t& statusword, int32_t timeoutMs = kMotionSdoTimeoutMs);
// CiA 402 power states from the statusword.
bool statusFault(uint16_t statusword);            // Fault or fault reaction active
bool statusOperationEnabled(uint16_t statusword);  // Operation enabled
bool statusSwitchedOn(uint16_t statusword);        // Switched on (not yet enabled)
bool statusQuickStopActive(uint16_t statusword);

// The drive's actual velocity: from its PDO when the layer set it up and
// one came, else read by SDO. False when neither is known.
bool actualVelocity(uint8_t node, int32_t& velocity);
// Whether the drive moves (unknown counts as moving).
bool driveMoving(uint8_t node);

// From the power state the statusword shows to Operation enabled by the
// transitions the drive needs (none when it is there already); the drive
// must stand. False when a controlword is refused or it does not arrive.
bool enableOperation(uint8_t node, uint16_t statusword);

// Ends the drive's feed for a motion of another kind: its receive PDO 1 is
// made not valid, which drops a set-point still waiting in it for the next
// SYNC (taken then, it would overwrite what the new motion writes).
void leaveCyclicMotion(uint8_t node);

// Brings a moving drive to rest: its own feed brakes on the feed's
// deceleration; a drive without one halts (controlword bit 8, on its
// profile deceleration) in the profile modes, else takes a quick stop
// (on 0x6085). Returns whether the drive stands within the time braking
// takes plus a margin; the statusword seen last is left in sw.
bool bringToRest(uint8_t node, uint16_t& sw);

// Brings every drive a motion command moved to rest and forgets every
// set-up; freeDLL runs it before the master goes.
void stopMovedDrives();
