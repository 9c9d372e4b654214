// Exports korbex_blockDownload and korbex_blockUpload: blocking CiA 301 block
// transfers on the master's client channel, with progress.
#include <chrono>
#include "korbex/ext_sdo.h"
#include "api/blocking_sdo.h"
#include "api/sdo_result.h"
#include "canopen/sdo.h"
#include "canopen/sdo_block_client.h"
#include "canopen/sdo_internal.h"
#include "frame/last_error.h"
#include "frame/port.h"
#include "master/test_master.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t CHANNEL_FAILED = 3;
constexpr int32_t READ_FAILED = 4;
constexpr int32_t WRITE_FAILED = 5;
constexpr uint32_t POLL_MS = 1;
constexpr uint32_t TIMED_OUT = 0x05040000;
constexpr uint32_t OUT_OF_MEMORY = 0x05040005;

struct Transfer {
    bool upload;
    uint8_t nodeId;
    uint16_t index;
    uint8_t subIndex;
    const void* source;  // download
    uint32_t size;       // download: bytes to send; upload: capacity
    void* destination;   // upload
    KorbexProgressCallback progress;
    void* user;
    int32_t timeoutMs;
};

bool running(uint8_t state) { return state >= SDO_DOWNLOAD_IN_PROGRESS && state <= SDO_BLOCK_UPLOAD_IN_PROGRESS; }

int32_t fail(const Transfer& t, int32_t result, uint32_t abortCode = 0) {
    korbex::setSdoResult(result, abortCode);
    setLastError(t.upload ? READ_FAILED : WRITE_FAILED);
    return 0;
}

int32_t resultOf(const Transfer& t, const SdoClientStatus& s, uint32_t* abortCode) {
    *abortCode = 0;
    if (s.state == SDO_ABORTED_BY_PEER) {
        *abortCode = s.abortCode;
        return KORBEX_SDO_ABORTED;
    }
    if (s.abortCode == TIMED_OUT) return KORBEX_SDO_TIMEOUT;
    if (s.abortCode == 0) return KORBEX_SDO_SEND_FAILED;
    // The client refused an upload larger than the caller's buffer.
    if (t.upload && s.abortCode == OUT_OF_MEMORY) return KORBEX_SDO_BUFFER_TOO_SMALL;
    // This client aborted the transfer (a CRC or sequence error, data beyond
    // the announced size): the code tells which.
    *abortCode = s.abortCode;
    return KORBEX_SDO_ABORTED;
}

// Runs a started transfer on line to its end. Called with the lock held once;
// returns with it held. The progress callback runs without the lock.
int32_t waitForEnd(const Transfer& t, int line, uint32_t* received, uint32_t* abortCode) {
    auto deadline = Clock::now() + std::chrono::milliseconds(t.timeoutMs);
    uint32_t lastDone = 0, lastTotal = 0;
    uint8_t lastState = 0;
    bool first = true;
    SdoClientStatus s{};
    for (;;) {
        s = sdoClientStatus(&TestMaster, line, t.index, t.subIndex);
        if (!running(s.state)) break;
        bool moved = first || s.done != lastDone || s.total != lastTotal || s.state != lastState;
        if (moved) {
            // Each wait for the server is bounded, not the whole transfer.
            deadline = Clock::now() + std::chrono::milliseconds(t.timeoutMs);
            if (t.upload && (s.total > t.size || s.done > t.size)) {
                closeSdoClientLine(&TestMaster, line, t.index, t.subIndex, OUT_OF_MEMORY);
                return KORBEX_SDO_BUFFER_TOO_SMALL;
            }
            if (t.progress && !first && (s.done != lastDone || s.total != lastTotal)) {
                unlockStack();
                t.progress(s.done, s.total, t.user);
                lockStack();
            }
            lastDone = s.done;
            lastTotal = s.total;
            lastState = s.state;
            first = false;
            continue;  // the callback took time: look again before waiting
        }
        if (Clock::now() > deadline) {
            closeSdoClientLine(&TestMaster, line, t.index, t.subIndex, TIMED_OUT);
            return KORBEX_SDO_TIMEOUT;
        }
        waitStackEvent(POLL_MS);
    }
    int32_t result = KORBEX_SDO_OK;
    if (s.state == SDO_FINISHED) {
        *received = t.size;
        if (t.upload && !takeSdoClientData(&TestMaster, line, t.destination, received))
            result = KORBEX_SDO_BUFFER_TOO_SMALL;
        if (!t.upload) *received = s.total;
    } else {
        result = resultOf(t, s, abortCode);
    }
    closeSdoClientLine(&TestMaster, line, t.index, t.subIndex, 0);
    if (result == KORBEX_SDO_OK && t.progress && (lastDone != *received || lastTotal != *received)) {
        unlockStack();
        t.progress(*received, *received, t.user);
        lockStack();
    }
    return result;
}

int32_t runTransfer(const Transfer& t, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    // One blocking transfer at a time across host threads, none on a library
    // thread (the guard records the refusal).
    SdoTransferGuard guard;
    if (!guard.allowed()) {
        setLastError(t.upload ? READ_FAILED : WRITE_FAILED);
        return 0;
    }
    bool noBuffer = t.size && !(t.upload ? t.destination : t.source);
    if (t.nodeId < 1 || t.nodeId > 127 || t.timeoutMs < 0 || noBuffer) return fail(t, KORBEX_SDO_BAD_ARGUMENT);
    // The most a transfer line holds, in either direction.
    if (!t.upload && t.size > sdo::MAX_TRANSFER) return fail(t, KORBEX_SDO_BAD_ARGUMENT);
    if (!prepareClientChannel(t.nodeId)) {
        korbex::setSdoResult(KORBEX_SDO_NO_CHANNEL, 0);
        setLastError(CHANNEL_FAILED);
        return 0;
    }
    lockStack();
    int line = -1;
    uint8_t code = t.upload
                       ? startSdoBlockUpload(&TestMaster, t.nodeId, t.index, t.subIndex, &line, t.size)
                       : startSdoBlockDownload(&TestMaster, t.nodeId, t.index, t.subIndex, t.size, t.source, &line);
    if (code != 0) {
        unlockStack();
        return fail(t, KORBEX_SDO_SEND_FAILED);
    }
    uint32_t received = 0, abortCode = 0;
    int32_t result = waitForEnd(t, line, &received, &abortCode);
    unlockStack();
    if (result != KORBEX_SDO_OK) return fail(t, result, abortCode);
    if (bytesRead) *bytesRead = received;
    korbex::setSdoResult(KORBEX_SDO_OK, 0);
    setLastError(0);
    return 1;
}

}  // namespace

int32_t korbex_blockDownload(uint8_t nodeId, uint16_t index, uint8_t subIndex, const void* data, uint32_t size,
                             KorbexProgressCallback progress, void* user, int32_t timeoutMs) {
    Transfer t{false, nodeId, index, subIndex, data, size, nullptr, progress, user, timeoutMs};
    return runTransfer(t, nullptr);
}

int32_t korbex_blockUpload(uint8_t nodeId, uint16_t index, uint8_t subIndex, void* data, uint32_t capacity,
                           uint32_t* bytesRead, KorbexProgressCallback progress, void* user, int32_t timeoutMs) {
    Transfer t{true, nodeId, index, subIndex, nullptr, capacity, data, progress, user, timeoutMs};
    return runTransfer(t, bytesRead);
}
