// Rules for the values of the communication objects, asked before a write
// stores anything: what CiA 301 refuses is refused with its abort code and
// leaves the stored value as it was.
#include "canopen/node.h"

namespace {

constexpr uint16_t INDEX_STORE_PARAMETERS = 0x1010;
constexpr uint16_t INDEX_RESTORE_DEFAULTS = 0x1011;
constexpr uint16_t INDEX_CONSUMER_HEARTBEAT = 0x1016;
constexpr uint32_t SIGNATURE_SAVE = 0x65766173;  // "save", little-endian
constexpr uint32_t SIGNATURE_LOAD = 0x64616F6C;  // "load"

uint32_t numeric(const void* value, uint32_t size) {
    const auto* bytes = static_cast<const uint8_t*>(value);
    uint32_t v = 0;
    for (uint32_t i = 0; i < size && i < 4; ++i) v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return v;
}

}  // namespace

uint32_t checkCommunicationWrite(MasterNode* node, uint16_t index, uint8_t subIndex, const void* value,
                                 uint32_t size, bool* store) {
    if (!node || !value) return SDO_OK;
    const uint32_t v = numeric(value, size);
    switch (index) {
    case 0x1005:
    case 0x1006:
    case 0x1019:
        return subIndex == 0 ? checkSyncWrite(node, index, v) : SDO_OK;
    case INDEX_STORE_PARAMETERS:
    case INDEX_RESTORE_DEFAULTS:
        // The master keeps its dictionary in memory only: it saves nothing
        // and restores nothing, so its entries keep reading the capability
        // bits 0. The signature is still taken, as a peer's configuration
        // step expects; any other value is refused.
        if (subIndex == 0) return SDO_OK;
        if (v != (index == INDEX_STORE_PARAMETERS ? SIGNATURE_SAVE : SIGNATURE_LOAD)) return SDO_CANNOT_STORE;
        if (store) *store = false;
        return SDO_OK;
    case INDEX_CONSUMER_HEARTBEAT:
        return checkConsumerWrite(node, subIndex, v);
    default:
        return checkPdoMappingWrite(node, index, subIndex, v);
    }
}
