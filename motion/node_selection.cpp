#include "motion/node_selection.h"

#include "korbex/local.h"
#include "korbex/nmt.h"
#include "korbex/remote.h"
#include "motion/calcu_thread.h"

std::atomic<int32_t> SelectedNode{-1};

namespace {

constexpr uint32_t kPdoNotValid = 0x80000000u;
constexpr uint32_t kMapActualPos = 0x60640020u;       // 0x6064 sub 0, 32 bits
constexpr uint32_t kMapActualVelocity = 0x606C0020u;  // 0x606C sub 0, 32 bits
constexpr uint32_t kMapActualTorque = 0x60770010u;    // 0x6077 sub 0, 16 bits

}  // namespace

void disableMasterTpdos(int32_t n) {
    const uint32_t id = static_cast<uint32_t>(n);
    for (uint32_t k = 1; k <= 4; ++k) {
        setLocalTPDOCobId(k, kPdoNotValid + id + 0x200 + 100 * (k - 1));
        setLocalTPDOMaxMappedCount(k, 0);
        setLocalTPDOTransmitType(k, 0);
        setLocalTPDOInhibitTime(k, 0);
        setLocalTPDOEventTimer(k, 0);
        setLocalTPDOSYNCStartValue(k, 0);
    }
}

void resetAndStartDrive(int32_t n) {
    const uint8_t node = static_cast<uint8_t>(n);
    setSlaveNodeState(node, 129);
    setSlaveNodeState(node, 1);
}

void selectNode(int32_t n) {
    const uint32_t id = static_cast<uint32_t>(n);
    const uint8_t node = static_cast<uint8_t>(n);
    const int32_t t = kMotionSdoTimeoutMs;

    // The step between client sets is 100 decimal.
    for (uint32_t i = 2; i <= 8; ++i) {
        setLocalClientSDONumberOfEntries(i, 3);
        setLocalClientSDOCobIdClientToServer(i, id + 0x180 + 100 * (i - 2));
        setLocalClientSDOCobIdServerToClient(i, id + 0x200 + 100 * (i - 2));
        setLocalClientSDONodeIdOfSDOServer(i, node);
    }

    for (uint32_t k = 1; k <= 4; ++k) {
        setLocalRPDOCobId(k, kPdoNotValid + id + 0x180 + 100 * (k - 1));
        setLocalRPDOMaxMappedCount(k, 0);
        setLocalRPDOTransmitType(k, 255);
        setLocalRPDOInhibitTime(k, 0);
        setLocalRPDOEventTimer(k, 10);
        setLocalRPDOSYNCStartValue(k, 0);
    }
    setLocalRPDOMapped(1, 1, kMapActualPos);
    setLocalRPDOMapped(1, 2, kMapActualVelocity);
    setLocalRPDOMaxMappedCount(1, 2);
    setLocalRPDOMapped(2, 1, kMapActualTorque);
    setLocalRPDOMaxMappedCount(2, 1);
    setLocalRPDOCobId(1, id + 0x180);
    setLocalRPDOCobId(2, id + 0x280);

    // The drive sends what the master's receive PDOs expect, every 10 ms.
    for (uint16_t k = 1; k <= 4; ++k) {
        setTPDOCobId(node, k, kPdoNotValid + id + 0x180 + 100u * (k - 1u), t);
        setTPDOMaxMappedCount(node, k, 0, t);
        setTPDOTransmitType(node, k, 255, t);
        setTPDOInhibitTime(node, k, 0, t);
        setTPDOEventTimer(node, k, 10, t);
        setTPDOSYNCStartValue(node, k, 0, t);
    }
    setTPDOMapped(node, 1, 1, kMapActualPos, t);
    setTPDOMapped(node, 1, 2, kMapActualVelocity, t);
    setTPDOMaxMappedCount(node, 1, 2, t);
    setTPDOMapped(node, 2, 1, kMapActualTorque, t);
    setTPDOMaxMappedCount(node, 2, 1, t);
    setTPDOCobId(node, 1, id + 0x180, t);
    setTPDOCobId(node, 2, id + 0x280, t);

    disableMasterTpdos(n);
    resetAndStartDrive(n);
}

void ensureSelected(int32_t nodeId) {
    if (nodeId == SelectedNode) return;
    // Recorded first: a selection that failed (drive absent) is not retried
    // by the next call for the same node.
    SelectedNode = nodeId;
    if (nodeId != -1) selectNode(nodeId);
}

uint8_t beginMotionCommand(int32_t nodeId) {
    ensureSelected(nodeId);
    CalcuThread::instance().stopAndWait();
    return static_cast<uint8_t>(nodeId);
}
