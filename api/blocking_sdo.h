#pragma once
// Blocking SDO access for the host thread, on the master's client channel 0x1280.
// None of these may be called with the node core's lock already held: the
// wait for the reply releases it so that the receive thread can deliver.
// Blocking transfers of several host threads are serialised here: each runs
// alone from the setting of 0x1280 to the freeing of its line.
#include <cstdint>
#include <mutex>

// Room for 64 received characters and a terminating NUL.
extern char textBuffer[65];

// Points 0x1280 at nodeId (COB-IDs 0x600/0x580 + nodeId). LastError 0 or 3.
bool prepareClientChannel(uint8_t nodeId);
// size: capacity of data in, bytes received out (on success). LastError 0, 3 or 4.
bool blockingRead(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, void* data,
                  uint32_t* size, int32_t timeoutMs);
// Sends count bytes of data. LastError 0, 3 or 5.
bool blockingWrite(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count, uint8_t typeCode,
                   const void* data, int32_t timeoutMs);

// Outcome of the calling thread's last blocking transfer: a KorbexSdoResult
// (korbex/ext_sdo.h) and the CiA 301 abort code when it was aborted.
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
