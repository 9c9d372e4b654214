// The library's life cycle as the host sees it: start, stop, last error,
// the host's frame callbacks and raw sending.
#include <QDebug>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include "canopen/node.h"
#include "frame/last_error.h"
#include "frame/port.h"
#include "frame/port_internal.h"
#include "korbex/lifecycle.h"
#include "master/test_master.h"

namespace {

std::atomic<int32_t> LastError{0};
std::atomic<CanFrameCallBack> hostSendCallback{nullptr};
std::atomic<CanFrameCallBack> hostReceiveCallback{nullptr};
std::atomic<bool> boardOpened{false};  // set by every initDLL that opened the board; never cleared

constexpr uint32_t kRefused = 0xFFFFFFFFu;

// Serialises initDLL and freeDLL of different host threads (opening and
// closing the board); not the node core's lock, which closing must not hold.
std::mutex& lifeCycleMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

void forwardTo(CanFrameCallBack callback, const CanFrame* frame) {
    if (!callback || !frame) return;
    CanFrame record;
    std::memset(&record, 0, sizeof record);
    record.cobId = frame->cobId;
    record.rtr = frame->rtr;
    record.len = frame->len > 8 ? 8 : frame->len;
    std::memcpy(record.data, frame->data, record.len);
    callback(&record);
}

}  // namespace

void setLastError(int32_t code) { LastError = code; }
int32_t lastError() { return LastError; }

void forwardSentFrame(const CanFrame* frame) { forwardTo(hostSendCallback.load(), frame); }
void forwardReceivedFrame(const CanFrame* frame) { forwardTo(hostReceiveCallback.load(), frame); }

extern "C" {

bool initDLL(int32_t bitRate) {
    std::lock_guard<std::mutex> life(lifeCycleMutex());
    setSendHook(forwardSentFrame);
    setReceiveHook(forwardReceivedFrame);
    initPortLayer();
    if (boardOpened.load()) {
        closeBoard(&TestMaster);
        setLastError(0);
    }
    char rate[16];
    std::snprintf(rate, sizeof rate, "%ld", static_cast<long>(bitRate));
    BoardDescriptor board{"1", rate};
    if (!openBoard(&board, &TestMaster)) {
        qDebug() << "-------------Cannot open Master Board";
        setLastError(2);
        releasePortLayer();
        return false;
    }
    boardOpened = true;
    {
        StackLock lock;
        setNodeId(&TestMaster, 0);
        setNodeState(&TestMaster, 0x00);
        setNodeState(&TestMaster, 0x7F);
        setNodeState(&TestMaster, 0x05);
    }
    startAlarmThread(nullptr);
    return true;
}

void freeDLL(void) {
    std::lock_guard<std::mutex> life(lifeCycleMutex());
    if (boardOpened.load()) closeBoard(&TestMaster);
    setLastError(0);
}

int32_t getLastError(void) { return lastError(); }

void setSendDataCallBack(CanFrameCallBack callback) { hostSendCallback = callback; }
void setReceiveDataCallBack(CanFrameCallBack callback) { hostReceiveCallback = callback; }

bool setLocalNodeState(uint32_t state) {
    StackLock lock;
    return setNodeState(&TestMaster, state) != kRefused;
}

bool sendCanData(uint16_t cobId, const uint8_t* data, int32_t length) {
    if (length < 0 || length > 8) return false;
    if (length > 0 && !data) return false;
    CanFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.cobId = cobId;
    frame.rtr = 0;
    frame.len = static_cast<uint8_t>(length);
    if (length > 0) std::memcpy(frame.data, data, static_cast<size_t>(length));
    StackLock lock;
    return sendFrame(boardOf(&TestMaster), &frame) == 0;
}

}  // extern "C"
