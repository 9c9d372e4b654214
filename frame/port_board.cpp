// The board slots: opening and closing a board, and the receive thread that
// reads its adapter and delivers each frame to the host's receive hook and
// the node core's dispatcher.
#include "frame/port.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include "driver/can_driver.h"
#include "frame/port_internal.h"
#include "frame/port_shared.h"
#include "frame/realtime.h"
#include "korbex/lifecycle.h"

using namespace portlayer;

namespace {

// Longest text of a board descriptor that the open-failure message shows.
constexpr size_t kShownDescriptorText = 15;

// Longest wait of one adapter read of the receive thread. The adapter ends
// it as soon as a frame arrives (the stand-in also at a close, an unplug or
// a lost interface), so a longer wait costs no latency, and each read that
// ends empty is a wake-up of an idle library. The bound only sets how often
// an idle thread looks at its slot when the adapter's close does not end
// the wait: kept well inside the 1000 ms a close waits for the thread to
// end, so it still ends within one read there.
constexpr uint32_t kReceiveWaitMs = 500;

// Longest wait of the receive thread standing aside while a host thread
// reads the adapter for longer than kStandAside (that thread wakes it when
// it stops reading; the bound is for a close no wait of the adapter ends).
constexpr auto kAsideWhileHostReads = std::chrono::milliseconds(50);

// The frame reaches the host's receive hook, then the dispatcher; false
// when the slot is no longer this thread's.
bool deliverFrame(BoardSlot* slot, uint32_t generation, const BoardOwner& owner, const CanFrame& frame) {
    auto mine = [slot, generation] { return slot->heldBy(generation); };
    if (!mine()) return false;  // closed while we were reading: the frame is not ours to deliver
    CanFrame copy = frame;
    if (FrameHook hook = receiveHook.load()) hook(&copy);
    if (!mine()) return false;
    StackLock lock;
    owner.dispatch(owner.node, &copy);
    return true;
}

void receiveLoop(BoardSlot* slot, uint32_t generation, BoardOwner owner, std::shared_ptr<Worker> self) {
    libraryContext = true;
    raiseToRealTime(kReceivePriority);
    ReaderGate& gate = slot->gate;
    auto mine = [slot, generation] { return slot->heldBy(generation); };
    while (mine()) {
        CanFrame frame{};
        bool handedOn = false;
        bool held = takeBatchedFrame(&frame);  // frames of the last adapter read come first
        if (!held) {
            std::unique_lock<std::mutex> g(gate.mutex);
            if (!gate.handoff.empty()) {
                frame = gate.handoff.front();
                gate.handoff.pop_front();
                handedOn = held = true;
            } else if (gate.hostReading || gate.hostWaiting > 0 || Clock::now() - gate.lastHostWait < kStandAside) {
                gate.receiverAside = true;
                if (gate.hostReading) {
                    // A host thread that has read for kStandAside tells us
                    // when it lets go; before that we look ourselves.
                    const auto reading = Clock::now() - gate.hostReadingSince;
                    gate.cv.wait_for(g, reading < kStandAside ? kStandAside - reading : kAsideWhileHostReads);
                } else if (gate.hostWaiting > 0) {
                    // A host thread waits without reading: it reads now.
                    gate.asideForHost.fetch_add(1);
                    g.unlock();
                    wakeStackWaiters();
                    g.lock();
                    if (!gate.hostReading && gate.hostWaiting > 0) gate.cv.wait_for(g, kStandAside);
                } else {
                    // Back-to-back transfers: the next one may come.
                    gate.cv.wait_for(g, kStandAside - (Clock::now() - gate.lastHostWait));
                }
                continue;
            } else {
                gate.receiverAside = false;
            }
        }
        if (!held) {
            const auto polled = Clock::now();
            const AdapterRead read = receiveFrameWaiting(&frame, kReceiveWaitMs);
            if (read == AdapterRead::DeviceLost) {
                // Not while the board closes: a reconnect would open the device again.
                std::lock_guard<std::mutex> lk(slot->closeMutex);
                if (mine()) reconnectAdapter();
                continue;
            }
            if (read == AdapterRead::None) {
                // An adapter that ignores the wait and returns at once when it
                // has nothing would make this a busy loop, which at a
                // real-time priority no yield ends: pause briefly then.
                if (Clock::now() - polled < std::chrono::microseconds(20))
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
        }
        const bool delivered = deliverFrame(slot, generation, owner, frame);
        if (handedOn) {
            std::lock_guard<std::mutex> g(gate.mutex);
            --gate.undelivered;
        }
        if (!delivered) break;
    }
    markDone(self);
}

}  // namespace

BoardSlot* openBoard(const BoardDescriptor* descriptor, const BoardOwner& owner) {
    if (!owner.node || !owner.board || !owner.dispatch) return nullptr;
    if (boardOf(owner)) closeBoard(owner);
    const char* busname = descriptor && descriptor->busname ? descriptor->busname : "";
    const char* baudrate = descriptor && descriptor->baudrate ? descriptor->baudrate : "";

    // Reserve the lowest free slot (inUse 2: opening), then open without
    // holding any lock: the driver logs, and a host log handler may call in.
    BoardSlot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lk(slotMutex());
        for (int i = 0; i < kBoardSlots && !slot; ++i) {
            uint8_t freeSlot = 0;
            if (slots()[i].inUse.compare_exchange_strong(freeSlot, 2)) slot = &slots()[i];
        }
    }
    uintptr_t handle = slot ? canOpen_driver(descriptor) : 0;
    if (!handle) {
        if (slot) slot->inUse = 0;
        std::printf("CanOpen : Cannot open board {busname='%.*s',baudrate='%.*s'}\n",
                    static_cast<int>(strnlen(busname, kShownDescriptorText)), busname,
                    static_cast<int>(strnlen(baudrate, kShownDescriptorText)), baudrate);
        std::fflush(stdout);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(slotMutex());
        // A thread left over from this slot's previous use may still be
        // running (it did not end in time); its generation no longer matches.
        uint32_t generation = slot->generation.load() + 1;
        slot->generation = generation;
        {
            std::lock_guard<std::mutex> g(slot->gate.mutex);
            slot->gate.receiverAside = false;  // the new receive thread reads first
            slot->gate.handoff.clear();
            slot->gate.undelivered = 0;
        }
        slot->handle = handle;
        slot->node = owner.node;
        slot->dispatch = owner.dispatch;
        slot->inUse = 1;
        slot->receiveThread = startThread(receiveLoop, slot, generation, owner);
    }
    StackLock lock;
    *owner.board = slot;
    return slot;
}

int32_t closeBoard(const BoardOwner& owner) {
    if (!owner.board) return 0;
    BoardSlot* slot = nullptr;
    {
        StackLock lock;
        slot = *owner.board;
        *owner.board = nullptr;  // senders drop frames from here on
    }
    if (!slot) return 0;
    std::shared_ptr<Worker> worker;
    uintptr_t handle;
    {
        std::lock_guard<std::mutex> lk(slotMutex());
        worker = std::move(slot->receiveThread);
        handle = slot->handle;
    }
    // Not under the stack lock: the receive thread takes it for each frame.
    // The adapter is closed first: that ends the receive thread's wait for a
    // frame at once, and the thread, no longer the slot's, then ends.
    int32_t result;
    {
        std::lock_guard<std::mutex> lk(slot->closeMutex);
        slot->generation.fetch_add(1);
        result = canClose_driver(handle);
    }
    slot->gate.cv.notify_all();  // a receive thread standing aside ends too
    stopThread(worker);
    slot->inUse = 0;
    return result;
}
