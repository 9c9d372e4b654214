// A host thread's wait for the node core (blocking SDO access): the signal
// of a changed state, and the wait, during which the waiting thread may read
// the board's adapter itself while the receive thread stands aside.
#include "frame/port.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include "driver/can_driver.h"
#include "frame/port_internal.h"
#include "frame/port_shared.h"

using namespace portlayer;

namespace {
// A change the waiting host threads look for. The generation counts the
// changes; a signal wakes the waiters only when there are any (a host thread
// that reads the adapter itself dispatches its answer and sees the change
// without being woken), and only once the signalling thread lets go of the
// node lock: a waiter woken while the signaller still holds it would only
// wake to block on the lock, one more sleep and wake-up per exchange.
struct StackEvent {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<uint64_t> generation{0};
    std::atomic<int> sleepers{0};  // host threads in (or about to enter) the wait on cv
};
StackEvent& stackEvent() {
    static StackEvent* e = new StackEvent();
    return *e;
}

}  // namespace

void portlayer::wakeStackWaiters() {
    StackEvent& e = stackEvent();
    if (e.sleepers.load() == 0) return;
    // Taking the mutex orders the wake after a sleeper's look at what it
    // waits for: it either saw the change or is asleep and gets the wake.
    { std::lock_guard<std::mutex> lk(e.mutex); }
    e.cv.notify_all();
}

void signalStackEvent() {
    StackEvent& e = stackEvent();
    e.generation.fetch_add(1);
    // The generation is counted before any sleeper could be missed: a sleeper
    // registers first and looks at the generation after (both sequentially
    // consistent), so either it sees this change or it is counted here.
    if (e.sleepers.load() == 0) return;
    if (stackLockHeldHere())
        runWhenStackUnlocked(wakeStackWaiters);
    else
        wakeStackWaiters();
}

namespace {

uint64_t stackEventGeneration() { return stackEvent().generation.load(); }

// The board a waiting host thread may read for itself: the one open board,
// while neither the host nor a test has frame hooks of its own in place
// (those run on the receive thread). Called with the node lock held.
BoardSlot* boardReadableByHost(uint32_t* generation, BoardOwner* owner) {
    const FrameHook send = sendHook.load(), receive = receiveHook.load();
    if ((send && send != forwardSentFrame) || (receive && receive != forwardReceivedFrame) || hostFrameCallbacksSet())
        return nullptr;
    BoardSlot* found = nullptr;
    std::lock_guard<std::mutex> lk(slotMutex());
    for (int i = 0; i < kBoardSlots; ++i) {
        BoardSlot& slot = slots()[i];
        if (slot.inUse.load() != 1) continue;
        if (found) return nullptr;  // more than one board: leave them to their threads
        found = &slot;
    }
    if (found) {
        *generation = found->generation.load();
        *owner = BoardOwner{found->node, nullptr, found->dispatch};
    }
    return found;
}

// An answer to a transfer of the master's SDO client; dispatching it runs
// nothing of the host's.
bool clientAnswer(const CanFrame& frame) { return !frame.rtr && frame.cobId >= 0x581 && frame.cobId <= 0x5FF; }

// After an alarm is due, how long a reading host thread gives the alarm
// thread to run it before it reads again.
constexpr auto kAfterAlarm = std::chrono::milliseconds(1);

// Reads the adapter on the waiting host thread until the node core
// signals a change (the awaited one, usually) or until the deadline.
// Called without the node lock, as the gate's reader. Each read ends by
// the next alarm at the latest: an alarm (the transfer's own time-out)
// changes the state without a frame, and nothing ends an adapter read then.
// True when it stopped because the adapter is lost or the board closed
// (the receive thread's to handle).
bool readAsHost(BoardSlot* slot, uint32_t generation, const BoardOwner& owner, uint64_t seen,
                Clock::time_point deadline) {
    ReaderGate& gate = slot->gate;
    auto mine = [slot, generation] { return slot->heldBy(generation); };
    auto handOn = [&gate](const CanFrame& frame) {
        {
            std::lock_guard<std::mutex> g(gate.mutex);
            gate.handoff.push_back(frame);
            ++gate.undelivered;
        }
        gate.cv.notify_one();
    };
    bool lost = false;
    for (;;) {
        const auto now = Clock::now();
        if (stackEventGeneration() != seen || now >= deadline) break;
        if (!mine()) {
            lost = true;
            break;
        }
        auto until = deadline;
        const auto alarm = nextAlarmDue();
        if (alarm != Clock::time_point::max()) until = std::min(until, std::max(alarm, now) + kAfterAlarm);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        CanFrame frame{};
        const AdapterRead read = receiveFrameWaiting(&frame, static_cast<uint32_t>(left));
        if (read == AdapterRead::DeviceLost || (read != AdapterRead::None && !mine())) {
            lost = true;  // the receive thread reconnects, or the board is gone
            break;
        }
        if (read == AdapterRead::None) continue;
        bool own = clientAnswer(frame) && !hostFrameCallbacksSet();
        if (own) {
            std::lock_guard<std::mutex> g(gate.mutex);
            own = gate.undelivered == 0;  // frames handed on before it come first
        }
        if (!own) {
            handOn(frame);
            continue;
        }
        {
            StackLock lock;
            owner.dispatch(owner.node, &frame);
        }
    }
    // What the last read brought beyond the answer is the receive thread's.
    CanFrame rest{};
    while (takeBatchedFrame(&rest))
        if (mine()) handOn(rest);
    return lost;
}

}  // namespace

void waitStackEvent(uint32_t maxMs) {
    StackEvent& e = stackEvent();
    const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    const uint64_t seen = stackEventGeneration();
    auto done = [&] { return e.generation.load() != seen || Clock::now() >= deadline; };
    uint32_t generation = 0;
    BoardOwner owner{};
    BoardSlot* slot = boardReadableByHost(&generation, &owner);
    // Leaves the gate. After a wait that ended the receive thread keeps
    // standing aside a little longer (back-to-back transfers find it so);
    // after a lost adapter or a closed board it is woken to take over at
    // once.
    Clock::time_point readFrom{};
    auto leaveGate = [&](bool ended) {
        bool tell = !ended;
        {
            std::lock_guard<std::mutex> g(slot->gate.mutex);
            --slot->gate.hostWaiting;
            const auto now = Clock::now();
            slot->gate.lastHostWait = ended ? now : Clock::time_point{};
            // The receive thread waits to be told once this thread has read
            // for kStandAside (see ReaderGate).
            if (readFrom != Clock::time_point{} && now - readFrom >= kStandAside) tell = true;
        }
        if (tell) slot->gate.cv.notify_one();
        slot = nullptr;
    };
    uint32_t aside = 0;
    if (slot) {
        std::lock_guard<std::mutex> g(slot->gate.mutex);
        ++slot->gate.hostWaiting;
    }
    unlockStack();
    for (;;) {
        bool reading = false;
        if (slot) {
            std::lock_guard<std::mutex> g(slot->gate.mutex);
            reading = slot->gate.receiverAside && !slot->gate.hostReading && slot->gate.undelivered == 0;
            if (reading) {
                slot->gate.hostReading = true;
                slot->gate.hostReadingSince = readFrom = Clock::now();
            }
            aside = slot->gate.asideForHost.load();
        }
        if (reading) {
            const bool lost = readAsHost(slot, generation, owner, seen, deadline);
            {
                std::lock_guard<std::mutex> g(slot->gate.mutex);
                slot->gate.hostReading = false;
            }
            // A lost adapter or a closed board: the receive thread takes over
            // at once (it reconnects), and this thread only waits.
            if (lost) leaveGate(false);
        }
        if (done()) break;
        // Until a change, the deadline, or the receive thread standing aside
        // for this thread to read.
        e.sleepers.fetch_add(1);
        {
            std::unique_lock<std::mutex> lk(e.mutex);
            e.cv.wait_until(lk, deadline, [&] {
                return e.generation.load() != seen || (slot && slot->gate.asideForHost.load() != aside);
            });
        }
        e.sleepers.fetch_sub(1);
        if (done()) break;
    }
    if (slot) leaveGate(true);
    lockStack();
}
