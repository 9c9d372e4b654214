// SYNC producer and the node's SYNC work (callbacks, synchronous TPDOs).
#include "canopen/sync.h"

#include <atomic>

#include "canopen/alarm.h"
#include "canopen/node.h"
#include "frame/port.h"

namespace {

// A periodic alarm sends the SYNC, and both sent and received SYNCs end in processSync, which
// counts them and runs the callbacks and synchronous TPDOs. Between startSync and stopSync, a
// write to 0x1005 or 0x1006 leads back into startSync, which arms the alarm anew with the stored
// values. Settings are read through the node's pointers at each use, and a missing one reads as 0,
// so without 0x1005 or 0x1006 nothing is produced.
constexpr uint16_t INDEX_COB_ID_SYNC = 0x1005;
constexpr uint16_t INDEX_CYCLE_PERIOD = 0x1006;
constexpr uint32_t SYNC_PRODUCER = 0x40000000u;

uint32_t cobIdSync(const MasterNode* node) { return node->cobIdSync ? *node->cobIdSync : 0; }
uint32_t cyclePeriodUs(const MasterNode* node) { return node->commCyclePeriod ? *node->commCyclePeriod : 0; }

constexpr uint16_t INDEX_COUNTER_OVERFLOW = 0x1019;
constexpr uint32_t COB_ID_FRAME_29BIT = 0x20000000u;
constexpr uint32_t COB_ID_EXTENDED_BITS = 0x1FFFF800u;
constexpr uint8_t COUNTER_MAX = 240;

uint8_t counterOverflow(const MasterNode* node) { return node->syncCounterOverflow ? *node->syncCounterOverflow : 0; }

void producerTick(MasterNode* node, uint32_t) { sendSync(node); }

uint32_t syncParameterWritten(MasterNode* node, const ObjectIndex*, uint8_t) {
    startSync(node);
    return SDO_OK;
}

}  // namespace

void startSync(MasterNode* node) {
    // The old alarm has to go first, or its handle would be overwritten while it still fires.
    // stopSync also removes the write callbacks, so they are installed after it.
    if (node->sync.syncTimer != NO_ALARM) stopSync(node);
    setEntryCallback(node, INDEX_COB_ID_SYNC, 0, syncParameterWritten);
    setEntryCallback(node, INDEX_CYCLE_PERIOD, 0, syncParameterWritten);
    const uint32_t periodUs = cyclePeriodUs(node);
    // A period the scheduler cannot hold is refused when written; one that
    // got into the storage by other means produces nothing.
    if ((cobIdSync(node) & SYNC_PRODUCER) && periodUs >= MIN_ALARM_PERIOD_US) {
        node->sync.syncTimer = armAlarmUs(node, 0, producerTick, periodUs, periodUs);
        node->sync.counter = 1;
    }
}

void stopSync(MasterNode* node) {
    setEntryCallback(node, INDEX_COB_ID_SYNC, 0, nullptr);
    setEntryCallback(node, INDEX_CYCLE_PERIOD, 0, nullptr);
    node->sync.syncTimer = disarmAlarm(node->sync.syncTimer);
}

uint32_t checkSyncWrite(MasterNode* node, uint16_t index, uint32_t value) {
    switch (index) {
    case INDEX_COB_ID_SYNC: {
        if (value & (COB_ID_FRAME_29BIT | COB_ID_EXTENDED_BITS)) return SDO_VALUE_RANGE;
        // With 0x40000080 stored, 0x40000081 is refused; writing 0x00000081 first stops
        // production, and 0x40000081 is then accepted.
        const uint32_t now = cobIdSync(node);
        // The identifier of a SYNC this node produces stays while it does;
        // production is stopped (bit 30 cleared) before it changes.
        if ((now & SYNC_PRODUCER) && (value & SYNC_PRODUCER) && (now & 0x7FF) != (value & 0x7FF))
            return SDO_VALUE_RANGE;
        return SDO_OK;
    }
    case INDEX_CYCLE_PERIOD:
        return value != 0 && value < MIN_ALARM_PERIOD_US ? SDO_VALUE_RANGE : SDO_OK;
    case INDEX_COUNTER_OVERFLOW:
        if (value == 1 || value > COUNTER_MAX) return SDO_VALUE_RANGE;
        return cyclePeriodUs(node) != 0 ? SDO_DEVICE_STATE : SDO_OK;
    default:
        return SDO_OK;
    }
}

uint8_t sendSync(MasterNode* node) {
    CanFrame frame{};
    // The mask drops the producer bit: 0x40000080 gives identifier 0x0080.
    frame.cobId = static_cast<uint16_t>(cobIdSync(node) & 0xFFFF);
    const uint8_t overflow = counterOverflow(node);
    if (overflow > 1) {
        uint8_t& counter = node->sync.counter;
        // Catches a counter left outside the range, for example by a lowered overflow value. With
        // overflow 4 the frames carry 1, 2, 3, 4, 1.
        if (counter < 1 || counter > overflow) counter = 1;
        frame.len = 1;
        frame.data[0] = counter;
        counter = counter == overflow ? 1 : static_cast<uint8_t>(counter + 1);
    }
    const uint8_t result = sendFrame(node->board, &frame);
    // The node acts on its own SYNC here, even when sendFrame reported a failure.
    processSync(node);
    return result;
}

namespace {
// One count for all nodes in the process. Relaxed order is enough because no other data is
// published through it.
std::atomic<uint32_t> syncCount{0};
}  // namespace

uint32_t syncsProcessed() { return syncCount.load(std::memory_order_relaxed); }

uint8_t processSync(MasterNode* node) {
    syncCount.fetch_add(1, std::memory_order_relaxed);
    if (node->sync.post_sync) node->sync.post_sync(node);
    // post_sync has already run by now, so it is called in Pre-operational too, while the TPDO
    // step needs the pdo switch.
    if (node->switches.pdo) {
        processTpdos(node, 1);
        if (node->sync.post_TPDO) node->sync.post_TPDO(node);
    }
    return 0;
}
