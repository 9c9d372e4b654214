#ifndef KORBEX_EXT_MOTION_H
#define KORBEX_EXT_MOTION_H

/* Motion extension (64-bit build only), beside the tav_ commands. */

#include "korbex/export.h"

/* What the motion layer last did with a drive. */
typedef enum KorbexMotionState {
    KORBEX_MOTION_IDLE = 0,                /* no command since start (or since the node was forgotten) */
    KORBEX_MOTION_RUNNING = 1,             /* a feed runs, or a profile move is under way */
    KORBEX_MOTION_DONE = 2,                /* the last command completed its profile */
    KORBEX_MOTION_STOPPED_BY_HOST = 3,     /* tav_stopControl or a new command ended it */
    KORBEX_MOTION_STOPPED_DRIVE_FAULT = 4, /* the drive reported a fault (statusword or emergency) */
    KORBEX_MOTION_STOPPED_NO_SYNC = 5,     /* a cyclic command saw no SYNC on the bus within 10 periods */
    KORBEX_MOTION_STOPPED_SEND_FAILED = 6  /* set-points could not be delivered (adapter lost, send refused) */
} KorbexMotionState;

/* The motion state of nodeId (KorbexMotionState); -1 for a node id outside
   1..127. No bus traffic. */
KORBEX_API int32_t korbex_motionState(int32_t nodeId);

/* Clears a drive fault: controlword fault-reset edge (0x00 then 0x80), then
   waits for the statusword to leave Fault. The drive stays where it stands;
   the next command starts from its actual position. Returns 1 when the drive
   left Fault within timeoutMs, 0 otherwise. */
KORBEX_API int32_t korbex_faultReset(int32_t nodeId, int32_t timeoutMs);

/* Homes the drive in homing mode (6) with the given CiA 402 method (0x6098),
   home offset (0x607C), speeds (0x6099 sub 1 and 2) and acceleration
   (0x609A), and waits until the drive reports homing attained (statusword
   bits 10 and 12) or an error (bit 13), at most timeoutMs. Returns 1 when
   homing was attained, 0 otherwise. */
KORBEX_API int32_t korbex_home(int32_t nodeId, int8_t method, int32_t homeOffset, uint32_t speedSwitch,
                               uint32_t speedZero, uint32_t acceleration, int32_t timeoutMs);

#endif
