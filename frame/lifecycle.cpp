// The library's life cycle as the host sees it: start, stop, last error,
// the host's frame callbacks and raw sending.
#include <QDebug>
#include "frame/log.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include "canopen/alarm.h"
#include "canopen/node.h"
#include "frame/last_error.h"
#include "frame/port.h"
#include "frame/port_internal.h"
#include "korbex/ext_start.h"
#include "korbex/lifecycle.h"
#include "master/test_master.h"

namespace {

std::atomic<int32_t> LastError{0};
std::atomic<CanFrameCallBack> hostSendCallback{nullptr};
std::atomic<CanFrameCallBack> hostReceiveCallback{nullptr};
std::atomic<bool> boardOpened{false};  // set by every initDLL that opened the board; never cleared

constexpr uint32_t kRefused = 0xFFFFFFFFu;

// Serialises initDLL and freeDLL of different host threads (opening and
// closing the board); not the node core's lock, which closing must not hold.
//
// Lock order: this mutex, then the node core's lock. Whoever holds this
// mutex may wait for a receive thread to end (closing the board), so no
// thread that holds the node core's lock and no library thread ever waits for
// it. A start or stop asked for from such a place (a host callback, or a
// nested call inside initDLL or freeDLL) is queued instead; the calls run in
// the order they were asked for, by whichever thread holds the mutex next,
// before it lets go of it.
std::mutex& lifeCycleMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

thread_local bool holdsLifeCycle = false;  // this thread holds lifeCycleMutex

std::atomic<void (*)()> beforeStopHook{nullptr};

// The hook before a stop, where waiting is safe.
void runBeforeStopHook() {
    void (*hook)() = beforeStopHook.load();
    if (!hook || holdsLifeCycle || runningHostCallback() || stackLockHeldHere()) return;
    hook();
}

struct LifeCycleRequest {
    bool start;  // initDLL(bitRate) or korbex_start; else freeDLL
    int32_t bitRate;
    uint8_t nodeId;  // the master's node id, 0 for initDLL
    bool join;       // join a running bus: nothing sent at the start
};

// Requests not run yet. Bounded: when callbacks ask faster than the requests
// can run, the oldest is dropped, so the end state is still the one the last
// calls ask for.
constexpr size_t kPendingLimit = 32;
struct PendingRequests {
    std::mutex mutex;
    LifeCycleRequest items[kPendingLimit];
    size_t first = 0;
    size_t count = 0;
};
PendingRequests& pending() {
    static PendingRequests* p = new PendingRequests();
    return *p;
}

void enqueue(const LifeCycleRequest& request) {
    PendingRequests& p = pending();
    std::lock_guard<std::mutex> lk(p.mutex);
    if (p.count == kPendingLimit) {
        p.first = (p.first + 1) % kPendingLimit;
        --p.count;
    }
    p.items[(p.first + p.count) % kPendingLimit] = request;
    ++p.count;
}

bool dequeue(LifeCycleRequest* request) {
    PendingRequests& p = pending();
    std::lock_guard<std::mutex> lk(p.mutex);
    if (p.count == 0) return false;
    *request = p.items[p.first];
    p.first = (p.first + 1) % kPendingLimit;
    --p.count;
    return true;
}

bool anyPending() {
    PendingRequests& p = pending();
    std::lock_guard<std::mutex> lk(p.mutex);
    return p.count != 0;
}

bool startLibrary(const LifeCycleRequest& request);
void stopLibrary();

bool run(const LifeCycleRequest& request) {
    if (request.start) return startLibrary(request);
    stopLibrary();
    return true;
}

// With lifeCycleMutex taken by this thread.
void runQueued() {
    LifeCycleRequest request;
    while (dequeue(&request)) run(request);
}

// With lifeCycleMutex taken by this thread: runs every queued request and
// lets go of the mutex. A request queued after the last look but before the
// unlock is run by taking the mutex again, unless another thread got it
// first (that one runs it then).
void runQueuedAndUnlock() {
    for (;;) {
        holdsLifeCycle = true;
        runQueued();
        holdsLifeCycle = false;
        lifeCycleMutex().unlock();
        if (!anyPending() || !lifeCycleMutex().try_lock()) return;
    }
}

// Runs what is queued unless another thread holds the mutex (which runs it
// then). Never waits.
void runQueuedIfFree() {
    if (holdsLifeCycle || stackLockHeldHere()) return;
    if (!lifeCycleMutex().try_lock()) return;
    runQueuedAndUnlock();
}

// initDLL and freeDLL. A call from a host thread waits for its turn and runs
// at once. One made where waiting could deadlock (under the node core's lock,
// inside another initDLL or freeDLL, from a host callback while another
// thread starts or stops the library) is queued and runs as soon as that is
// safe; initDLL then returns true, the outcome not being known yet.
bool lifeCycleCall(const LifeCycleRequest& request) {
    if (holdsLifeCycle) {  // nested: runs when the outer call is done
        enqueue(request);
        return true;
    }
    if (stackLockHeldHere()) {
        enqueue(request);
        runWhenStackUnlocked(runQueuedIfFree);
        return true;
    }
    if (runningHostCallback()) {
        // A library thread: the holder may be waiting for this very thread.
        if (!lifeCycleMutex().try_lock()) {
            enqueue(request);
            runQueuedIfFree();  // the holder may have let go meanwhile
            return true;
        }
    } else {
        lifeCycleMutex().lock();
    }
    holdsLifeCycle = true;
    runQueued();  // asked for before this call
    const bool result = run(request);
    runQueuedAndUnlock();
    return result;
}

}  // namespace

void setBeforeStopHook(void (*hook)()) { beforeStopHook = hook; }

void setLastError(LastErrorCode code) { LastError = code; }
int32_t lastError() { return LastError; }

namespace {

void forwardTo(CanFrameCallBack callback, const CanFrame* frame) {
    if (!callback || !frame) return;
    CanFrame record;
    std::memset(&record, 0, sizeof record);
    record.cobId = frame->cobId;
    record.rtr = frame->rtr;
    record.len = frame->len > 8 ? 8 : frame->len;
    std::memcpy(record.data, frame->data, record.len);
    HostCallbackScope scope;
    callback(&record);
}

bool startLibrary(const LifeCycleRequest& request) {
    const int32_t bitRate = request.bitRate;
    setSendHook(forwardSentFrame);
    setReceiveHook(forwardReceivedFrame);
    initPortLayer();
    if (boardOpened.load()) {
        closeBoard(boardOwnerOf(&TestMaster));
        setLastError(LAST_ERROR_NONE);
    }
    char rate[16];
    std::snprintf(rate, sizeof rate, "%ld", static_cast<long>(bitRate));
    BoardDescriptor board{"1", rate};
    if (!openBoard(&board, boardOwnerOf(&TestMaster))) {
        qCDebug(lcLifecycle) << "-------------Cannot open Master Board";
        setLastError(LAST_ERROR_BOARD_NOT_OPENED);
        releasePortLayer();
        return false;
    }
    boardOpened = true;
    {
        StackLock lock;
        // As setNodeId, and also back to 0 after an earlier korbex_start gave
        // another id; from 0 to 0 (every initDLL) nothing changes.
        changeNodeId(&TestMaster, request.nodeId);
        if (request.join) {
            joinPreOperational(&TestMaster);
        } else {
            setNodeState(&TestMaster, NS_INITIALISATION);
            setNodeState(&TestMaster, NS_PRE_OPERATIONAL);
            setNodeState(&TestMaster, NS_OPERATIONAL);
        }
    }
    startAlarmThread(runDueAlarms);
    return true;
}

void stopLibrary() {
    if (boardOpened.load()) closeBoard(boardOwnerOf(&TestMaster));
    setLastError(LAST_ERROR_NONE);
}

}  // namespace

void forwardSentFrame(const CanFrame* frame) { forwardTo(hostSendCallback.load(), frame); }
void forwardReceivedFrame(const CanFrame* frame) { forwardTo(hostReceiveCallback.load(), frame); }
bool hostFrameCallbacksSet() { return hostSendCallback.load() || hostReceiveCallback.load(); }

extern "C" {

bool initDLL(int32_t bitRate) { return lifeCycleCall(LifeCycleRequest{true, bitRate, 0, false}); }

void freeDLL(void) {
    runBeforeStopHook();
    lifeCycleCall(LifeCycleRequest{false, 0, 0, false});
}

int32_t korbex_start(int32_t baudKbps, int32_t nodeId, uint32_t flags) {
    if (nodeId < 0 || nodeId > 127 || (flags & ~KORBEX_START_JOIN) != 0) return 0;
    const LifeCycleRequest request{true, baudKbps, static_cast<uint8_t>(nodeId), (flags & KORBEX_START_JOIN) != 0};
    return lifeCycleCall(request) ? 1 : 0;
}

int32_t getLastError(void) { return lastError(); }

void setSendDataCallBack(CanFrameCallBack callback) { hostSendCallback = callback; }
void setReceiveDataCallBack(CanFrameCallBack callback) { hostReceiveCallback = callback; }

bool setLocalNodeState(uint32_t state) {
    StackLock lock;
    return setNodeState(&TestMaster, state) != kRefused;
}

bool sendCanData(uint16_t cobId, const uint8_t* data, int32_t length) {
    if (length < 0 || length > 8) return false;
    if (length > 0 && !data) return false;
    CanFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.cobId = cobId;
    frame.rtr = 0;
    frame.len = static_cast<uint8_t>(length);
    if (length > 0) std::memcpy(frame.data, data, static_cast<size_t>(length));
    StackLock lock;
    return sendFrame(TestMaster.board, &frame) == 0;
}

}  // extern "C"
