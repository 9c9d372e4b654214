#ifndef KORBEX_SDO_H
#define KORBEX_SDO_H

#include "korbex/export.h"

/*
 * SDO access to any object of a remote node, on the master's SDO client
 * channel 0x1280 (repointed at nodeId before each transfer: COB-IDs
 * 0x600 + nodeId and 0x580 + nodeId). Both calls block until the node has
 * answered, the SDO time-out of 3000 ms has passed or timeoutMs has elapsed,
 * whichever comes first. A timeoutMs of 0 polls once. A nodeId outside 1 to
 * 127 or a negative timeoutMs fails at once (4 for a read, 5 for a write)
 * before anything is sent.
 * Bytes travel as they are, little-endian; typeCode (CiA 301 data type) is
 * recorded only. The outcome is in getLastError(): 0 success, 3 the client
 * channel could not be set up, 4 the read failed, 5 the write failed.
 * Transfers called by several threads at once are run one after the other
 * inside the library, each with its own answer. getLastError() stays one
 * library-wide value: a thread reads its own outcome there only when no
 * other thread transferred in between (korbex/ext_sdo.h has a per-thread
 * result). Called from a library callback they fail at once.
 */

/* Reads object index/subIndex of nodeId into data (capacity size bytes).
   Returns 1 when the object was read, 0 otherwise (also when the object is
   larger than size, or data is NULL with a non-zero size). */
KORBEX_API int32_t readSDO(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, void* data,
                           uint32_t size, int32_t timeoutMs);

/* Writes size bytes from data to object index/subIndex of nodeId.
   Returns 1 when the node confirmed the write, 0 otherwise (also when data
   is NULL with a non-zero size). */
KORBEX_API int32_t writeSDO(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, const void* data,
                            uint32_t size, int32_t timeoutMs);

#endif
