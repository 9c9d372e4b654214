// Argument checks shared by readSDO, writeSDO, the named accessors and the
// SDO extension.
#include "api/sdo_arguments.h"
#include "api/client_transfer.h"
#include "frame/last_error.h"
#include "korbex/ext_sdo.h"

bool sdoArgumentsValid(uint8_t nodeId, int32_t timeoutMs, LastErrorCode failedError) {
    // Node 0 is the master itself; above 127 the identifiers are other
    // nodes' (answers of node 200 would be taken on 0x648, node 72's requests).
    if (nodeId >= 1 && nodeId <= 127 && timeoutMs >= 0) return true;
    recordSdoOutcome(KORBEX_SDO_BAD_ARGUMENT);
    setLastError(failedError);
    return false;
}
