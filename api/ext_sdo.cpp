// SDO extension: per-thread results, CiA 301 abort texts, a read that
// reports its byte count.
#include "korbex/ext_sdo.h"
#include "api/blocking_sdo.h"
#include "api/sdo_arguments.h"
#include "canopen/sdo_abort.h"
#include "frame/last_error.h"

// Reads an object together with its byte count, and lets the same thread ask afterwards how its
// last blocking transfer ended.
int32_t korbex_sdoLastResult(void) { return lastSdoOutcome().result; }

uint32_t korbex_sdoLastAbortCode(void) {
    const SdoOutcome o = lastSdoOutcome();
    return o.result == KORBEX_SDO_ABORTED ? o.abortCode : 0;
}

const char* korbex_sdoAbortText(uint32_t abortCode) {
    const char* text = sdoAbortText(abortCode);
    return text ? text : "Unknown abort code";
}

int32_t korbex_readSDO(uint8_t nodeId, uint16_t index, uint8_t subIndex, void* data, uint32_t size,
                       uint32_t* bytesRead, int32_t timeoutMs) {
    if (bytesRead) *bytesRead = 0;
    if (!sdoArgumentsValid(nodeId, timeoutMs, LAST_ERROR_SDO_READ_FAILED)) return 0;
    // This case returns before runClientTransfer, so the outcome and LastError must be recorded
    // here. A null buffer with size 0 goes on.
    if (!data && size) {
        recordSdoOutcome(KORBEX_SDO_BAD_ARGUMENT);
        setLastError(LAST_ERROR_SDO_READ_FAILED);
        return 0;
    }
    // Capacity in, byte count out; a separate variable keeps *bytesRead at 0 when the read fails.
    uint32_t received = size;
    if (!blockingRead(nodeId, index, subIndex, 0, data, &received, timeoutMs)) return 0;
    if (bytesRead) *bytesRead = received;
    return 1;
}
