// Blocking SDO access: start a client transfer, wait for its end, free its line.
#include "api/blocking_sdo.h"
#include <QDebug>
#include <chrono>
#include "canopen/od.h"
#include "canopen/sdo.h"
#include "frame/last_error.h"
#include "frame/log.h"
#include "frame/port.h"
#include "korbex/ext_sdo.h"
#include "master/test_master.h"

char textBuffer[65];

namespace {

constexpr int32_t READ_FAILED = 4;
constexpr int32_t WRITE_FAILED = 5;
constexpr int32_t CHANNEL_FAILED = 3;
// Upper bound of one wait; the receive thread wakes us earlier on a change.
constexpr uint32_t POLL_MS = 1;

using Clock = std::chrono::steady_clock;

// Serialises the blocking transfers of all host threads. Lock order: this
// one first, then the node core's lock; nothing takes it while holding the
// node core's lock (library threads and host hooks, the only code that runs
// with it held, are refused before they get here).
std::recursive_mutex& transferMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}

thread_local SdoOutcome outcome{KORBEX_SDO_OK, 0};

// The first poll always happens (a time-out of 0 polls once); a negative
// time-out ends before it. Monotonic, so a clock change cannot stretch it.
class TransferWait {
public:
    explicit TransferWait(int32_t timeoutMs) : start_(Clock::now()), timeoutMs_(timeoutMs) {}
    // Lets the receive thread deliver the reply. Called with the lock held
    // once; returns with it held. Sleeps until the next change of the node
    // core, at most POLL_MS (a thread that only yields meanwhile costs CPU
    // and wins no time: the reply needs the receive thread to run).
    void pause() { waitStackEvent(POLL_MS); }

    bool expired() {
        if (timeoutMs_ < 0) return true;
        if (first_) {
            first_ = false;
            return false;
        }
        return Clock::now() - start_ > std::chrono::milliseconds(timeoutMs_);
    }

private:
    Clock::time_point start_;
    int32_t timeoutMs_;
    bool first_ = true;
};

uint32_t writeClientEntry(uint8_t subIndex, const void* value, uint32_t size) {
    return writeEntry(&TestMaster, 0x1280, subIndex, value, &size, false);
}

int32_t startFailure(uint8_t code) {
    return code == SDO_START_NOT_SENT ? KORBEX_SDO_SEND_FAILED : KORBEX_SDO_NO_CHANNEL;
}

// The outcome of a transfer that got a line, from its last state r.
SdoOutcome endOutcome(uint8_t r, uint32_t abortCode, int32_t timeoutMs) {
    switch (r) {
    case SDO_FINISHED: return {KORBEX_SDO_OK, 0};
    case SDO_ABORTED_BY_PEER: return {KORBEX_SDO_ABORTED, abortCode};
    case SDO_BUFFER_TOO_SMALL: return {KORBEX_SDO_BUFFER_TOO_SMALL, 0};
    case SDO_ABORTED_LOCALLY:
        if (abortCode == SDO_LOCAL_SEND_FAILED) return {KORBEX_SDO_SEND_FAILED, 0};
        if (abortCode == SDO_TIMED_OUT || abortCode == 0) return {KORBEX_SDO_TIMEOUT, 0};
        // This client aborted: the server's answer broke the protocol.
        return {KORBEX_SDO_ABORTED, abortCode};
    default:  // still running when the caller's time ran out
        return {timeoutMs < 0 ? KORBEX_SDO_BAD_ARGUMENT : KORBEX_SDO_TIMEOUT, 0};
    }
}

}  // namespace

SdoOutcome lastSdoOutcome() { return outcome; }
void recordSdoOutcome(int32_t result, uint32_t abortCode) { outcome = SdoOutcome{result, abortCode}; }

SdoTransferGuard::SdoTransferGuard() {
    if (!inLibraryContext()) {
        lock_ = std::unique_lock<std::recursive_mutex>(transferMutex());
        return;
    }
    recordSdoOutcome(KORBEX_SDO_WRONG_THREAD);
    qCWarning(lcSdo).noquote() << "SDO transfer refused: called on a library thread or from a library callback, "
                          "where waiting would hold up the thread that delivers its answer";
}

bool prepareClientChannel(uint8_t nodeId) {
    uint32_t toServer = 0x600u + nodeId;
    uint32_t toClient = 0x580u + nodeId;
    bool ok;
    {
        StackLock lock;
        ok = writeClientEntry(1, &toServer, 4) == SDO_OK && writeClientEntry(2, &toClient, 4) == SDO_OK &&
             writeClientEntry(3, &nodeId, 1) == SDO_OK;
    }
    setLastError(ok ? 0 : CHANNEL_FAILED);
    if (!ok) recordSdoOutcome(KORBEX_SDO_NO_CHANNEL);
    return ok;
}

bool blockingRead(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, void* data,
                  uint32_t* size, int32_t timeoutMs) {
    SdoTransferGuard guard;
    if (!guard.allowed()) {
        setLastError(READ_FAILED);
        return false;
    }
    uint32_t capacity = size ? *size : 0;
    if (!data) capacity = 0;
    // One hold of the lock from pointing 0x1280 to the start, so that no
    // frame rewrites the record in between.
    lockStack();
    if (!prepareClientChannel(nodeId)) {
        unlockStack();
        return false;
    }
    SdoTicket ticket;
    uint8_t started = startSdoReadTicket(&TestMaster, nodeId, index, subIndex, typeCode, &ticket);
    if (started != 0) {
        unlockStack();
        recordSdoOutcome(startFailure(started));
        setLastError(READ_FAILED);
        return false;
    }
    TransferWait wait(timeoutMs);
    uint8_t r = SDO_UPLOAD_IN_PROGRESS;
    uint32_t received = 0, abortCode = 0;
    for (;;) {
        if (wait.expired()) break;
        received = capacity;
        r = getSdoTicketReadResult(&TestMaster, ticket, data, &received, &abortCode);
        if (r != SDO_UPLOAD_IN_PROGRESS) break;
        wait.pause();
    }
    closeSdoTicket(&TestMaster, ticket);
    unlockStack();
    const SdoOutcome end = endOutcome(r, abortCode, timeoutMs);
    recordSdoOutcome(end.result, end.abortCode);
    if (r != SDO_FINISHED) {
        setLastError(READ_FAILED);
        return false;
    }
    if (size) *size = received;
    setLastError(0);
    return true;
}

bool blockingWrite(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count, uint8_t typeCode,
                   const void* data, int32_t timeoutMs) {
    SdoTransferGuard guard;
    if (!guard.allowed()) {
        setLastError(WRITE_FAILED);
        return false;
    }
    lockStack();
    if (!prepareClientChannel(nodeId)) {
        unlockStack();
        return false;
    }
    SdoTicket ticket;
    uint8_t r = startSdoWriteTicket(&TestMaster, nodeId, index, subIndex, count, typeCode, data, &ticket);
    if (r != 0) {
        unlockStack();
        recordSdoOutcome(startFailure(r));
        setLastError(WRITE_FAILED);
        return false;
    }
    TransferWait wait(timeoutMs);
    r = SDO_DOWNLOAD_IN_PROGRESS;
    uint32_t abortCode = 0;
    for (;;) {
        if (wait.expired()) break;
        r = getSdoTicketWriteResult(&TestMaster, ticket, &abortCode);
        if (r != SDO_DOWNLOAD_IN_PROGRESS) break;
        wait.pause();
    }
    closeSdoTicket(&TestMaster, ticket);
    unlockStack();
    const SdoOutcome end = endOutcome(r, abortCode, timeoutMs);
    recordSdoOutcome(end.result, end.abortCode);
    bool ok = r == SDO_FINISHED;
    setLastError(ok ? 0 : WRITE_FAILED);
    return ok;
}
