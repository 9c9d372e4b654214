#ifndef KORBEX_EXT_EVENTS_H
#define KORBEX_EXT_EVENTS_H

#include "korbex/export.h"

/*
 * Event callbacks. Each runs on a library thread (the receive thread for
 * frames, the alarm thread for time-outs), outside the library's internal
 * lock, after the event has been processed: the library queues the event
 * while it holds its lock and calls the callback once it has let go of it.
 * Events of one thread arrive in the order they happened; events of
 * different threads (a heartbeat loss and a frame) have no order among them.
 * A callback may call any export that does not wait for the bus (no blocking
 * SDO transfer, see ext_sdo.h); initDLL and freeDLL called from a callback
 * take effect once that is safe (see the README, "Calling back into the
 * library"). A callback holds up its thread: keep it short.
 * Passing NULL removes the callback; an event not yet delivered then goes
 * nowhere. user is handed back unchanged.
 */

/* An emergency message from nodeId: error code, error register and the five
   manufacturer-specific bytes (valid only during the call). Runs on the
   receive thread. */
typedef void (*KorbexEmergencyCallback)(uint8_t nodeId, uint16_t errorCode, uint8_t errorRegister,
                                        const uint8_t* manufacturer, void* user);
/* Sets the function called for every emergency message received, replacing
   the one set before (NULL: none); user is handed back to each call. */
KORBEX_API void korbex_setEmergencyCallback(KorbexEmergencyCallback callback, void* user);

/* The NMT state the master knows of nodeId changed (states as
   getSlaveNodeState reports them: 0x00 boot-up, 0x04 Stopped, 0x05
   Operational, 0x7F Pre-operational), from its heartbeat, boot-up or
   node-guarding answer. A boot-up is reported as a change to 0x00 even when
   the node was already known in boot-up. oldState is the entry before the
   report, which may also be 0x01 Disconnected (after a heartbeat loss, which
   the heartbeat-lost callback reports) or 0x0F Unknown (never heard, or
   after requestSlaveNodeState). Runs on the receive thread. */
typedef void (*KorbexSlaveStateCallback)(uint8_t nodeId, uint8_t oldState, uint8_t newState, void* user);
/* Sets the function called for every change of a slave's NMT state,
   replacing the one set before (NULL: none); user is handed back to each call. */
KORBEX_API void korbex_setSlaveStateCallback(KorbexSlaveStateCallback callback, void* user);

/* The heartbeat (or node-guarding answer) of nodeId was not heard in time:
   a heartbeat consumer entry of the master (0x1016) for nodeId ran out, and
   the master now knows the node as 0x01 Disconnected. The master itself
   then reacts as its error behaviour 0x1029 sub-index 1 asks: 0 (as
   shipped) from Operational to Pre-operational, which stops its PDOs until
   the host sets it Operational again (setLocalNodeState); 1 no change; 2
   Stopped. Runs on the alarm thread. */
typedef void (*KorbexHeartbeatLostCallback)(uint8_t nodeId, void* user);
/* Sets the function called when a supervised heartbeat is lost, replacing
   the one set before (NULL: none); user is handed back to each call. */
KORBEX_API void korbex_setHeartbeatLostCallback(KorbexHeartbeatLostCallback callback, void* user);

/* An error-control frame of nodeId (heartbeat or node-guarding answer,
   0x700 + nodeId) whose byte is no NMT state: with the toggle bit masked not
   0x00, 0x04, 0x05 or 0x7F (0x01 and 0x0F, the master's own "Disconnected"
   and "Unknown", among them). A protocol error of nodeId, not a state: the
   master's view of the node does not change, no slave-state callback runs,
   and the frame does not count as a heartbeat. byte as received. Runs on
   the receive thread. */
typedef void (*KorbexInvalidStateCallback)(uint8_t nodeId, uint8_t byte, void* user);
/* Sets the function called for an error-control frame whose byte is no NMT
   state, replacing the one set before (NULL: none); user is handed back to
   each call. */
KORBEX_API void korbex_setInvalidStateCallback(KorbexInvalidStateCallback callback, void* user);

#endif
