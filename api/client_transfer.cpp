// The one client-transfer path: guard, channel, start, wait for the end,
// freeing of the line, outcome and LastError.
#include "api/client_transfer.h"
#include <QDebug>
#include <algorithm>
#include <chrono>
#include "canopen/od.h"
#include "frame/log.h"
#include "frame/port.h"
#include "master/test_master.h"

namespace {

// Upper bound of one wait; a change of the transfer's state (an answer, an
// abort, a time-out) ends it earlier. The bound sets how often the progress
// of a segmented transfer (segments signal no change) is looked at.
constexpr uint32_t POLL_MS = 10;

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

// The node core's lock let go for the life of the object, by a thread that
// holds it once (the progress callback runs without it).
class StackReleased {
public:
    StackReleased() { unlockStack(); }
    ~StackReleased() { lockStack(); }
    StackReleased(const StackReleased&) = delete;
    StackReleased& operator=(const StackReleased&) = delete;
};

uint32_t writeClientEntry(uint8_t subIndex, const void* value, uint32_t size) {
    return writeEntry(&TestMaster, 0x1280, subIndex, value, &size, false);
}

// The outcome of a transfer that got a line, from where it ended.
SdoOutcome outcomeOf(const ClientLook& end) {
    switch (end.state) {
    case SDO_FINISHED: return {KORBEX_SDO_OK, 0};
    case SDO_ABORTED_BY_PEER: return {KORBEX_SDO_ABORTED, end.abortCode};
    case SDO_BUFFER_TOO_SMALL: return {KORBEX_SDO_BUFFER_TOO_SMALL, 0};
    case SDO_ABORTED_LOCALLY:
        if (end.abortCode == SDO_LOCAL_SEND_FAILED) return {KORBEX_SDO_SEND_FAILED, 0};
        if (end.abortCode == SDO_TIMED_OUT || end.abortCode == 0) return {KORBEX_SDO_TIMEOUT, 0};
        // This client aborted: the server's answer broke the protocol (a CRC
        // or sequence error, data beyond the announced size); the code tells which.
        return {KORBEX_SDO_ABORTED, end.abortCode};
    default:  // still running when the caller's time ran out
        return {KORBEX_SDO_TIMEOUT, 0};
    }
}

// Waits, with the lock held once, for the end of the ticket's transfer and
// frees its line. *seen: the last done/total the wait saw.
ClientLook waitForEnd(ClientStart& t, const SdoTicket& ticket, int32_t timeoutMs, const ClientProgress& progress,
                      ClientLook* seen) {
    const auto bound = std::chrono::milliseconds(timeoutMs);
    auto deadline = Clock::now() + bound;
    bool first = true;
    for (;;) {
        const ClientLook now = t.look(ticket);
        if (!clientTransferRunning(now.state)) {
            t.close(ticket, 0);
            return now;
        }
        const bool advanced = now.done != seen->done || now.total != seen->total;
        if (first || advanced || now.state != seen->state) {
            // Each wait for the server is bounded, not the whole transfer.
            deadline = Clock::now() + bound;
            const bool report = advanced && !first && progress.callback;
            *seen = now;
            first = false;
            if (report) {
                StackReleased released;
                progress.callback(now.done, now.total, progress.user);
            }
            continue;  // the callback took time: look again before waiting
        }
        if (Clock::now() > deadline) {
            t.close(ticket, SDO_TIMED_OUT);
            return now;
        }
        // Lets the reply come: sleeps (or reads the adapter) until the next
        // change of the node core, the deadline or POLL_MS, whichever is first.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
        waitStackEvent(static_cast<uint32_t>(std::max<int64_t>(1, std::min<int64_t>(POLL_MS, left))));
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
    setLastError(ok ? LAST_ERROR_NONE : LAST_ERROR_NO_CLIENT_CHANNEL);
    if (!ok) recordSdoOutcome(KORBEX_SDO_NO_CHANNEL);
    return ok;
}

bool runClientTransfer(ClientStart& t, int32_t timeoutMs, const ClientProgress& progress, uint32_t* received) {
    const LastErrorCode failed = t.upload ? LAST_ERROR_SDO_READ_FAILED : LAST_ERROR_SDO_WRITE_FAILED;
    // One blocking transfer at a time across host threads, none on a library
    // thread (the guard records the refusal).
    SdoTransferGuard guard;
    if (!guard.allowed()) {
        setLastError(failed);
        return false;
    }
    if (t.nodeId < 1 || t.nodeId > 127 || timeoutMs < 0 || !t.argumentsValid()) {
        recordSdoOutcome(KORBEX_SDO_BAD_ARGUMENT);
        setLastError(failed);
        return false;
    }
    ClientLook seen{};
    ClientLook end{};
    {
        // One hold of the lock from pointing 0x1280 to the start, so that no
        // frame rewrites the record in between.
        StackLock lock;
        if (!prepareClientChannel(t.nodeId)) return false;
        SdoTicket ticket;
        const int32_t started = t.start(&ticket);
        if (started != KORBEX_SDO_OK) {
            recordSdoOutcome(started);
            setLastError(failed);
            return false;
        }
        end = waitForEnd(t, ticket, timeoutMs, progress, &seen);
    }
    const SdoOutcome o = outcomeOf(end);
    if (o.result == KORBEX_SDO_OK && progress.callback && (seen.done != end.received || seen.total != end.received))
        progress.callback(end.received, end.received, progress.user);
    recordSdoOutcome(o.result, o.abortCode);
    if (o.result != KORBEX_SDO_OK) {
        setLastError(failed);
        return false;
    }
    if (received) *received = end.received;
    setLastError(LAST_ERROR_NONE);
    return true;
}
