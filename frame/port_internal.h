#pragma once
// Port-layer helpers for the library frame (not used by the node core).
#include "frame/port.h"

// The node's board slot, or null; read under the lock.
BoardSlot* boardOf(MasterNode* node);

// The port hooks initDLL installs: they show each frame to the host's
// callbacks as a record on the stack.
void forwardSentFrame(const CanFrame* frame);
void forwardReceivedFrame(const CanFrame* frame);
