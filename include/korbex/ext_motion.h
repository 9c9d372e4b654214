#ifndef KORBEX_EXT_MOTION_H
#define KORBEX_EXT_MOTION_H

/* Motion extension (64-bit build only), beside the tav_ commands.

   How the motion layer treats the drives (all tav_ motion commands):
   - A drive is set up once, by the first command that moves or enables it:
     its transmit PDOs 1 (actual position, velocity) and 2 (actual torque,
     statusword) every 10 ms, NMT start. It is never reset; whatever the
     host wrote to it (limits, windows, quick stop deceleration) stays.
   - Each drive has its own set-point feed, sent as that drive's receive
     PDO 1: several drives move at once on the same SYNC. Set-point k is the
     profile at k periods, counted in the SYNCs the master processes.
   - A change of mode never leaves Operation enabled; a moving drive is
     first braked on its feed's deceleration, or halted on its profile
     deceleration, or given a quick stop.
   - Commands, getters and stops of one drive touch no other drive.
   - Lost master: the master guards each drive it set up (guard time
     100 ms, life time factor 3, unless the host set 0x100C) and the drive's
     reaction to a lost master 0x6007 is set to quick stop where it was 0.
     When the master is gone (the host ended, the adapter lost, freeDLL) the
     drive reacts after about 300 ms, then brakes on its own ramp.
     tav_freeDLL brings moving drives to rest before it closes. */

#include "korbex/export.h"

/* What the motion layer last did with a drive. */
typedef enum KorbexMotionState {
    KORBEX_MOTION_IDLE = 0,                /* no command since start (or since the node was forgotten) */
    KORBEX_MOTION_RUNNING = 1,             /* a feed runs, or a profile move is under way */
    KORBEX_MOTION_DONE = 2,                /* the drive reports the last command's target reached, at rest */
    KORBEX_MOTION_STOPPED_BY_HOST = 3,     /* tav_stopControl or a new command ended it */
    KORBEX_MOTION_STOPPED_DRIVE_FAULT = 4, /* the drive reported a fault (statusword or emergency) */
    KORBEX_MOTION_STOPPED_NO_SYNC = 5,     /* a cyclic command saw no SYNC on the bus within 10 periods */
    KORBEX_MOTION_STOPPED_SEND_FAILED = 6, /* set-points could not be delivered (adapter lost, send refused) */
    KORBEX_MOTION_REFUSED = 7,             /* the last command was refused: bad or unplannable arguments, a
                                              drive that cannot take it now (moving, in Fault, another SYNC
                                              period); nothing was started */
    KORBEX_MOTION_STOPPED_NOT_FOLLOWING = 8 /* the drive did not take the interpolation data it was sent */
} KorbexMotionState;

/* The motion state of nodeId (KorbexMotionState); -1 for a node id outside
   1..127. No bus traffic. A feed that ends on a drive fault, a lost SYNC or
   a failed send commands a quick stop (a faulted drive runs its own fault
   reaction); DONE needs the drive's own report (statusword target reached,
   or its actual position at the target) at rest. */
KORBEX_API int32_t korbex_motionState(int32_t nodeId);

/* Which rates of nodeId's last motion command were limited to the drive's
   own limits: bit 0 the velocity (max profile velocity 0x607F), bit 1 the
   acceleration (max acceleration 0x60C5), bit 2 the deceleration (max
   deceleration 0x60C6); 0 when none was, -1 for a node id outside 1..127.
   No bus traffic. */
KORBEX_API int32_t korbex_motionLimited(int32_t nodeId);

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
