#pragma once
// The port layer: the node core's only road to time, frames and the lock.
// frame/port*.cpp is the real one (threads, one-shot timer, board slots);
// tests/support/fake_port.cpp is a deterministic one (hand-stepped clock,
// frame recorder) that node-core tests link instead.
#include <cstdint>
#include "frame/can_frame.h"

struct MasterNode;
struct BoardSlot;  // opaque outside the port implementation

// BoardDescriptor {busname, baudrate} comes with the public header (the
// driver's canOpen_driver takes it).

using AlarmCallback = void (*)(MasterNode* node, uint32_t id);
using FrameHook = void (*)(const CanFrame* frame);

void initPortLayer();
void releasePortLayer();

// The one recursive lock of the node core.
void lockStack();
void unlockStack();
struct StackLock {
    StackLock() { lockStack(); }
    ~StackLock() { unlockStack(); }
    StackLock(const StackLock&) = delete;
    StackLock& operator=(const StackLock&) = delete;
};

// The alarm scheduler, run by the alarm thread at each of its wake-ups with
// the lock held, right after the time base moved forward by elapsedUs
// microseconds (the node core hands its own, runDueAlarms, to the port).
using AlarmRunner = void (*)(uint64_t elapsedUs);

// Starts the alarm thread, one for the process (a repeated start reuses it),
// with run as the scheduler it runs. startup, when given, runs on it at its
// next wake-up with the lock held, as an alarm due at once (node null, id 0).
void startAlarmThread(AlarmRunner run, AlarmCallback startup = nullptr);
// Runs exitFn (when given) under the lock, then ends the alarm thread.
void stopAlarmThread(AlarmCallback exitFn);
// Time as the alarm scheduler counts it: whole microseconds from a time
// base that the alarm thread moves forward at each wake-up by whole
// microseconds only, to the last microsecond mark before the moment it got
// the lock, so that deadlines keep their place from one wake-up to the next.
//
// elapsedUs: microseconds since the time base; the scheduler's "now".
// Rounded up, so that a deadline counted from it never lies before the
// moment it was taken; on the alarm thread while it runs alarm functions
// rounded down, so that alarms they arm count from the wake-up that runs
// them.
// armHardwareTimerUs: one expiry, us after the scheduler's now (the time
// base plus what elapsedUs last returned; the time base itself right after a
// wake-up); re-programming replaces it, 0xFFFFFFFFFFFFFFFF cancels it.
void armHardwareTimerUs(uint64_t us);
uint64_t elapsedUs();
// The same in whole milliseconds, as the port layer's interface has them:
// elapsedMs rounds as elapsedUs does, to the millisecond, and moves the
// scheduler's now to that millisecond; armHardwareTimer(ms) programs ms
// milliseconds after it, 0xFFFFFFFF cancels.
void armHardwareTimer(uint32_t ms);
uint32_t elapsedMs();

// The node core's entry for a received frame, run with the lock held.
using FrameDispatcher = void (*)(MasterNode* node, const CanFrame* frame);

// A node as the port layer serves it: the node (handed back to dispatch),
// where the node keeps its board slot (openBoard sets it, closeBoard clears
// it, both under the lock) and the dispatcher that gets each frame its
// board receives. The node core hands its own (boardOwnerOf in
// canopen/node.h); the port knows nothing of the node record.
struct BoardOwner {
    MasterNode* node;
    BoardSlot** board;
    FrameDispatcher dispatch;
};

// Opens a board for the owner, closing the one it had first; null when no
// board could be opened (or no owner was given).
BoardSlot* openBoard(const BoardDescriptor* descriptor, const BoardOwner& owner);
// Closes the owner's board; 0 when it had none, else the driver's result.
int32_t closeBoard(const BoardOwner& owner);
// The owner's board slot, or null; read under the lock.
BoardSlot* boardOf(const BoardOwner& owner);
uint8_t sendFrame(BoardSlot* slot, const CanFrame* frame);  // 0 sent, nonzero not
// Frames sendFrame could not send since the library was loaded (any thread).
uint64_t failedSends();
void setSendHook(FrameHook hook);
void setReceiveHook(FrameHook hook);

// True on the alarm thread and the receive threads, and on any thread while
// it runs a host frame hook: there a blocking SDO transfer could never see
// its answer, since it would hold up the thread or the lock that delivers it.
bool inLibraryContext();

// Wake-up of a host thread waiting on the node core (blocking SDO access).
// signalStackEvent is called with the lock held whenever a state a host
// thread may wait for has changed. waitStackEvent is called with the lock
// held exactly once by the caller; it releases the lock while it waits, for
// at most maxMs milliseconds or until the next signal, and takes it again.
void signalStackEvent();
void waitStackEvent(uint32_t maxMs);
