#pragma once
// Deterministic port for node-core tests (tests/canopen, tests/master).
//
// Implements every function of frame/port.h without threads:
//  - a hand-stepped clock of microseconds, driven in milliseconds or
//    microseconds; advance(ms) moves it and, like the
//    alarm thread, wakes at each programmed one-shot expiry on the way
//    (moves the time base to the tick, runs runDueAlarms under the lock),
//    possibly many times within one advance;
//  - a recorder of every armHardwareTimer call;
//  - a recorder of every frame given to sendFrame with a non-null slot
//    (attach() gives a node the fake board); sendFrame with a null slot
//    returns 1 and records nothing, as the real port does;
//  - a real recursive mutex behind lockStack/unlockStack;
//  - waitStackEvent(maxMs) advances the clock by maxMs (alarms fire).
//
// Every test process starts from the state at load; reset() brings the fake
// back there (it does not touch the node core's own static state).
#include <cstdint>
#include <string>
#include <vector>
#include "frame/port.h"

namespace fakeport {

// Clock back to startTick, no expiry programmed, recorders cleared, sends
// succeed, hooks cleared. startTick lets a test run across the 32-bit wrap.
void reset(uint32_t startTick = 0);

// ---- clock and timer -------------------------------------------------------
uint32_t now();                   // the fake tick counter, ms (wraps as a 32-bit tick does)
uint64_t nowUs();                 // the clock in us since the last reset(0)
// Steps the clock, firing due wake-ups on the way; an expiry that passed
// during hold() is run first, at the current tick.
void advance(uint32_t ms);
void advanceUs(uint64_t us);
void wakeNowIfDue();              // advance(0): fires an expiry programmed for "now" or passed
// Moves to the programmed expiry, lets lockDelayMs pass (the alarm thread
// waits for the lock), then wakes there. Does nothing when no expiry is
// programmed.
void wakeLate(uint32_t lockDelayMs);
// Moves the clock by ms while the alarm thread cannot run (another thread
// holds the lock): expiries on the way are not served until the next
// advance() or wakeNowIfDue(). The test may arm alarms in between.
void hold(uint32_t ms);
bool timerProgrammed();           // a one-shot expiry is pending
uint32_t timerExpiry();           // its absolute tick (valid if programmed)
uint64_t timerExpiryUs();         // the same in us
uint32_t wakeCount();             // runDueAlarms runs done by advance()
// Every expiry programmed, in order, in ms (rounded up; 0xFFFFFFFF cancels)
// and in us (0xFFFFFFFFFFFFFFFF cancels).
std::vector<uint32_t> timerCalls();
const std::vector<uint64_t>& timerCallsUs();
void clearTimerCalls();

// ---- frames ----------------------------------------------------------------
BoardSlot* board();               // the fake board (non-null)
void attach(MasterNode* node);    // node->board = board()
const std::vector<CanFrame>& sent();        // frames sendFrame accepted or refused on a board
std::vector<std::string> sentTrace();       // the same as candump texts
void clearSent();
void setSendResult(uint8_t result);         // nonzero: sendFrame reports failure (frame still recorded)

// Hands a frame to the dispatcher as a receive thread would: receive hook,
// then dispatchFrame under the lock.
void receive(MasterNode* node, const CanFrame& frame);
void receive(MasterNode* node, const std::string& candump);

// ---- host wake-ups ---------------------------------------------------------
uint32_t signalCount();           // signalStackEvent calls since reset

// ---- candump text ----------------------------------------------------------
// "601#4000100000000000"; a remote frame is "701#R", with a length "701#R1"
// (candump/candump.h). fromCandump throws std::invalid_argument on text that
// is no 11-bit frame: a mistyped frame fails the test that wrote it.
std::string toCandump(const CanFrame& frame);
CanFrame fromCandump(const std::string& text);

}  // namespace fakeport
