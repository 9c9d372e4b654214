// Emergency consumer and the error history object 0x1003.
#include "canopen/emcy.h"

#include <atomic>

#include "canopen/alarm.h"
#include "canopen/node.h"
#include "frame/port.h"

namespace {

// Logs the emergencies other nodes send and reports the master's own communication errors. A
// received frame updates a per-node log and then reaches the host's hooks. A raised error passes
// from its source bit through the error register and the history to sendEmergency, which sends the
// frame or parks it while the inhibit alarm runs; the alarm's callback then sends the parked one.
// Register, history and inhibit time are dictionary storage behind pointers that may be null, so
// they are tested before use.
constexpr uint16_t INDEX_ERROR_FIELD = 0x1003;
constexpr uint8_t EMCY_LENGTH = 8;
constexpr uint32_t COB_ID_INVALID = 0x80000000u;
constexpr uint16_t SYNC_COB_ID = 0x080;
constexpr uint8_t REGISTER_GENERIC = 0x01;
constexpr uint8_t REGISTER_COMMUNICATION = 0x10;

// Runs after a value was stored in the error count; the dictionary lets
// only 0 through, which clears the history.
uint32_t errorCountWritten(MasterNode* node, const ObjectIndex* record, uint8_t) {
    if (!node->errorCount || !node->errorCodes || *node->errorCount != 0) return SDO_OK;
    unsigned entries = node->emcy.errorHistorySize;
    // The record's count includes sub-index 0, so a count of 9 leaves 8 error entries. The smaller
    // of this and the configured history size bounds the loop, which keeps it inside the storage
    // the dictionary has.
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
    // A single load keeps count and code from the same frame. An id above 127 reads as count 0 and
    // code 0.
    const uint64_t v = nodeId < 128 ? emergencyLog[nodeId].load() : 0;
    if (lastErrorCode) *lastErrorCode = static_cast<uint16_t>(v & 0xFFFF);
    return static_cast<uint32_t>(v >> 16);
}

void startEmergency(MasterNode* node) {
    setEntryCallback(node, INDEX_ERROR_FIELD, 0, errorCountWritten);
    // This store bypasses writeEntry, so the callback installed above does not run.
    if (node->errorCount) *node->errorCount = 0;
}

void receiveEmergency(MasterNode* node, const CanFrame* frame) {
    if (frame->len != EMCY_LENGTH) return;
    // The code travels low byte first: bytes 0x30 0x81 give 0x8130.
    const auto errorCode = static_cast<uint16_t>(frame->data[0] | (frame->data[1] << 8));
    // Seven bits give 0 to 127, which always fits emergencyLog; COB-ID 0x085 gives node 5.
    const auto nodeId = static_cast<uint8_t>(frame->cobId & 0x7F);
    std::atomic<uint64_t>& log = emergencyLog[nodeId];
    // With 3 emergencies logged, a frame with code 0x8210 stores 4 << 16 | 0x8210, that is
    // 0x48210.
    log.store((((log.load() >> 16) + 1) << 16) | errorCode);
    if (node->emcy.onEmergency) node->emcy.onEmergency(node, nodeId, errorCode, frame->data[2]);
    if (node->emcy.onEmergencyDetail)
        node->emcy.onEmergencyDetail(node, nodeId, errorCode, frame->data[2], &frame->data[3]);
}

namespace {

uint8_t errorRegister(const MasterNode* node) { return node->errorRegister ? *node->errorRegister : 0; }

void setErrorRegister(MasterNode* node, uint8_t value) {
    if (node->errorRegister) *node->errorRegister = value;
}

// The newest error first; the count grows up to the history's size.
void recordError(MasterNode* node, uint16_t errorCode) {
    if (!node->errorCount || !node->errorCodes) return;
    const unsigned size = node->emcy.errorHistorySize;
    if (size == 0) return;
    // Moves from the oldest end so that no entry is overwritten before it is copied; the oldest
    // error drops out of a full history.
    for (unsigned i = size - 1; i > 0; --i) node->errorCodes[i] = node->errorCodes[i - 1];
    node->errorCodes[0] = errorCode;
    if (*node->errorCount < size) ++*node->errorCount;
}

void armInhibit(MasterNode* node);

void inhibitExpired(MasterNode* node, uint32_t) {
    if (!node) return;
    // The alarm has fired, so its handle goes first: sendEmergency takes any other value than
    // NO_ALARM as a running inhibit time and would park every later frame.
    node->emcy.inhibitTimer = NO_ALARM;
    if (!node->emcy.pendingValid) return;
    node->emcy.pendingValid = 0;
    if (!node->switches.emergency) return;
    sendFrame(node->board, &node->emcy.pending);
    // The delayed frame opens an inhibit time of its own, so emergencies raised from now on wait
    // again.
    armInhibit(node);
}

void armInhibit(MasterNode* node) {
    const uint16_t inhibit = node->emcyInhibitTime ? *node->emcyInhibitTime : 0;
    if (inhibit == 0) return;
    node->emcy.inhibitTimer = disarmAlarm(node->emcy.inhibitTimer);
    // The object counts in units of 100 us: a value of 50 arms 5000 us. The period of 0 makes it a
    // single shot.
    node->emcy.inhibitTimer = armAlarmUs(node, 0, inhibitExpired, inhibit * 100ull, 0);
}

}  // namespace

void stopEmergency(MasterNode* node) {
    // Dropping the pending frame together with the alarm keeps an old emergency from being sent
    // after a later start.
    node->emcy.inhibitTimer = disarmAlarm(node->emcy.inhibitTimer);
    node->emcy.pendingValid = 0;
}

uint8_t sendEmergency(MasterNode* node, uint16_t errorCode, uint8_t detail) {
    if (!node->switches.emergency || !node->cobIdEmcy) return 0;
    const uint32_t cobId = *node->cobIdEmcy;
    const uint16_t id = static_cast<uint16_t>(cobId & 0x7FF);
    const uint16_t syncId = static_cast<uint16_t>((node->cobIdSync ? *node->cobIdSync : SYNC_COB_ID) & 0x7FF);
    // Besides the default SYNC identifier, the one configured in the dictionary is refused too, as
    // receivers would take the emergency for a SYNC.
    if ((cobId & COB_ID_INVALID) || id == 0 || id == SYNC_COB_ID || id == syncId) return 0;
    CanFrame frame{};
    frame.cobId = id;
    frame.len = EMCY_LENGTH;
    frame.data[0] = static_cast<uint8_t>(errorCode);
    frame.data[1] = static_cast<uint8_t>(errorCode >> 8);
    frame.data[2] = errorRegister(node);
    frame.data[3] = detail;
    if (node->emcy.inhibitTimer != NO_ALARM) {
        // The frame is kept complete, so it later shows the error register as it was when the
        // error arose, not when the frame leaves.
        node->emcy.pending = frame;
        node->emcy.pendingValid = 1;
        return 1;
    }
    sendFrame(node->board, &frame);
    armInhibit(node);
    return 1;
}

void raiseCommunicationError(MasterNode* node, uint32_t source, uint16_t errorCode, uint8_t detail) {
    if (node->emcy.communicationErrors & source) return;
    node->emcy.communicationErrors |= source;
    // Must come before sendEmergency, which copies the register into byte 2 of the frame.
    setErrorRegister(node, static_cast<uint8_t>(errorRegister(node) | REGISTER_COMMUNICATION | REGISTER_GENERIC));
    recordError(node, errorCode);
    sendEmergency(node, errorCode, detail);
}

void clearCommunicationError(MasterNode* node, uint32_t source) {
    if (!(node->emcy.communicationErrors & source)) return;
    node->emcy.communicationErrors &= ~source;
    // The register bits are shared by all sources, so they stay until the last source bit is gone.
    if (node->emcy.communicationErrors != 0) return;
    // A register of 0x11 becomes 0x01 and then 0, and the error reset is sent. With 0x15 the
    // result is 0x05, which stays, and no reset goes out.
    uint8_t reg = static_cast<uint8_t>(errorRegister(node) & ~REGISTER_COMMUNICATION);
    // The generic bit stays while another error bit is set.
    if (reg == REGISTER_GENERIC) reg = 0;
    setErrorRegister(node, reg);
    if (reg == 0) sendEmergency(node, EMCY_ERROR_RESET, 0);
}
