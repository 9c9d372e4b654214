// The port layer on standard C++ primitives: the node core's recursive lock,
// the library's threads, sendFrame and the frame hooks. The alarm thread and
// its one-shot timer are in port_timer.cpp, the board slots with their
// receive threads in port_board.cpp, a host thread's wait for the node core
// in port_wait.cpp.
#include "frame/port.h"
#ifdef __linux__
#include <pthread.h>
#endif
#include <atomic>
#include <mutex>
#include "driver/can_driver.h"
#include "frame/port_internal.h"
#include "frame/port_shared.h"

namespace portlayer {

thread_local bool libraryContext = false;
std::atomic<FrameHook> sendHook{nullptr};
std::atomic<FrameHook> receiveHook{nullptr};

}  // namespace portlayer

using namespace portlayer;

namespace {

// How long a stopping thread gets to end before we stop waiting for it.
constexpr auto kJoinLimit = std::chrono::milliseconds(1000);

// Everything threads touch lives on the heap and is never freed: library
// threads may still run while static objects are destroyed at exit.

// The one lock of the node core: recursive, and where the platform has it
// with priority inheritance, so that a normally scheduled thread holding it
// (a host call, a host callback) runs at the priority of the real-time
// alarm or receive thread waiting for it instead of being preempted by
// every other thread of the machine meanwhile.
class NodeLock {
public:
    NodeLock() {
#ifdef __linux__
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        const bool inherit = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0;
        if (pthread_mutex_init(&mutex_, &attr) != 0 && inherit) {
            pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE);
            pthread_mutex_init(&mutex_, &attr);
        }
        pthread_mutexattr_destroy(&attr);
#endif
    }
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;
#ifdef __linux__
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
#else
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
#endif
};

// Created once and kept, so that threads still running through a repeated
// or failed initDLL always find it valid.
NodeLock& stackMutex() {
    static NodeLock* m = new NodeLock();
    return *m;
}

}  // namespace

namespace portlayer {

void createStackLock() { stackMutex(); }

void markDone(const std::shared_ptr<Worker>& w) {
    {
        std::lock_guard<std::mutex> lk(w->mutex);
        w->done = true;
    }
    w->cv.notify_all();
}

// Waits up to the join limit. A thread that has not ended by then is left
// to end on its own (it has been told to): ending it by force could leave
// the node core's lock taken forever.
void stopThread(const std::shared_ptr<Worker>& w) {
    if (!w || !w->thread.joinable()) return;
    if (w->thread.get_id() == std::this_thread::get_id()) {
        w->thread.detach();  // stopping ourselves: we end when we return
        return;
    }
    std::unique_lock<std::mutex> lk(w->mutex);
    bool ended = w->cv.wait_for(lk, kJoinLimit, [&w] { return w->done; });
    lk.unlock();
    if (ended) {
        w->thread.join();
    } else {
        logPortWarning("CanOpen : thread did not end within 1000 ms, left to finish");
        w->thread.detach();
    }
}

BoardSlot* slots() {
    static BoardSlot* table = new BoardSlot[kBoardSlots];
    return table;
}
std::mutex& slotMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

}  // namespace portlayer

void initPortLayer() {
    createStackLock();
    restartTimeBase();
}

// The lock stays: threads started by an earlier initDLL may still use it.
void releasePortLayer() {}

namespace {
// How often this thread holds the lock, and what it runs once it holds it no
// more (see runWhenStackUnlocked).
thread_local int stackDepth = 0;
constexpr int kAfterUnlockSlots = 4;
thread_local void (*afterUnlock[kAfterUnlockSlots])() = {};

void runAfterUnlock() {
    for (auto& slot : afterUnlock) {
        if (void (*fn)() = slot) {
            slot = nullptr;
            fn();
        }
    }
}
}  // namespace

void lockStack() {
    stackMutex().lock();
    ++stackDepth;
}
void unlockStack() {
    --stackDepth;
    stackMutex().unlock();
    if (stackDepth == 0) runAfterUnlock();
}

bool stackLockHeldHere() { return stackDepth > 0; }

void runWhenStackUnlocked(void (*fn)()) {
    if (!fn) return;
    if (stackDepth == 0) {
        fn();
        return;
    }
    for (auto& slot : afterUnlock)
        if (slot == fn) return;
    for (auto& slot : afterUnlock) {
        if (!slot) {
            slot = fn;
            return;
        }
    }
}

namespace {
std::atomic<uint64_t> sendFailures{0};
}  // namespace

uint8_t sendFrame(BoardSlot* slot, const CanFrame* frame) {
    if (!slot || !frame || slot->inUse.load() != 1) {
        sendFailures.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    // Not an 11-bit identifier: refused before anyone sees it, since the
    // adapter would send it as another frame.
    if (frame->cobId > 0x7FF) {
        sendFailures.fetch_add(1, std::memory_order_relaxed);
        return 0xFF;
    }
    if (FrameHook hook = sendHook.load()) {
        const bool outer = libraryContext;
        libraryContext = true;
        hook(frame);
        libraryContext = outer;
    }
    const uint8_t result = canSend_driver(slot->handle, frame);
    if (result != 0) sendFailures.fetch_add(1, std::memory_order_relaxed);
    return result;
}

uint64_t failedSends() { return sendFailures.load(std::memory_order_relaxed); }

void setSendHook(FrameHook hook) { sendHook = hook; }
void setReceiveHook(FrameHook hook) { receiveHook = hook; }

bool inLibraryContext() { return libraryContext; }

BoardSlot* boardOf(const BoardOwner& owner) {
    if (!owner.board) return nullptr;
    StackLock lock;
    return *owner.board;
}
