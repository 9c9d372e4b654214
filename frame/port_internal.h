#pragma once
// Port-layer helpers for the library frame (not used by the node core).
#include "frame/host_callback.h"
#include "frame/log_warning.h"
#include "frame/port.h"

// The port hooks initDLL installs: they show each frame to the host's
// callbacks as a record on the stack.
void forwardSentFrame(const CanFrame* frame);
void forwardReceivedFrame(const CanFrame* frame);
// True while the host has a send or a receive callback installed.
bool hostFrameCallbacksSet();

// True while the calling thread holds the node core's lock.
bool stackLockHeldHere();
// Runs fn on the calling thread as soon as it holds the node core's lock no
// more: at its outermost unlockStack, or at once when it holds none. Work
// that must not run under the lock (host event callbacks, the life cycle)
// is handed on this way. A function already waiting is not added again; the
// few slots are enough for the library's own users.
void runWhenStackUnlocked(void (*fn)());

// Called by freeDLL on the host's thread before the library stops, where it
// may wait (not under the node core's lock, not nested in a start or stop,
// not from a host callback): the motion layer registers one that brings the
// drives it moved to a stop while the master can still talk to them.
// One hook; null removes it.
void setBeforeStopHook(void (*hook)());
