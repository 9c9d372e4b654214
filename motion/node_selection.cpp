#include "motion/node_selection.h"

#include <chrono>
#include <thread>

#include "canopen/nmt.h"
#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "korbex/nmt.h"
#include "korbex/remote.h"
#include "motion/calcu_thread.h"
#include "motion/motion_state.h"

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

namespace {

// The drive sends what the master's receive PDOs expect, every 10 ms: its
// transmit PDOs 1-4 emptied and disabled, PDO 1 = actual position +
// velocity, PDO 2 = actual torque. Stops at the first transfer that fails
// (the drive is absent or refuses).
bool configureDriveTpdos(uint8_t node, int32_t t) {
    const uint32_t id = node;
    bool ok = true;
    auto step = [&ok](int32_t result) { ok = ok && result == 1; };
    for (uint16_t k = 1; k <= 4 && ok; ++k) {
        step(setTPDOCobId(node, k, kPdoNotValid + id + 0x180 + 100u * (k - 1u), t));
        if (ok) step(setTPDOMaxMappedCount(node, k, 0, t));
        if (ok) step(setTPDOTransmitType(node, k, 255, t));
        if (ok) step(setTPDOInhibitTime(node, k, 0, t));
        if (ok) step(setTPDOEventTimer(node, k, 10, t));
        if (ok) step(setTPDOSYNCStartValue(node, k, 0, t));
    }
    if (ok) step(setTPDOMapped(node, 1, 1, kMapActualPos, t));
    if (ok) step(setTPDOMapped(node, 1, 2, kMapActualVelocity, t));
    if (ok) step(setTPDOMaxMappedCount(node, 1, 2, t));
    if (ok) step(setTPDOMapped(node, 2, 1, kMapActualTorque, t));
    if (ok) step(setTPDOMaxMappedCount(node, 2, 1, t));
    if (ok) step(setTPDOCobId(node, 1, id + 0x180, t));
    if (ok) step(setTPDOCobId(node, 2, id + 0x280, t));
    return ok;
}

}  // namespace

bool resetAndStartDrive(int32_t n) {
    const uint8_t node = static_cast<uint8_t>(n);
    // A drive that reboots takes the Start only once it is back.
    const uint32_t before = bootUpsFrom(node);
    setSlaveNodeState(node, 129);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBootUpTimeoutMs);
    bool booted = false;
    while (!(booted = bootUpsFrom(node) != before) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    setSlaveNodeState(node, 1);
    // A drive that restores its power-on values on Reset Node has lost the
    // transmit PDOs the actual values come by: set them up again.
    const uint32_t mapped = getTPDOMapped(node, 1, 1, kMotionSdoTimeoutMs);
    if (getLastError() == 0 && mapped != kMapActualPos) configureDriveTpdos(node, kMotionSdoTimeoutMs);
    return booted;
}

bool readStatusword(uint8_t node, uint16_t& statusword, int32_t timeoutMs) {
    const uint32_t v = getStatusWord(node, timeoutMs);
    if (getLastError() != 0) return false;
    statusword = static_cast<uint16_t>(v);
    return true;
}

bool statusFault(uint16_t sw) { return (sw & 0x0008u) != 0; }
bool statusOperationEnabled(uint16_t sw) { return (sw & 0x006Fu) == 0x0027u; }
bool statusSwitchedOn(uint16_t sw) { return (sw & 0x006Fu) == 0x0023u; }

bool leaveQuickStop(uint8_t node) {
    uint16_t sw = 0;
    if (!readStatusword(node, sw)) return false;
    if ((sw & 0x006Fu) == 0x0007u) setControlword(node, 0x00, kMotionSdoTimeoutMs);
    return true;
}

bool selectNode(int32_t n, int32_t timeoutMs) {
    const uint32_t id = static_cast<uint32_t>(n);
    const uint8_t node = static_cast<uint8_t>(n);
    const int32_t t = timeoutMs;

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

    const bool ok = configureDriveTpdos(node, t);
    disableMasterTpdos(n);
    if (ok) resetAndStartDrive(n);
    return ok;
}

bool ensureSelected(int32_t nodeId, int32_t timeoutMs) {
    if (nodeId == -1) {
        SelectedNode = -1;
        return false;
    }
    if (!validNodeId(nodeId)) return false;
    if (nodeId == SelectedNode) return true;
    // Recorded only once the drive took its configuration: a selection that
    // failed is tried again by the next call (it costs one transfer).
    SelectedNode = -1;
    if (!selectNode(nodeId, timeoutMs)) return false;
    SelectedNode = nodeId;
    return true;
}
