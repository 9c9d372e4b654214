#pragma once
// The driver's calls for the port layer's receive thread, beside the
// exported entry points of korbex/lifecycle.h.
#include <cstdint>
#include "frame/can_frame.h"

enum class AdapterRead : uint8_t { Frame, None, DeviceLost };

// canReceive_driver with a wait: when the adapter holds no frame it is given
// up to waitMs milliseconds for one (the adapter's own wait, which ends as
// soon as a frame arrives). A lost device is reported, not reconnected: the
// caller decides whether the board is still its own (reconnectAdapter).
AdapterRead receiveFrameWaiting(CanFrame* frame, uint32_t waitMs);
// The next frame the calling thread's last adapter read brought and that it
// has not been handed yet; false when there is none (the adapter is not read).
bool takeBatchedFrame(CanFrame* frame);
// The reconnect canReceive_driver makes when the adapter reports the device lost.
void reconnectAdapter();
