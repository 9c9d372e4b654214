#ifndef KORBEX_EXT_EVENTS_H
#define KORBEX_EXT_EVENTS_H

#include "korbex/export.h"

/*
 * Event callbacks. Each runs on a library thread (the receive thread for
 * frames, the alarm thread for time-outs), outside the library's internal
 * lock, after the event has been processed. A callback may call any export
 * that does not wait for the bus (no blocking SDO transfer, see ext_sdo.h).
 * Passing NULL removes the callback. user is handed back unchanged.
 */

/* An emergency message from nodeId: error code, error register and the five
   manufacturer-specific bytes (valid only during the call). Runs on the
   receive thread. */
typedef void (*KorbexEmergencyCallback)(uint8_t nodeId, uint16_t errorCode, uint8_t errorRegister,
                                        const uint8_t* manufacturer, void* user);
KORBEX_API void korbex_setEmergencyCallback(KorbexEmergencyCallback callback, void* user);

/* The NMT state the master knows of nodeId changed (states as
   getSlaveNodeState reports them: 0x00 boot-up, 0x04 Stopped, 0x05
   Operational, 0x7F Pre-operational). A boot-up is reported as a change to
   0x00 even when the node was already known in boot-up. Runs on the receive
   thread. */
typedef void (*KorbexSlaveStateCallback)(uint8_t nodeId, uint8_t oldState, uint8_t newState, void* user);
KORBEX_API void korbex_setSlaveStateCallback(KorbexSlaveStateCallback callback, void* user);

/* The heartbeat (or node-guarding answer) of nodeId was not heard in time.
   Runs on the alarm thread. */
typedef void (*KorbexHeartbeatLostCallback)(uint8_t nodeId, void* user);
KORBEX_API void korbex_setHeartbeatLostCallback(KorbexHeartbeatLostCallback callback, void* user);

#endif
