#ifndef KORBEX_MOTION_H
#define KORBEX_MOTION_H

/*
 * Motion layer (64-bit build only): one call per drive-level job.
 *
 * Every function that takes a nodeId first makes sure the master and the
 * drive are set up for that node: the first call naming a node other than
 * the one configured last writes the master's SDO client sets 2-8, its
 * receive and transmit PDOs and the drive's transmit PDOs (actual position
 * and velocity on 0x180+id, actual torque on 0x280+id, every 10 ms), then
 * sends NMT reset node and, once the drive's boot-up is in (at most 2 s),
 * start remote node; a drive that came back without its transmit PDOs gets
 * them again. Later calls for the same node skip this; the first transfer
 * that fails ends it, and the next call tries again. nodeId -1 forgets the
 * configured node; a node id outside 1..127 fails at once, without bus
 * traffic, with the function's failure value.
 *
 * timeoutMs applies to each SDO transfer. Remote accesses leave the
 * library's last error code as their last transfer set it (see
 * tav_getLastError). One host thread is expected to drive this layer.
 */

#include <stdbool.h>
#include <stdint.h>

#include "korbex/export.h"

/* --- life cycle and presence -------------------------------------------- */

/* Forgets the configured node, then starts the library as initDLL does
   (bitRate in kbit/s). Returns true when the board was opened. */
KORBEX_API bool tav_initDLL(int32_t bitRate);
/* Closes the board as freeDLL does; the configured node is kept. */
KORBEX_API void tav_freeDLL(void);
/* The library's last error code: 0 none, 2 board not opened, 3 SDO client
   channel not set up, 4 SDO read failed, 5 SDO write failed. */
KORBEX_API int32_t tav_getLastError(void);
/* Sends a node-guarding request and returns true when the node's state is
   heard within timeoutMs. */
KORBEX_API bool tav_getHeartBeat(int32_t nodeId, int32_t timeoutMs);
/* True when the statusword says Switched on or Operation enabled; false in
   any other state (Fault included) and when it cannot be read. */
KORBEX_API bool tav_getEnabled(int32_t nodeId, int32_t timeoutMs);
/* Writes controlword 6 (shutdown) and, when enable is true, 7 (switch on).
   Returns false when a write failed. */
KORBEX_API bool tav_setEnabled(int32_t nodeId, bool enable, int32_t timeoutMs);

/* --- identity, limits, actual values -------------------------------------
   Getters return 0 (texts: an empty text) when the read failed; setters
   return 1 on success, 0 on failure. Texts live in the library's one text
   buffer until the next text read. */

KORBEX_API uint32_t tav_getDeviceType(int32_t nodeId, int32_t timeoutMs);          /* 0x1000 */
KORBEX_API uint32_t tav_getSyncCycle(int32_t nodeId, int32_t timeoutMs);           /* 0x1006, us */
KORBEX_API int32_t tav_setSyncCycle(int32_t nodeId, uint32_t value, int32_t timeoutMs);  /* 0x1006, us */
KORBEX_API uint32_t tav_getVendorID(int32_t nodeId, int32_t timeoutMs);            /* 0x1018 sub 1 */
KORBEX_API const char* tav_getDeviceName(int32_t nodeId, int32_t timeoutMs);       /* 0x1008 */
KORBEX_API uint32_t tav_getProductID(int32_t nodeId, int32_t timeoutMs);           /* 0x1018 sub 2 */
KORBEX_API const char* tav_getHardwareVersion(int32_t nodeId, int32_t timeoutMs);  /* 0x1009 */
KORBEX_API const char* tav_getSoftwareVersion(int32_t nodeId, int32_t timeoutMs);  /* 0x100A */
KORBEX_API uint32_t tav_getSerialNumber(int32_t nodeId, int32_t timeoutMs);        /* 0x1018 sub 4 */
KORBEX_API int32_t tav_getHomeOffset(int32_t nodeId, int32_t timeoutMs);           /* 0x607C */
KORBEX_API uint8_t tav_setHomeOffset(int32_t nodeId, int32_t value, int32_t timeoutMs);   /* 0x607C */
KORBEX_API int32_t tav_getMaxPosition(int32_t nodeId, int32_t timeoutMs);          /* 0x607D sub 2 */
KORBEX_API int32_t tav_setMaxPosition(int32_t nodeId, int32_t value, int32_t timeoutMs);  /* 0x607D sub 2 */
KORBEX_API uint32_t tav_getMaxVelocity(int32_t nodeId, int32_t timeoutMs);         /* 0x607F */
KORBEX_API int32_t tav_setMaxVelocity(int32_t nodeId, uint32_t value, int32_t timeoutMs); /* 0x607F */
KORBEX_API uint32_t tav_getAcceleration(int32_t nodeId, int32_t timeoutMs);        /* 0x6083 */
KORBEX_API uint32_t tav_getDeceleration(int32_t nodeId, int32_t timeoutMs);        /* 0x6084 */
/* Actual position (0x6064) as the drive's PDOs last brought it into the
   master; no bus traffic. */
KORBEX_API int32_t tav_getPosition(int32_t nodeId);
/* Actual velocity (0x606C) as the drive's PDOs last brought it into the
   master; no bus traffic. */
KORBEX_API int32_t tav_getVelocity(int32_t nodeId);
/* Actual torque (0x6077) as the drive's PDOs last brought it into the
   master; no bus traffic. */
KORBEX_API float tav_getCurrent(int32_t nodeId);

/* --- profile modes: the drive plans the motion itself --------------------
   Each reads the statusword first (a drive in Fault gives 0 and is left
   alone), stops a running cyclic motion and returns the result of its last
   controlword write (1 or 0), or 0 when the drive refused the mode or the
   target. alreadyEnabled skips controlwords 6, 7.
   Each resets and restarts the drive by NMT after setting the mode, then
   reads back the mode, the power state and the parameters and writes them
   once more when the reset restored the drive's defaults (0 when it still
   does not hold them). A drive already in Operation enabled in the same
   mode is neither shut down nor reset. */

/* Profile position (mode 1) to targetPos; relative: target relative to the
   current target, immediate: replace a running set-point at once. The new
   set-point waits (at most 1 s) for the drive's set-point acknowledge
   (statusword bit 12) to be clear, is acknowledged, and then bit 4 is
   released; an unacknowledged set-point gives 0. */
KORBEX_API int32_t tav_profilePositionControl(int32_t nodeId, int32_t targetPos, uint32_t profileVelocity,
                                              uint32_t profileAcceleration, uint32_t profileDeceleration,
                                              bool relative, bool immediate, bool alreadyEnabled);
/* Profile velocity (mode 3). */
KORBEX_API int32_t tav_profileVelocityControl(int32_t nodeId, int32_t targetVelocity, uint32_t profileAcceleration,
                                              uint32_t profileDeceleration, bool alreadyEnabled);
/* Profile torque (mode 4); targetTorque is limited to the 16-bit range,
   torqueSlope truncated to an integer. */
KORBEX_API int32_t tav_profileTorqueControl(int32_t nodeId, int32_t targetTorque, float torqueSlope,
                                            bool alreadyEnabled);
/* Stops any motion: ends a cyclic motion, quick stop, stops the master's
   SYNC and set-point PDOs, and leaves the drive switched on (controlword
   2, 2, 7). Does not change the configured node. */
KORBEX_API int32_t tav_stopControl(int32_t nodeId);

/* --- cyclic modes: the library plans, the drive follows -------------------
   Each configures the drive's receive PDO 1 and the master's transmit PDO 1
   for the set-point (unless skipSetup), reads where the drive stands, and
   starts the background set-point worker; it returns at once. The motion
   ends when its profile is complete (the final set-point stays), or when
   another motion command or tav_stopControl runs. periodMs is the set-point
   period; syncProducer true: the master produces SYNC every periodMs and the
   PDO goes on each SYNC, false: the PDO goes every periodMs by event timer.
   The two position commands start no motion when the drive's actual
   position cannot be read (the profile would start from 0).
   A command does nothing for a node id outside 1..127, a period outside
   1..255 ms, a drive in Fault (it also stops that drive's motion), a drive
   that does not take the mode, or a motion that cannot be planned (the
   set-point then stays where it is). A command for a drive whose motion
   still runs in the same mode carries on from the last set-point and
   velocity, without set-up. The motion stops, holding its set-point, on an
   emergency from the drive, on a frame the adapter cannot send, and (the
   synchronous modes) when no SYNC is seen for 10 periods; see
   korbex_motionState in korbex/ext_motion.h. */

/* Interpolated position (mode 7) along a trapezoidal profile; the PDO is
   always event-driven; reserved is ignored. */
KORBEX_API void tav_interpolatePositionControl(int32_t nodeId, int32_t targetPos, int32_t maxVel, int32_t profileAcc,
                                               int32_t profileDec, int32_t periodMs, int32_t reserved, bool skipSetup);
/* Cyclic synchronous position (mode 8) along a trapezoidal profile. */
KORBEX_API void tav_syncPositionControl(int32_t nodeId, int32_t targetPos, int32_t maxVel, int32_t profileAcc,
                                        int32_t profileDec, int32_t periodMs, bool syncProducer, bool skipSetup);
/* Cyclic synchronous velocity (mode 9): ramps from the current velocity to
   targetVelocity (either sign) and holds it until stopped, whatever the
   position. */
KORBEX_API void tav_syncVelocityControl(int32_t nodeId, int32_t targetVelocity, int32_t profileAcc,
                                        int32_t profileDec, int32_t periodMs, bool syncProducer, bool skipSetup);
/* Cyclic synchronous torque (mode 10): a linear ramp at |torqueSlope| units
   per second from the master's copy of the actual torque to targetTorque,
   limited to the 16-bit range. */
KORBEX_API void tav_syncTorqueControl(int32_t nodeId, int32_t targetTorque, float torqueSlope, int32_t periodMs,
                                      bool syncProducer, bool skipSetup);

#endif
