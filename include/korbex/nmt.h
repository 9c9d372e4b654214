#ifndef KORBEX_NMT_H
#define KORBEX_NMT_H

#include "korbex/export.h"
#ifndef __cplusplus
#include <stdbool.h>
#endif

/*
 * NMT control of the slaves and their states as the master sees them.
 *
 * The master keeps one state per node id 0 to 127, fed by the heartbeat,
 * boot-up and node-guard frames the slaves send: 0x00 boot-up received,
 * 0x01 disconnected (heartbeat time-out), 0x04 stopped, 0x05 operational,
 * 0x7F pre-operational, 0x0F unknown (never heard of, or a request pending).
 */

/* Sends the NMT command `command` (1 start, 2 stop, 128 enter
   pre-operational, 129 reset node, 130 reset communication) to `nodeId`
   (0 = all nodes). Neither value is checked. The slave state table is not
   changed. Returns true when the adapter took the frame. */
KORBEX_API bool setSlaveNodeState(uint8_t nodeId, uint8_t command);

/* Marks the state of `nodeId` unknown (0x0F; all nodes for nodeId 0) and
   sends a node-guard request (remote frame on 0x700 + nodeId). The answer
   arrives later: poll getSlaveNodeState() until it is no longer 0x0F.
   A nodeId above 127 changes no state; the request is still sent.
   Returns true when the adapter took the frame. */
KORBEX_API bool requestSlaveNodeState(uint8_t nodeId);

/* Returns the last state reported by `nodeId` (codes above); 0x0F for a
   node never heard of and for every nodeId above 127. */
KORBEX_API uint32_t getSlaveNodeState(uint8_t nodeId);

#endif
