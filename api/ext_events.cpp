// Event callbacks for the host: emergencies, NMT state changes of slaves and
// heartbeat losses. The node core's hooks run under its lock; they only queue
// the event on the thread that saw it, which hands it to the host's callback
// once it has let go of the lock.
#include "korbex/ext_events.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include "canopen/node.h"
#include "frame/port.h"
#include "frame/port_internal.h"
#include "master/test_master.h"

namespace {

// A host callback with its user pointer, set and read as a pair.
template <typename Callback>
struct Registration {
    std::mutex mutex;
    Callback callback = nullptr;
    void* user = nullptr;
    std::atomic<bool> set{false};  // read under the node lock, where we take no other lock

    void store(Callback c, void* u) {
        std::lock_guard<std::mutex> lk(mutex);
        callback = c;
        user = u;
        set = c != nullptr;
    }
    Callback load(void** u) {
        std::lock_guard<std::mutex> lk(mutex);
        *u = user;
        return callback;
    }
};

// Never destroyed: library threads may deliver while statics go away at exit.
Registration<KorbexEmergencyCallback>& emergencyCallback = *new Registration<KorbexEmergencyCallback>();
Registration<KorbexSlaveStateCallback>& slaveStateCallback = *new Registration<KorbexSlaveStateCallback>();
Registration<KorbexHeartbeatLostCallback>& heartbeatLostCallback = *new Registration<KorbexHeartbeatLostCallback>();
Registration<KorbexInvalidStateCallback>& invalidStateCallback = *new Registration<KorbexInvalidStateCallback>();

struct Event {
    enum class Kind : uint8_t { Emergency, SlaveState, HeartbeatLost, InvalidState } kind;
    uint8_t nodeId;
    uint8_t oldState;
    uint8_t newState;
    uint16_t errorCode;
    uint8_t errorRegister;
    uint8_t manufacturer[5];
};

// Events of this thread not delivered yet. One lock hold makes a few at
// most (one frame, or the alarms due at one wake-up); the bound only keeps a
// runaway from growing memory.
constexpr size_t kQueueLimit = 64;
struct EventQueue {
    Event items[kQueueLimit];
    size_t count;
    bool delivering;
};
thread_local EventQueue queue{};

void deliver(const Event& e) {
    void* user = nullptr;
    switch (e.kind) {
        case Event::Kind::Emergency:
            if (auto cb = emergencyCallback.load(&user)) {
                uint8_t manufacturer[5];
                std::memcpy(manufacturer, e.manufacturer, sizeof manufacturer);
                cb(e.nodeId, e.errorCode, e.errorRegister, manufacturer, user);
            }
            break;
        case Event::Kind::SlaveState:
            if (auto cb = slaveStateCallback.load(&user)) cb(e.nodeId, e.oldState, e.newState, user);
            break;
        case Event::Kind::HeartbeatLost:
            if (auto cb = heartbeatLostCallback.load(&user)) cb(e.nodeId, user);
            break;
        case Event::Kind::InvalidState:
            if (auto cb = invalidStateCallback.load(&user)) cb(e.nodeId, e.newState, user);
            break;
    }
}

// Runs on the thread that queued, with the node lock no longer held. Events
// a callback causes on this thread are delivered in the same round.
void deliverQueued() {
    if (queue.delivering) return;
    queue.delivering = true;
    HostCallbackScope scope;
    for (size_t i = 0; i < queue.count; ++i) deliver(queue.items[i]);
    queue.count = 0;
    queue.delivering = false;
}

// Called under the node lock.
void enqueue(const Event& e) {
    if (queue.count == kQueueLimit) return;
    queue.items[queue.count++] = e;
    if (!queue.delivering) runWhenStackUnlocked(deliverQueued);
}

void queueEmergency(MasterNode*, uint8_t nodeId, uint16_t errorCode, uint8_t errorRegister,
                    const uint8_t* manufacturer) {
    if (!emergencyCallback.set.load()) return;
    Event e{};
    e.kind = Event::Kind::Emergency;
    e.nodeId = nodeId;
    e.errorCode = errorCode;
    e.errorRegister = errorRegister;
    std::memcpy(e.manufacturer, manufacturer, sizeof e.manufacturer);
    enqueue(e);
}

void queueSlaveState(uint8_t nodeId, uint32_t oldState, uint32_t newState) {
    if (!slaveStateCallback.set.load()) return;
    Event e{};
    e.kind = Event::Kind::SlaveState;
    e.nodeId = nodeId;
    e.oldState = static_cast<uint8_t>(oldState);
    e.newState = static_cast<uint8_t>(newState);
    enqueue(e);
}

// The node whose boot-up the state-change hook reported just now (the
// boot-up hook follows it for the same frame), or -1. Under the node lock.
int bootupReported = -1;

// Called before the table entry changes: it still holds the old state.
void slaveStateChanging(MasterNode* node, uint8_t nodeId, uint32_t newState) {
    queueSlaveState(nodeId, node->nmt.slaveStates[nodeId], newState);
    bootupReported = newState == NS_INITIALISATION ? nodeId : -1;
}

// Every boot-up; one the state-change hook did not report (the node was in
// boot-up already) is reported as a change from boot-up to boot-up.
void slaveBooted(MasterNode*, uint8_t nodeId) {
    const bool reported = bootupReported == nodeId;
    bootupReported = -1;
    if (!reported) queueSlaveState(nodeId, NS_INITIALISATION, NS_INITIALISATION);
}

void heartbeatLost(MasterNode*, uint8_t nodeId) {
    if (!heartbeatLostCallback.set.load()) return;
    Event e{};
    e.kind = Event::Kind::HeartbeatLost;
    e.nodeId = nodeId;
    enqueue(e);
}

void invalidState(MasterNode*, uint8_t nodeId, uint8_t byte) {
    if (!invalidStateCallback.set.load()) return;
    Event e{};
    e.kind = Event::Kind::InvalidState;
    e.nodeId = nodeId;
    e.newState = byte;
    enqueue(e);
}

void installHooks() {
    StackLock lock;
    TestMaster.emcy.onEmergencyDetail = queueEmergency;
    TestMaster.nmt.onSlaveStateChange = slaveStateChanging;
    TestMaster.nmt.onSlaveBootup = slaveBooted;
    TestMaster.nmt.onHeartbeatError = heartbeatLost;
    TestMaster.nmt.onInvalidState = invalidState;
}

}  // namespace

extern "C" {

void korbex_setEmergencyCallback(KorbexEmergencyCallback callback, void* user) {
    emergencyCallback.store(callback, user);
    installHooks();
}

void korbex_setSlaveStateCallback(KorbexSlaveStateCallback callback, void* user) {
    slaveStateCallback.store(callback, user);
    installHooks();
}

void korbex_setHeartbeatLostCallback(KorbexHeartbeatLostCallback callback, void* user) {
    heartbeatLostCallback.store(callback, user);
    installHooks();
}

void korbex_setInvalidStateCallback(KorbexInvalidStateCallback callback, void* user) {
    invalidStateCallback.store(callback, user);
    installHooks();
}

}  // extern "C"
