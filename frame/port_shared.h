#pragma once
// What the files of the real port layer share: its threads, the board slots
// with the gate that decides who reads a board's adapter, the frame hooks and
// the time base of the alarm scheduler. Not for the node core (it sees only
// frame/port.h) nor the rest of the library frame (frame/port_internal.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include "frame/port.h"

namespace portlayer {

using Clock = std::chrono::steady_clock;

constexpr int kBoardSlots = 16;

// Real-time priorities of the alarm and receive threads where the process
// may use one (see raiseToRealTime). The alarm thread is one higher, so that
// a flood of frames does not hold back SYNC and time-outs on a shared core.
constexpr int kReceivePriority = 10;
constexpr int kAlarmPriority = 11;

// How long the receive thread keeps standing aside after a host thread last
// waited for an answer: back-to-back transfers then find it aside. Frames
// that come while neither reads wait at most about this long.
constexpr auto kStandAside = std::chrono::milliseconds(1);

// Set for good on the library's own threads, and for the time of a host
// frame hook on any thread.
extern thread_local bool libraryContext;

extern std::atomic<FrameHook> sendHook;
extern std::atomic<FrameHook> receiveHook;

// A thread we can wait for with a time limit.
struct Worker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// Runs routine(args..., worker) on a new thread; the routine calls markDone
// when it ends.
template <typename Routine, typename... Args>
std::shared_ptr<Worker> startThread(Routine routine, Args... args) {
    auto w = std::make_shared<Worker>();
    w->thread = std::thread(routine, args..., w);
    return w;
}
void markDone(const std::shared_ptr<Worker>& w);
// Waits a bounded time for the thread to end; one that does not is left to
// end on its own.
void stopThread(const std::shared_ptr<Worker>& w);

// The node lock itself (created once and kept).
void createStackLock();

// Starts the scheduler's time base now, unless an alarm thread runs on the
// old one (moving it would shift every armed alarm).
void restartTimeBase();

// Who reads the board's adapter. The receive thread does, except while a
// host thread waits for the answer of a blocking transfer and the receive
// thread has stood aside: then the waiting thread reads the adapter itself
// and dispatches the answer on its own thread (one wake-up less per
// exchange). Every frame it may not dispatch itself (one that is no answer
// to a client transfer, or any frame while the host has frame callbacks,
// which run on the receive thread) it hands to the receive thread in order,
// and it dispatches nothing itself while any of those is not yet delivered.
// Only one thread reads the adapter at a time: the receive thread reads only
// while no host thread does, a host thread only while the receive thread
// stands aside holding no frame. A host thread that began its wait while the
// receive thread was reading sleeps until the receive thread stands aside for
// it (asideForHost counts those moments) and then reads. The receive thread
// standing aside looks at the gate again kStandAside after a host thread
// began to read, and from then on when that thread tells it that it let go
// (a host thread that read no longer than that tells nobody: back-to-back
// short exchanges cost no wake-up of the receive thread each).
struct ReaderGate {
    std::mutex mutex;
    std::condition_variable cv;    // wakes the receive thread standing aside
    bool receiverAside = false;    // the receive thread neither reads nor holds a frame it read
    bool hostReading = false;
    Clock::time_point hostReadingSince{};
    int hostWaiting = 0;           // host threads in waitStackEvent that may read
    Clock::time_point lastHostWait{};
    std::deque<CanFrame> handoff;  // read by a host thread, for the receive thread to deliver
    int undelivered = 0;           // handed on and not yet dispatched
    std::atomic<uint32_t> asideForHost{0};  // bumped when the receive thread stands aside for a waiting host
};

// Wakes the host threads asleep in waitStackEvent to look again (the receive
// thread stood aside for them). Called without the gate's mutex.
void wakeStackWaiters();

// When the alarm thread next wakes for an alarm; Clock::time_point::max()
// when none is armed. An alarm changes what a host thread waits for without
// a frame (a transfer's time-out): a host thread reading the adapter bounds
// its read by it.
Clock::time_point nextAlarmDue();

}  // namespace portlayer

struct BoardSlot {
    std::atomic<uint8_t> inUse{0};
    std::atomic<uint32_t> generation{0};  // tells a late receive thread that the slot is no longer its own
    uintptr_t handle = 0;
    std::shared_ptr<portlayer::Worker> receiveThread;
    MasterNode* node = nullptr;
    FrameDispatcher dispatch = nullptr;  // the node core's, for node's frames
    std::mutex closeMutex;  // a close and the receive thread's reconnect exclude each other
    portlayer::ReaderGate gate;

    // Still the slot that was opened as this generation.
    bool heldBy(uint32_t gen) const { return inUse.load() == 1 && generation.load() == gen; }
};

namespace portlayer {
BoardSlot* slots();  // kBoardSlots of them
std::mutex& slotMutex();
}  // namespace portlayer
