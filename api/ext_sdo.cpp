// SDO extension: per-thread results, CiA 301 abort texts, a read that
// reports its byte count.
#include "korbex/ext_sdo.h"
#include "api/blocking_sdo.h"
#include "api/sdo_arguments.h"
#include "frame/last_error.h"

namespace {

struct AbortText {
    uint32_t code;
    const char* text;
};

// The abort codes of CiA 301 and their texts.
constexpr AbortText kAbortTexts[] = {
    {0x05030000, "Toggle bit not alternated"},
    {0x05040000, "SDO protocol timed out"},
    {0x05040001, "Client/server command specifier not valid or unknown"},
    {0x05040002, "Invalid block size"},
    {0x05040003, "Invalid sequence number"},
    {0x05040004, "CRC error"},
    {0x05040005, "Out of memory"},
    {0x06010000, "Unsupported access to an object"},
    {0x06010001, "Attempt to read a write only object"},
    {0x06010002, "Attempt to write a read only object"},
    {0x06020000, "Object does not exist in the object dictionary"},
    {0x06040041, "Object cannot be mapped to the PDO"},
    {0x06040042, "The number and length of the objects to be mapped would exceed PDO length"},
    {0x06040043, "General parameter incompatibility reason"},
    {0x06040047, "General internal incompatibility in the device"},
    {0x06060000, "Access failed due to a hardware error"},
    {0x06070010, "Data type does not match, length of service parameter does not match"},
    {0x06070012, "Data type does not match, length of service parameter too high"},
    {0x06070013, "Data type does not match, length of service parameter too low"},
    {0x06090011, "Sub-index does not exist"},
    {0x06090030, "Invalid value for parameter"},
    {0x06090031, "Value of parameter written too high"},
    {0x06090032, "Value of parameter written too low"},
    {0x06090036, "Maximum value is less than minimum value"},
    {0x060A0023, "Resource not available: SDO connection"},
    {0x08000000, "General error"},
    {0x08000020, "Data cannot be transferred or stored to the application"},
    {0x08000021, "Data cannot be transferred or stored to the application because of local control"},
    {0x08000022, "Data cannot be transferred or stored to the application because of the present device state"},
    {0x08000023, "Object dictionary dynamic generation fails or no object dictionary is present"},
    {0x08000024, "No data available"},
};

constexpr int32_t READ_FAILED = 4;

}  // namespace

int32_t korbex_sdoLastResult(void) { return lastSdoOutcome().result; }

uint32_t korbex_sdoLastAbortCode(void) {
    const SdoOutcome o = lastSdoOutcome();
    return o.result == KORBEX_SDO_ABORTED ? o.abortCode : 0;
}

const char* korbex_sdoAbortText(uint32_t abortCode) {
    for (const AbortText& a : kAbortTexts)
        if (a.code == abortCode) return a.text;
    return "Unknown abort code";
}

int32_t korbex_readSDO(uint8_t nodeId, uint16_t index, uint8_t subIndex, void* data, uint32_t size,
                       uint32_t* bytesRead, int32_t timeoutMs) {
    if (bytesRead) *bytesRead = 0;
    if (!sdoArgumentsValid(nodeId, timeoutMs, READ_FAILED)) return 0;
    if (!data && size) {
        recordSdoOutcome(KORBEX_SDO_BAD_ARGUMENT);
        setLastError(READ_FAILED);
        return 0;
    }
    uint32_t received = size;
    if (!blockingRead(nodeId, index, subIndex, 0, data, &received, timeoutMs)) return 0;
    if (bytesRead) *bytesRead = received;
    return 1;
}
