// Exports readSDO and writeSDO.
#include "korbex/sdo.h"
#include "api/blocking_sdo.h"
#include "api/sdo_arguments.h"
#include "frame/last_error.h"

// Each export checks node id and time-out, then the buffer, and only then runs one blocking
// transfer, returned as 1 or 0.
int32_t readSDO(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, void* data, uint32_t size,
                int32_t timeoutMs) {
    if (!sdoArgumentsValid(nodeId, timeoutMs, LAST_ERROR_SDO_READ_FAILED)) return 0;
    // Null with size 0 passes and still starts the transfer.
    if (!data && size) {
        setLastError(LAST_ERROR_SDO_READ_FAILED);
        return 0;
    }
    // Receives the length read; being a local copy, it never reaches the caller.
    uint32_t capacity = size;
    return blockingRead(nodeId, index, subIndex, typeCode, data, &capacity, timeoutMs) ? 1 : 0;
}

int32_t writeSDO(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, const void* data,
                 uint32_t size, int32_t timeoutMs) {
    if (!sdoArgumentsValid(nodeId, timeoutMs, LAST_ERROR_SDO_WRITE_FAILED)) return 0;
    if (!data && size) {
        setLastError(LAST_ERROR_SDO_WRITE_FAILED);
        return 0;
    }
    // Size goes before typeCode here, unlike in the export's own parameters.
    return blockingWrite(nodeId, index, subIndex, size, typeCode, data, timeoutMs) ? 1 : 0;
}
