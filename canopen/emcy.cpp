// Emergency consumer and the error history object 0x1003.
#include "canopen/emcy.h"

#include <atomic>

#include "canopen/node.h"

namespace {

constexpr uint16_t INDEX_ERROR_FIELD = 0x1003;
constexpr uint8_t EMCY_LENGTH = 8;

// Runs after a value was stored in the error count; the dictionary lets
// only 0 through, which clears the history.
uint32_t errorCountWritten(MasterNode* node, const ObjectIndex* record, uint8_t) {
    if (!node->errorCount || !node->errorCodes || *node->errorCount != 0) return SDO_OK;
    unsigned entries = node->emcy.errorHistorySize;
    const unsigned present = record && record->count > 0 ? record->count - 1u : 0u;
    if (entries > present) entries = present;
    for (unsigned i = 0; i < entries; ++i) node->errorCodes[i] = 0;
    return SDO_OK;
}

// Per sending node: count of emergencies and the last error code, packed
// count << 16 | code so that a reader sees the pair of one frame.
std::atomic<uint64_t> emergencyLog[128];

}  // namespace

uint32_t emergenciesFrom(uint8_t nodeId, uint16_t* lastErrorCode) {
    const uint64_t v = nodeId < 128 ? emergencyLog[nodeId].load() : 0;
    if (lastErrorCode) *lastErrorCode = static_cast<uint16_t>(v & 0xFFFF);
    return static_cast<uint32_t>(v >> 16);
}

void startEmergency(MasterNode* node) {
    setEntryCallback(node, INDEX_ERROR_FIELD, 0, errorCountWritten);
    if (node->errorCount) *node->errorCount = 0;
}

void receiveEmergency(MasterNode* node, const CanFrame* frame) {
    if (frame->len != EMCY_LENGTH) return;
    const auto errorCode = static_cast<uint16_t>(frame->data[0] | (frame->data[1] << 8));
    const auto nodeId = static_cast<uint8_t>(frame->cobId & 0x7F);
    std::atomic<uint64_t>& log = emergencyLog[nodeId];
    log.store((((log.load() >> 16) + 1) << 16) | errorCode);
    if (node->emcy.onEmergency) node->emcy.onEmergency(node, nodeId, errorCode, frame->data[2]);
    if (node->emcy.onEmergencyDetail)
        node->emcy.onEmergencyDetail(node, nodeId, errorCode, frame->data[2], &frame->data[3]);
}
