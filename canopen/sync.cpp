// SYNC producer and the node's SYNC work (callbacks, synchronous TPDOs).
#include "canopen/sync.h"

#include <atomic>

#include "canopen/alarm.h"
#include "canopen/node.h"
#include "frame/port.h"

namespace {

constexpr uint16_t INDEX_COB_ID_SYNC = 0x1005;
constexpr uint16_t INDEX_CYCLE_PERIOD = 0x1006;
constexpr uint32_t SYNC_PRODUCER = 0x40000000u;

uint32_t cobIdSync(const MasterNode* node) { return node->cobIdSync ? *node->cobIdSync : 0; }
uint32_t cyclePeriodUs(const MasterNode* node) { return node->commCyclePeriod ? *node->commCyclePeriod : 0; }

void producerTick(MasterNode* node, uint32_t) {
    // A one-shot producer (period below 1 ms) frees its alarm entry when it
    // fires; forget the handle so that no later stop disarms a reused entry.
    if (node->sync.oneShot) {
        node->sync.syncTimer = NO_ALARM;
        node->sync.oneShot = 0;
    }
    sendSync(node);
}

uint32_t syncParameterWritten(MasterNode* node, const ObjectIndex*, uint8_t) {
    startSync(node);
    return SDO_OK;
}

}  // namespace

void startSync(MasterNode* node) {
    if (node->sync.syncTimer != NO_ALARM) stopSync(node);
    setEntryCallback(node, INDEX_COB_ID_SYNC, 0, syncParameterWritten);
    setEntryCallback(node, INDEX_CYCLE_PERIOD, 0, syncParameterWritten);
    const uint32_t periodMs = cyclePeriodUs(node) / 1000;
    if ((cobIdSync(node) & SYNC_PRODUCER) && cyclePeriodUs(node) != 0) {
        node->sync.syncTimer = armAlarm(node, 0, producerTick, periodMs, periodMs);
        node->sync.oneShot = node->sync.syncTimer != NO_ALARM && periodMs == 0;
    }
}

void stopSync(MasterNode* node) {
    setEntryCallback(node, INDEX_COB_ID_SYNC, 0, nullptr);
    setEntryCallback(node, INDEX_CYCLE_PERIOD, 0, nullptr);
    node->sync.syncTimer = disarmAlarm(node->sync.syncTimer);
    node->sync.oneShot = 0;
}

uint8_t sendSync(MasterNode* node) {
    CanFrame frame{};
    frame.cobId = static_cast<uint16_t>(cobIdSync(node) & 0xFFFF);
    const uint8_t result = sendFrame(node->board, &frame);
    processSync(node);
    return result;
}

namespace {
std::atomic<uint32_t> syncCount{0};
}  // namespace

uint32_t syncsProcessed() { return syncCount.load(std::memory_order_relaxed); }

uint8_t processSync(MasterNode* node) {
    syncCount.fetch_add(1, std::memory_order_relaxed);
    if (node->sync.post_sync) node->sync.post_sync(node);
    if (node->switches.pdo) {
        processTpdos(node, 1);
        if (node->sync.post_TPDO) node->sync.post_TPDO(node);
    }
    return 0;
}
