#ifndef KORBEX_EXT_RAW_H
#define KORBEX_EXT_RAW_H

#include <stdint.h>
#include "korbex/export.h"

/*
 * Every frame the adapter delivers, as it delivers it: 11-bit and 29-bit
 * identifiers, data and remote frames. The receive callback of korbex.h
 * (setReceiveDataCallBack) and the node itself see 11-bit frames only; a
 * 29-bit frame is no CANopen frame of this network and they never see it,
 * whether or not a raw callback is set.
 */

typedef struct KorbexRawFrame {
    uint32_t id;       /* 11 bits, or 29 bits when extended */
    uint8_t extended;  /* 1: a 29-bit identifier */
    uint8_t rtr;       /* 1: a remote request */
    uint8_t error;     /* 1: an error frame; the ControlCAN adapter's records
                          carry none, so 0 on it */
    uint8_t len;       /* data bytes, 0..8 (a length code above 8 gives 8) */
    uint8_t data[8];
} KorbexRawFrame;

/* Called for each frame read from the adapter, before the library handles
   or drops it, on the library thread that read it (the receive thread, or a
   thread in a blocking SDO call that reads the adapter for its answer while
   the receive thread stands aside; the host's thread when it reads the
   adapter itself with canReceive_driver), in the order the adapter delivered the
   frames. frame is valid only during the call. The callback may call what
   the event callbacks of ext_events.h may (initDLL and freeDLL too, see the
   README); it holds up the reception of every frame: keep it short. */
typedef void (*KorbexRawFrameCallback)(const KorbexRawFrame* frame, void* user);
/* Sets the function called for every frame received, replacing the one set
   before (NULL: none); user is handed back to each call. Once this returns,
   the callback set before is not called again (called from inside that
   callback, it may still finish its own call). */
KORBEX_API void korbex_setRawReceiveCallback(KorbexRawFrameCallback callback, void* user);

#endif
