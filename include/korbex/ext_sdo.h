#ifndef KORBEX_EXT_SDO_H
#define KORBEX_EXT_SDO_H

#include "korbex/export.h"

/*
 * SDO extension. The blocking transfers of the library (readSDO, writeSDO,
 * every accessor and motion command built on them, and the calls below) are
 * serialised across host threads inside the library: two threads may call
 * them at once, each call runs its transfer alone and gets its own answer.
 *
 * getLastError() stays one library-wide value: a thread reads its own result
 * there only when no other thread transferred in between. The per-call result
 * below belongs to the calling thread and is always its own.
 *
 * None of these calls may be made from a library callback (send, receive or
 * event callback): they would wait on the thread that must deliver the
 * answer. There they fail at once with KORBEX_SDO_WRONG_THREAD.
 */

/* Outcome of the calling thread's last blocking SDO transfer. */
typedef enum KorbexSdoResult {
    KORBEX_SDO_OK = 0,               /* transfer completed */
    KORBEX_SDO_ABORTED = 1,          /* aborted by the server, or by the client when the server's
                                        answer broke the protocol; korbex_sdoLastAbortCode() says why */
    KORBEX_SDO_TIMEOUT = 2,          /* no answer in time (the client aborted it with 0x05040000) */
    KORBEX_SDO_NO_CHANNEL = 3,       /* the client channel could not be set up */
    KORBEX_SDO_SEND_FAILED = 4,      /* a frame could not be sent (no open board, adapter refused) */
    KORBEX_SDO_BUFFER_TOO_SMALL = 5, /* the object is larger than the caller's buffer */
    KORBEX_SDO_BAD_ARGUMENT = 6,     /* null buffer with a size, negative time-out, bad node id */
    KORBEX_SDO_WRONG_THREAD = 7      /* called on a library thread, where it cannot wait */
} KorbexSdoResult;

/* Result of the calling thread's last blocking SDO transfer (KorbexSdoResult). */
KORBEX_API int32_t korbex_sdoLastResult(void);

/* CiA 301 abort code of the calling thread's last failed transfer when it
   was aborted (KORBEX_SDO_ABORTED); 0 for a success and for every other
   failure. */
KORBEX_API uint32_t korbex_sdoLastAbortCode(void);

/* The CiA 301 text of an abort code ("Object does not exist in the object
   dictionary" for 0x06020000); "Unknown abort code" for codes CiA 301 does
   not define. The text is static and never freed. */
KORBEX_API const char* korbex_sdoAbortText(uint32_t abortCode);

/* Reads object index/subIndex of nodeId (1..127) into data (capacity size
   bytes), as readSDO does, and stores the number of bytes received in
   *bytesRead (may be NULL). Writes only into the caller's buffer. Returns 1
   on success, 0 otherwise (see korbex_sdoLastResult). */
KORBEX_API int32_t korbex_readSDO(uint8_t nodeId, uint16_t index, uint8_t subIndex, void* data, uint32_t size,
                                  uint32_t* bytesRead, int32_t timeoutMs);

/* Progress of a bulk transfer: bytes done so far and the total (0 when the
   server did not say). Called on the calling thread, between frames. */
typedef void (*KorbexProgressCallback)(uint32_t done, uint32_t total, void* user);

/* CiA 301 block download of size bytes to index/subIndex of nodeId, with CRC
   when the server offers it; falls back to a segmented download when the
   server refuses block transfer with an abort. timeoutMs bounds each wait
   for the server (not the whole transfer). progress may be NULL. Returns 1
   when the server confirmed the whole object, 0 otherwise. */
KORBEX_API int32_t korbex_blockDownload(uint8_t nodeId, uint16_t index, uint8_t subIndex, const void* data,
                                        uint32_t size, KorbexProgressCallback progress, void* user,
                                        int32_t timeoutMs);

/* CiA 301 block upload of index/subIndex of nodeId into data (capacity
   bytes), with CRC when the server offers it; falls back to a segmented
   upload when the server refuses block transfer, and follows a server that
   answers with a plain (expedited or segmented) upload. An object the
   server announces larger than capacity is refused (abort 0x05040005,
   KORBEX_SDO_BUFFER_TOO_SMALL) before any of it is sent. *bytesRead (may be
   NULL) receives the byte count. Returns 1 on success, 0 otherwise. */
KORBEX_API int32_t korbex_blockUpload(uint8_t nodeId, uint16_t index, uint8_t subIndex, void* data,
                                      uint32_t capacity, uint32_t* bytesRead, KorbexProgressCallback progress,
                                      void* user, int32_t timeoutMs);

#endif
