#include "motion/node_selection.h"

#include <QDebug>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "canopen/nmt.h"
#include "cia402/cia402.h"
#include "frame/log.h"
#include "frame/port_internal.h"
#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "korbex/nmt.h"
#include "korbex/remote.h"
#include "korbex/sdo.h"
#include "motion/axis.h"
#include "motion/motion_state.h"


namespace {

constexpr uint32_t kPdoNotValid = 0x80000000u;
constexpr uint32_t kMapActualPos = 0x60640020u;       // 0x6064 sub 0, 32 bits
constexpr uint32_t kMapActualVelocity = 0x606C0020u;  // 0x606C sub 0, 32 bits
constexpr uint32_t kMapActualTorque = 0x60770010u;    // 0x6077 sub 0, 16 bits
constexpr uint32_t kMapStatusword = 0x60410010u;      // 0x6041 sub 0, 16 bits
constexpr int16_t kQuickStopOnLostMaster = 3;         // 0x6007: quick stop
constexpr uint32_t kNmtOperational = 0x05;

using cia402::kCwDisableVoltage;
using cia402::kCwShutdown;
using cia402::kCwSwitchOn;
using cia402::kCwEnableOperation;
using cia402::kCwQuickStop;
using cia402::kCwHalt;

// Drives set up, and the boot-ups seen from each when it was: a drive that
// booted since has lost what it was given.
std::atomic<bool> setUp[128];
std::atomic<uint32_t> bootUpsAtSetUp[128];
// When each node was last sent Start remote node (steady clock, ms): the
// state the master holds of a node lags its start by up to one guard or
// heartbeat period, and that stale state is no reason to start it again.
std::atomic<int64_t> startSentAtMs[128];
constexpr int64_t kStartSettleMs = 500;

void startNode(uint8_t node) {
    setSlaveNodeState(node, NMT_START_REMOTE_NODE);
    startSentAtMs[node] = steadyMs();
}

// The master's receive PDOs 1/2 follow node n (its own dictionary only).
void pointMasterAt(int32_t n) {
    const uint32_t id = static_cast<uint32_t>(n);
    // The step between client sets is 100 decimal.
    for (uint32_t i = 2; i <= 8; ++i) {
        setLocalClientSDONumberOfEntries(i, 3);
        setLocalClientSDOCobIdClientToServer(i, id + 0x180 + 100 * (i - 2));
        setLocalClientSDOCobIdServerToClient(i, id + 0x200 + 100 * (i - 2));
        setLocalClientSDONodeIdOfSDOServer(i, static_cast<uint8_t>(n));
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
}

// The drive sends its actual values every 10 ms: transmit PDOs 1-4 emptied
// and disabled, PDO 1 = actual position + velocity, PDO 2 = actual torque +
// statusword. Stops at the first transfer that fails.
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
    if (ok) step(setTPDOMapped(node, 2, 2, kMapStatusword, t));
    if (ok) step(setTPDOMaxMappedCount(node, 2, 2, t));
    if (ok) step(setTPDOCobId(node, 1, id + 0x180, t));
    if (ok) step(setTPDOCobId(node, 2, id + 0x280, t));
    return ok;
}

// Life guarding and the drive's reaction to a lost master, where the host
// has not chosen them.
void configureGuarding(uint8_t node, int32_t t) {
    uint16_t guardTime = 0xFFFF;
    if (readSDO(node, 0x100C, 0, 0x06, &guardTime, sizeof guardTime, t) == 1 && guardTime == 0) {
        const uint8_t factor = kLifeTimeFactor;
        writeSDO(node, 0x100D, 0, 0x05, &factor, 1, t);
        const uint16_t time = kGuardTimeMs;
        writeSDO(node, 0x100C, 0, 0x06, &time, 2, t);
    }
    int16_t option = -1;
    if (readSDO(node, 0x6007, 0, 0x03, &option, sizeof option, t) == 1 && option == 0) {
        const int16_t v = kQuickStopOnLostMaster;
        writeSDO(node, 0x6007, 0, 0x03, &v, 2, t);
    }
}

template <typename Done>
bool pollUntil(uint8_t node, int32_t timeoutMs, uint16_t& sw, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (readStatusword(node, sw) && done(sw)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

bool readStatusword(uint8_t node, uint16_t& statusword, int32_t timeoutMs) {
    uint16_t v = 0;
    if (readSDO(node, 0x6041, 0, 0x06, &v, sizeof v, timeoutMs) != 1) return false;
    statusword = v;
    return true;
}

bool statusFault(uint16_t sw) { return (sw & cia402::kSwFault) != 0; }
bool statusOperationEnabled(uint16_t sw) { return cia402::inState(sw, cia402::State::OperationEnabled); }
bool statusSwitchedOn(uint16_t sw) { return cia402::inState(sw, cia402::State::SwitchedOn); }
bool statusQuickStopActive(uint16_t sw) { return cia402::inState(sw, cia402::State::QuickStopActive); }

bool selectNode(int32_t n, int32_t timeoutMs) {
    const uint8_t node = static_cast<uint8_t>(n);
    installMotionHooks();
    setBeforeStopHook(stopMovedDrives);
    trackActualValues(node, false);
    if (!configureDriveTpdos(node, timeoutMs)) return false;
    configureGuarding(node, timeoutMs);
    // Start remote node: the drive keeps what it holds (no reset).
    startNode(node);
    trackActualValues(node, true);
    guardDrive(node, true);
    // A boot-up from here on means the drive lost what it was given.
    bootUpsAtSetUp[node] = bootUpsFrom(node);
    setUp[node] = true;
    return true;
}

bool ensureSelected(int32_t nodeId, int32_t timeoutMs) {
    if (nodeId == -1) {
        SelectedNode = -1;
        return false;
    }
    if (!validNodeId(nodeId)) return false;
    const uint8_t node = static_cast<uint8_t>(nodeId);
    if (!setUp[node].load() || bootUpsFrom(node) != bootUpsAtSetUp[node].load()) {
        setUp[node] = false;
        if (!selectNode(nodeId, timeoutMs)) return false;
    } else if (getSlaveNodeState(node) != kNmtOperational && steadyMs() - startSentAtMs[node].load() > kStartSettleMs) {
        // Back in Pre-operational (its reaction to a lost master, say): its
        // PDOs, set-points included, work again only once started.
        startNode(node);
    }
    if (SelectedNode.exchange(nodeId) != nodeId) pointMasterAt(nodeId);
    return true;
}

void forgetAllSetUps() {
    for (auto& s : setUp) s = false;
    SelectedNode = -1;
    stopAllAxes();
}

bool actualVelocity(uint8_t node, int32_t& velocity) {
    const ActualValues a = actualValuesOf(node);
    if (a.motion) {
        velocity = a.velocity;
        return true;
    }
    int32_t v = 0;
    if (readSDO(node, 0x606C, 0, 0x04, &v, sizeof v, kMotionSdoTimeoutMs) != 1) return false;
    velocity = v;
    return true;
}

bool driveMoving(uint8_t node) {
    int32_t v = 0;
    if (!actualVelocity(node, v)) return true;
    return std::abs(v) > kStandstillVelocity;
}

bool enableOperation(uint8_t node, uint16_t sw) {
    const int32_t t = kMotionSdoTimeoutMs;
    if (statusFault(sw)) return false;
    if (statusOperationEnabled(sw)) return true;
    auto write = [&](uint16_t cw) { return setControlword(node, cw, t) == 1; };
    bool ok = true;
    if (statusQuickStopActive(sw)) {
        ok = write(kCwDisableVoltage);
        if (ok) pollUntil(node, 200, sw, [](uint16_t s) { return cia402::inState(s, cia402::State::SwitchOnDisabled); });
    }
    if (ok && cia402::inState(sw, cia402::State::SwitchOnDisabled)) {
        ok = write(kCwShutdown);
        if (ok) pollUntil(node, 200, sw, [](uint16_t s) { return cia402::inState(s, cia402::State::ReadyToSwitchOn); });
    }
    if (ok && cia402::inState(sw, cia402::State::ReadyToSwitchOn)) {
        ok = write(kCwSwitchOn);
        if (ok) pollUntil(node, 200, sw, [](uint16_t s) { return statusSwitchedOn(s); });
    }
    if (ok && statusSwitchedOn(sw)) ok = write(kCwEnableOperation);
    return ok && pollUntil(node, 300, sw, [](uint16_t s) { return statusOperationEnabled(s) || statusFault(s); }) &&
           statusOperationEnabled(sw);
}

void leaveCyclicMotion(uint8_t node) {
    if (!feedRunning(node)) return;
    endFeed(node);
    setRPDOCobId(node, 1, kPdoNotValid + 0x200u + node, kMotionSdoTimeoutMs);
}

bool bringToRest(uint8_t node, uint16_t& sw) {
    const auto standing = [node] { return !driveMoving(node); };
    auto waitStanding = [&](int32_t ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!standing()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    int32_t v = 0;
    if (!actualVelocity(node, v)) {
        // Whether the drive moves cannot be told: it is asked to stop, and
        // the caller learns that it may not have.
        endFeed(node);
        setControlword(node, kCwQuickStop, kMotionSdoTimeoutMs);
        return false;
    }
    bool rested = standing();
    if (!rested && brakeFeed(node)) {
        rested = waitFeedAtRest(node, feedBrakingMs(node) + 1000) && standing();
    }
    if (!rested) {
        endFeed(node);
        int8_t mode = 0;
        const bool profileMode =
            readSDO(node, 0x6061, 0, 0x02, &mode, sizeof mode, kMotionSdoTimeoutMs) == 1 && (mode == 1 || mode == 3);
        qCDebug(lcMotion).noquote() << "drive" << node << (profileMode ? "halts" : "quick stop") << "before the command";
        setControlword(node, profileMode ? (kCwHalt | kCwEnableOperation) : kCwQuickStop, kMotionSdoTimeoutMs);
        rested = waitStanding(10000);
    }
    readStatusword(node, sw);
    return rested;
}
