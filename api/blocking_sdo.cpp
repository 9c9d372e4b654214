// Blocking SDO access: start a client transfer, wait for its end, free its line.
#include "api/blocking_sdo.h"
#include <chrono>
#include <thread>
#include "canopen/od.h"
#include "canopen/sdo.h"
#include "frame/last_error.h"
#include "frame/port.h"
#include "master/test_master.h"

char textBuffer[65];

namespace {

constexpr int32_t READ_FAILED = 4;
constexpr int32_t WRITE_FAILED = 5;
constexpr int32_t CHANNEL_FAILED = 3;
// Upper bound of one wait; the receive thread wakes us earlier on a change.
constexpr uint32_t POLL_MS = 1;
// A reply on a fast bus comes within tens of microseconds: for this long the
// thread only yields between polls instead of sleeping, which saves the wake-up.
constexpr auto SPIN_TIME = std::chrono::microseconds(500);

using Clock = std::chrono::steady_clock;

// The first poll always happens (a time-out of 0 polls once); a negative
// time-out ends before it. Monotonic, so a clock change cannot stretch it.
class TransferWait {
public:
    explicit TransferWait(int32_t timeoutMs) : start_(Clock::now()), timeoutMs_(timeoutMs) {}
    // Lets the receive thread deliver the reply. Called with the lock held
    // once; returns with it held. During the first SPIN_TIME it watches the
    // client-line counter without the lock, so the receive thread never waits
    // for us and we need no wake-up; later it sleeps until the next change
    // of the node core, at most POLL_MS.
    void pause() {
        const uint32_t seen = sdoClientEvents();
        if (Clock::now() - start_ < SPIN_TIME) {
            unlockStack();
            while (sdoClientEvents() == seen && Clock::now() - start_ < SPIN_TIME) std::this_thread::yield();
            lockStack();
        }
        if (sdoClientEvents() == seen) waitStackEvent(POLL_MS);
    }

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

}  // namespace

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
    return ok;
}

bool blockingRead(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, void* data,
                  uint32_t* size, int32_t timeoutMs) {
    if (!prepareClientChannel(nodeId)) return false;
    uint32_t capacity = size ? *size : 0;
    if (!data) capacity = 0;
    lockStack();
    if (startSdoRead(&TestMaster, nodeId, index, subIndex, typeCode, nullptr) != 0) {
        unlockStack();
        setLastError(READ_FAILED);
        return false;
    }
    TransferWait wait(timeoutMs);
    uint8_t r = SDO_ABORTED_LOCALLY;
    uint32_t received = 0;
    for (;;) {
        if (wait.expired()) break;
        received = capacity;
        uint32_t abortCode = 0;
        r = getSdoReadResult(&TestMaster, nodeId, data, &received, &abortCode);
        if (r != SDO_UPLOAD_IN_PROGRESS) break;
        wait.pause();
    }
    closeSdoLine(&TestMaster, nodeId, SDO_ROLE_CLIENT);
    unlockStack();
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
    if (!prepareClientChannel(nodeId)) return false;
    lockStack();
    uint8_t r = startSdoWrite(&TestMaster, nodeId, index, subIndex, count, typeCode, data, nullptr);
    if (r != 0) {
        unlockStack();
        setLastError(WRITE_FAILED);
        return false;
    }
    TransferWait wait(timeoutMs);
    for (;;) {
        if (wait.expired()) break;
        uint32_t abortCode = 0;
        r = getSdoWriteResult(&TestMaster, nodeId, &abortCode);
        if (r != SDO_DOWNLOAD_IN_PROGRESS) break;
        wait.pause();
    }
    closeSdoLine(&TestMaster, nodeId, SDO_ROLE_CLIENT);
    unlockStack();
    bool ok = r == SDO_FINISHED;
    setLastError(ok ? 0 : WRITE_FAILED);
    return ok;
}
