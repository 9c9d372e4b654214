#ifndef KORBEX_LIFECYCLE_H
#define KORBEX_LIFECYCLE_H

#include "korbex/export.h"
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* One CAN frame as the library and the host callbacks exchange it. Byte
   offsets are fixed: COB-ID at 0, RTR flag at 2, length at 3, data at 4. */
typedef struct CanFrame {
    uint16_t cobId;   /* 11-bit identifier */
    uint8_t rtr;      /* 0 data frame, 1 remote request */
    uint8_t len;      /* 0..8 */
    uint8_t data[8];  /* the first len bytes are meaningful */
} CanFrame;

/* Host frame callback. The record lives on the calling thread's stack and is
   valid only during the call. Runs on library threads: the receive callback
   on the receive thread before the frame is processed, the send callback on
   whichever thread sends. It may call back into the library. */
typedef void (*CanFrameCallBack)(const CanFrame* frame);

/* Which board to open: bus name (only used in messages) and bit rate in
   kbit/s as text, e.g. "500". */
typedef struct BoardDescriptor {
    const char* busname;
    const char* baudrate;
} BoardDescriptor;

/* Opens the adapter at bitRate kbit/s (10, 20, 33, 40, 50, 66, 80, 83, 100,
   125, 200, 250, 400, 500, 666, 800, 1000) and starts the master (node 0)
   into Operational. A second call closes the board first and sets the last
   error to 0. False when the board cannot be opened (last error 2). */
KORBEX_API bool initDLL(int32_t bitRate);

/* Closes the board and sets the last error to 0. The master keeps its state;
   frames it would send are dropped until initDLL opens a board again. */
KORBEX_API void freeDLL(void);

/* The library-wide last error: 0 none, 2 board not opened, 3 SDO client
   channel not set up, 4 SDO read failed, 5 SDO write failed. */
KORBEX_API int32_t getLastError(void);

/* Called with every frame the library sends (null: none). */
KORBEX_API void setSendDataCallBack(CanFrameCallBack callback);

/* Called with every frame the library receives, before it is processed
   (null: none). */
KORBEX_API void setReceiveDataCallBack(CanFrameCallBack callback);

/* Asks the master into an NMT state: 0x00 Initialisation, 0x04 Stopped,
   0x05 Operational, 0x7F Pre-operational. False when refused. */
KORBEX_API bool setLocalNodeState(uint32_t state);

/* Sends one data frame of length 0..8 with the given COB-ID. False for a bad
   length, null data with a length above 0, no open board, or a frame the
   adapter refused. */
KORBEX_API bool sendCanData(uint16_t cobId, const uint8_t* data, int32_t length);

/* Adapter driver entry points. The handle is 1 for an open board, 0 when
   the open failed; the driver always uses the adapter's device 0, channel 0. */
KORBEX_API uintptr_t canOpen_driver(const BoardDescriptor* board);
/* Closes the adapter; always 1. */
KORBEX_API int32_t canClose_driver(uintptr_t handle);
/* 0 when the adapter took the frame, 0xFF when not (also for length > 8). */
KORBEX_API uint8_t canSend_driver(uintptr_t handle, const CanFrame* frame);
/* 0 when a frame was read into *frame, 0xFF when none (reconnects the adapter
   when it reports the device lost). */
KORBEX_API uint8_t canReceive_driver(uintptr_t handle, CanFrame* frame);
/* Not supported by the adapter: logs it and returns 0; the rate stays. */
KORBEX_API int32_t canChangeBaudRate_driver(uintptr_t handle, const char* baudrate);

#endif
