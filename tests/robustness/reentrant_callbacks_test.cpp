// Host callbacks that call back into the library: from the receive callback
// (receive thread) and from the send callback (host, receive and alarm
// threads, the latter two inside the library's lock), every export that does
// not wait for the bus. Each call does what it does elsewhere, nothing
// deadlocks, and the library's own work (SYNC, reads) goes on.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "controlcan/standin.h"
#include "korbex.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kNode = 1;
constexpr uint16_t kTrigger = 0x1E0;  // a participant's frame the receive callback acts on
constexpr uint16_t kEcho = 0x1E1;     // what the callbacks send
constexpr uint32_t kSyncCycleUs = 1000;

// Every named getter of the master's dictionary, with its entry: what it
// returns must be what readLocalData finds there.
struct LocalGetter {
    const char* name;
    uint16_t index;
    uint8_t sub;
    uint8_t size;
    std::function<uint32_t()> get;
};

#define KX_PLAIN(stem, idx, sb, sz) LocalGetter{#stem, idx, sb, sz, [] { return uint32_t(getLocal##stem()); }}
// Numbered ones for parameter set / PDO 3 (set 1 of the SDO server has no sub-index 3).
#define KX_NUMBERED(stem, base, sb, sz) LocalGetter{#stem, uint16_t(base + 3), sb, sz, [] { return uint32_t(getLocal##stem(3)); }}

const std::vector<LocalGetter>& localGetters() {
    static const std::vector<LocalGetter> table = {
        KX_PLAIN(SyncCOBID, 0x1005, 0, 4), KX_PLAIN(SyncCycle, 0x1006, 0, 4), KX_PLAIN(SyncWindow, 0x1007, 0, 4),
        KX_NUMBERED(ServerSDONumberOfEntries, 0x11FF, 0, 1), KX_NUMBERED(ServerSDOCobIdClientToServer, 0x11FF, 1, 4),
        KX_NUMBERED(ServerSDOCobIdServerToClient, 0x11FF, 2, 4), KX_NUMBERED(ServerSDONodeIdOfClient, 0x11FF, 3, 1),
        KX_NUMBERED(ClientSDONumberOfEntries, 0x127F, 0, 1), KX_NUMBERED(ClientSDOCobIdClientToServer, 0x127F, 1, 4),
        KX_NUMBERED(ClientSDOCobIdServerToClient, 0x127F, 2, 4), KX_NUMBERED(ClientSDONodeIdOfSDOServer, 0x127F, 3, 1),
        KX_NUMBERED(RPDOMaxParasCount, 0x13FF, 0, 1), KX_NUMBERED(RPDOCobId, 0x13FF, 1, 4),
        KX_NUMBERED(RPDOTransmitType, 0x13FF, 2, 1), KX_NUMBERED(RPDOInhibitTime, 0x13FF, 3, 2),
        KX_NUMBERED(RPDOEventTimer, 0x13FF, 5, 2), KX_NUMBERED(RPDOSYNCStartValue, 0x13FF, 6, 1),
        KX_NUMBERED(RPDOMaxMappedCount, 0x15FF, 0, 1),
        LocalGetter{"RPDOMapped", 0x1602, 4, 4, [] { return getLocalRPDOMapped(3, 4); }},
        KX_NUMBERED(TPDOMaxParasCount, 0x17FF, 0, 1), KX_NUMBERED(TPDOCobId, 0x17FF, 1, 4),
        KX_NUMBERED(TPDOTransmitType, 0x17FF, 2, 1), KX_NUMBERED(TPDOInhibitTime, 0x17FF, 3, 2),
        KX_NUMBERED(TPDOEventTimer, 0x17FF, 5, 2), KX_NUMBERED(TPDOSYNCStartValue, 0x17FF, 6, 1),
        KX_NUMBERED(TPDOMaxMappedCount, 0x19FF, 0, 1),
        LocalGetter{"TPDOMapped", 0x1A02, 4, 4, [] { return getLocalTPDOMapped(3, 4); }},
        KX_PLAIN(ActualPos, 0x6064, 0, 4), KX_PLAIN(ActualVelocity, 0x606C, 0, 4), KX_PLAIN(TargetTorque, 0x6071, 0, 2),
        KX_PLAIN(ActualTorque, 0x6077, 0, 2), KX_PLAIN(TargetPos, 0x607A, 0, 4),
        KX_PLAIN(InterpolationDataRecord, 0x60C1, 1, 4), KX_PLAIN(InterpolationTimePeriodValue, 0x60C2, 1, 1),
        KX_PLAIN(TargetVelocity, 0x60FF, 0, 4),
    };
    return table;
}
#undef KX_PLAIN
#undef KX_NUMBERED

std::atomic<const char*> disagreeing{nullptr};  // the last getter that did not agree

bool everyGetterAgreesWithItsEntry() {
    for (const LocalGetter& g : localGetters()) {
        uint32_t raw = 0;
        const uint32_t mask = g.size == 4 ? 0xFFFFFFFFu : (1u << (8 * g.size)) - 1;
        if (readLocalData(g.index, g.sub, 0x07, &raw, g.size) != 1 || (g.get() & mask) != (raw & mask)) {
            disagreeing = g.name;
            return false;
        }
    }
    return true;
}

// One export called from a callback, and whether it answered as it should.
struct Call {
    const char* name;
    std::function<bool()> run;
};

const std::vector<Call>& calls() {
    static const std::vector<Call> table = {
        {"sendCanData", [] {
             const uint8_t b[2] = {0xCA, 0x11};
             return sendCanData(kEcho, b, 2);
         }},
        {"sendCanData bad length", [] { return !sendCanData(kEcho, nullptr, 9); }},
        {"getLastError", [] { const int32_t e = getLastError(); return e >= 0 && e <= 5; }},
        {"setLocalNodeState current", [] { return setLocalNodeState(0x05); }},
        {"setLocalNodeState refused", [] { return !setLocalNodeState(3); }},
        {"getSlaveNodeState", [] { const uint32_t s = getSlaveNodeState(kNode); return s == 0x05 || s == 0x7F || s == 0x00 || s == 0x0F; }},
        {"getSlaveNodeState beyond 127", [] { return getSlaveNodeState(200) == 0x0F; }},
        {"readLocalData", [] {
             uint32_t v = 0;
             return readLocalData(0x1006, 0, 0x07, &v, 4) == 1 && v == kSyncCycleUs;
         }},
        {"writeLocalData", [] { return writeLocalData(0x1006, 0, &kSyncCycleUs, 4) == 1; }},
        {"readLocalData text", [] {
             char name[32] = {};
             return readLocalData(0x1008, 0, 0x09, name, sizeof name - 1) == 1 && name[0] != 0;
         }},
        {"getLocalSyncCOBID", [] { return getLocalSyncCOBID() == 0x40000080u; }},
        {"getLocalSyncCycle", [] { return getLocalSyncCycle() == kSyncCycleUs; }},
        {"setLocalTargetPos", [] { return setLocalTargetPos(1234) == 1 && getLocalTargetPos() == 1234; }},
        {"every getLocal getter", everyGetterAgreesWithItsEntry},
        {"setLocalTPDOInhibitTime", [] { return setLocalTPDOInhibitTime(4, 0) == 1; }},
        {"setLocalTargetVelocity", [] { return setLocalTargetVelocity(-5) == 1 && getLocalTargetVelocity() == -5; }},
        {"requestSlaveNodeState beyond 127", [] { return requestSlaveNodeState(200); }},
    };
    return table;
}

// Calls of every kind that failed, per callback kind; never destroyed, as
// library threads may still call the callbacks at exit.
struct Tally {
    std::atomic<unsigned> runs{0};
    std::vector<std::atomic<unsigned>> failures = std::vector<std::atomic<unsigned>>(calls().size());
};
Tally& onReceiveTally = *new Tally();
Tally& onSendTally = *new Tally();
std::atomic<bool> active{false};

void runAll(Tally& t) {
    t.runs.fetch_add(1);
    for (size_t i = 0; i < calls().size(); ++i)
        if (!calls()[i].run()) t.failures[i].fetch_add(1);
}

void onReceive(const CanFrame* f) {
    if (active.load() && f->cobId == kTrigger) runAll(onReceiveTally);
}

thread_local bool inSendCallback = false;
void onSend(const CanFrame* f) {
    // Not for the frames the callbacks send themselves, nor nested.
    if (!active.load() || f->cobId == kEcho || inSendCallback) return;
    inSendCallback = true;
    runAll(onSendTally);
    inSendCallback = false;
}

void expectNoFailures(const Tally& t, const char* kind) {
    for (size_t i = 0; i < calls().size(); ++i)
        EXPECT_EQ(t.failures[i].load(), 0u) << calls()[i].name << " from the " << kind << " callback"
                                            << (disagreeing.load() ? "; getter not agreeing: " : "")
                                            << (disagreeing.load() ? disagreeing.load() : "");
}

class ReentrantCallbacks : public ::testing::Test {
protected:
    void SetUp() override { setenv("CONTROLCAN_SIM_NODES", "1", 1); }
    void TearDown() override {
        active = false;
        setSendDataCallBack(nullptr);
        setReceiveDataCallBack(nullptr);
        const uint32_t off = 0x80;
        writeLocalData(0x1005, 0, &off, 4);
        freeDLL();
    }
    // Starts the library, waits for the drive and turns on SYNC every millisecond.
    static void startWithSync() {
        ASSERT_TRUE(initDLL(1000));
        uint32_t v = 0;
        ASSERT_TRUE(readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 2000)) << "no drive";
        const uint32_t syncCob = 0x40000080u;
        ASSERT_TRUE(writeLocalData(0x1006, 0, &kSyncCycleUs, 4));
        ASSERT_TRUE(writeLocalData(0x1005, 0, &syncCob, 4));
    }
};

TEST_F(ReentrantCallbacks, EveryNonWaitingExportWorksFromBothCallbacksWhileSyncAndReadsGoOn) {
    std::atomic<unsigned> echoes{0}, syncs{0};
    standin::Participant peer([&](const standin::BusFrame& f) {
        if (f.id == kEcho) ++echoes;
        if (f.id == 0x080) ++syncs;
    });
    peer.acceptOnly({kEcho, 0x080});
    setReceiveDataCallBack(onReceive);
    setSendDataCallBack(onSend);
    ASSERT_NO_FATAL_FAILURE(startWithSync());
    uint32_t v = 0;
    active = true;

    // The send callback now runs on the alarm thread (SYNC), on this thread
    // (the reads' requests and sendCanData) and on the receive thread (the
    // master's answers to a peer reading its dictionary); the receive
    // callback on each trigger frame.
    unsigned reads = 0, good = 0;
    const auto end = Clock::now() + std::chrono::seconds(1);
    for (uint32_t n = 0; Clock::now() < end; ++n) {
        standin::BusFrame trigger;
        trigger.id = kTrigger;
        trigger.len = 1;
        trigger.data[0] = static_cast<uint8_t>(n);
        peer.send(trigger);
        standin::BusFrame upload;  // the master's device type, by SDO
        upload.id = 0x600;
        upload.len = 8;
        upload.data[0] = 0x40;
        upload.data[2] = 0x10;
        peer.send(upload);
        ++reads;
        good += readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 500) == 1 && v == 0xEEEE;
        std::this_thread::sleep_for(milliseconds(2));
    }
    const unsigned syncsBefore = syncs.load();
    EXPECT_TRUE([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (syncs.load() < syncsBefore + 50 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
        return syncs.load() >= syncsBefore + 50;
    }()) << "SYNC stopped";
    active = false;
    peer.drain();

    EXPECT_EQ(good, reads) << "reads failed while the callbacks called into the library";
    EXPECT_GE(onReceiveTally.runs.load(), 50u);
    EXPECT_GE(onSendTally.runs.load(), 200u);
    EXPECT_GE(echoes.load(), onReceiveTally.runs.load()) << "frames sent from the callbacks went missing";
    expectNoFailures(onReceiveTally, "receive");
    expectNoFailures(onSendTally, "send");
}

// The receive callback stops the master and starts it again on every
// trigger frame: SDO and SYNC services go off and on under the receive
// thread's feet, and come back.
std::atomic<unsigned> restarts{0};
void stopAndStart(const CanFrame* f) {
    if (f->cobId != kTrigger) return;
    if (setLocalNodeState(0x04) && setLocalNodeState(0x05)) ++restarts;
}

TEST_F(ReentrantCallbacks, ReceiveCallbackStoppingAndStartingTheMasterLeavesItWorking) {
    std::atomic<unsigned> syncs{0};
    standin::Participant peer([&](const standin::BusFrame& f) {
        if (f.id == 0x080) ++syncs;
    });
    peer.acceptOnly({0x080});
    setReceiveDataCallBack(stopAndStart);
    ASSERT_NO_FATAL_FAILURE(startWithSync());
    uint32_t v = 0;
    for (int n = 0; n < 200; ++n) {
        standin::BusFrame trigger;
        trigger.id = kTrigger;
        trigger.len = 0;
        peer.send(trigger);
        if (n % 20 == 0) readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 100);  // may meet a stopped master
        std::this_thread::sleep_for(milliseconds(1));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (restarts.load() < 200 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(restarts.load(), 200u);
    setReceiveDataCallBack(nullptr);
    v = 0;
    EXPECT_EQ(readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 500), 1);
    EXPECT_EQ(v, 0xEEEEu);
    const unsigned syncsNow = syncs.load();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_GE(syncs.load(), syncsNow + 20) << "SYNC did not come back";
}

}  // namespace
