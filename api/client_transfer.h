#pragma once
// The one path of a blocking SDO transfer on the master's client channel
// 0x1280: readSDO, writeSDO, the accessors and the block transfers all run
// through runClientTransfer. None of this may be called with the node core's
// lock already held: the wait for the reply releases it so that the receive
// thread can deliver. Blocking transfers of several host threads are
// serialised: each runs alone from the setting of 0x1280 to the freeing of
// its line.
#include <cstdint>
#include <mutex>
#include "canopen/sdo.h"
#include "frame/last_error.h"
#include "korbex/ext_sdo.h"

// Outcome of the calling thread's last blocking transfer: a KorbexSdoResult
// and the CiA 301 abort code when it was aborted.
struct SdoOutcome {
    int32_t result;
    uint32_t abortCode;
};
SdoOutcome lastSdoOutcome();
void recordSdoOutcome(int32_t result, uint32_t abortCode = 0);

// Held for the whole of one blocking transfer, or of several that belong
// together (a read-modify-write, a text read into textBuffer). Re-entrant on
// one thread. On a thread that cannot wait for the bus (inLibraryContext)
// nothing is taken: allowed() is false, the outcome KORBEX_SDO_WRONG_THREAD
// is recorded and a log line says why.
class SdoTransferGuard {
public:
    SdoTransferGuard();
    SdoTransferGuard(const SdoTransferGuard&) = delete;
    SdoTransferGuard& operator=(const SdoTransferGuard&) = delete;
    bool allowed() const { return lock_.owns_lock(); }

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// Points 0x1280 at nodeId (COB-IDs 0x600/0x580 + nodeId). LastError 0, or 3
// with the outcome KORBEX_SDO_NO_CHANNEL.
bool prepareClientChannel(uint8_t nodeId);

// A client line state of a transfer still under way (a block transfer's
// fall-back to a segmented one included).
inline bool clientTransferRunning(uint8_t state) {
    return state >= SDO_DOWNLOAD_IN_PROGRESS && state <= SDO_BLOCK_UPLOAD_IN_PROGRESS;
}

// Where a client transfer stands, as one kind of transfer reads its line.
struct ClientLook {
    uint8_t state;       // SdoLineState: running, SDO_FINISHED, aborted, or SDO_BUFFER_TOO_SMALL
    uint32_t abortCode;  // of an aborted transfer: the code of the line
    uint32_t done;       // bytes so far and the object's size, for progress;
    uint32_t total;      // a kind that reports none keeps both 0
    uint32_t received;   // of a finished transfer: the bytes it carried
};

// One kind of client transfer (segmented or block, download or upload) as
// runClientTransfer drives it. start, look and close run with the node
// core's lock held, on the channel prepareClientChannel set up.
class ClientStart {
public:
    ClientStart(uint8_t nodeId, bool upload) : nodeId(nodeId), upload(upload) {}
    virtual ~ClientStart() = default;
    // Checks of the kind's own arguments (its buffer, its size), made before
    // anything is sent; false ends the transfer with KORBEX_SDO_BAD_ARGUMENT.
    virtual bool argumentsValid() const { return true; }
    // KORBEX_SDO_OK with *ticket naming the started transfer, or the result
    // of a start that failed (nothing is left running then).
    virtual int32_t start(SdoTicket* ticket) = 0;
    // The ticket's transfer now. The look that sees it finished hands its
    // data over (an upload's into the caller's buffer).
    virtual ClientLook look(const SdoTicket& ticket) = 0;
    // Frees the ticket's line; a transfer still running is aborted first
    // (with abortCode where the kind names one), so the server drops it too.
    virtual void close(const SdoTicket& ticket, uint32_t abortCode) = 0;

    const uint8_t nodeId;
    const bool upload;  // LastError 4 on failure, else 5
};

// Progress of a transfer, called on the calling thread without the node
// core's lock whenever done or total moved, and once with (n, n) at the end
// of a success when the last call did not already say so.
struct ClientProgress {
    KorbexProgressCallback callback = nullptr;
    void* user = nullptr;
};

// Runs one transfer: the guard, 0x1280 pointed at the node, the start, the
// wait for its end, the freeing of its line; records the outcome and
// LastError (0 on success; 4 or 5 on failure; 3 when the channel could not
// be set up). timeoutMs bounds each wait for the server: the deadline starts
// again whenever the transfer reports progress, so a kind that reports none
// is bounded as a whole. A negative time-out or a node id outside 1 to 127
// is refused before anything is sent, as is a kind whose argumentsValid()
// is false. *received (may be null): the bytes of a success, else untouched.
bool runClientTransfer(ClientStart& start, int32_t timeoutMs, const ClientProgress& progress = {},
                       uint32_t* received = nullptr);
