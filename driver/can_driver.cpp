// The adapter driver: opens the adapter's CAN channel through ControlCAN,
// sends single frames, reads every queued frame at once and hands them out
// one per call, and reconnects when the adapter reports the device lost.
#include <QDebug>
#include <QString>
#include "frame/log.h"
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include "controlcan/controlcan.h"
#include "driver/bit_timing.h"
#include "driver/can_driver.h"
#include "driver/raw_frames.h"
#include "korbex/lifecycle.h"

namespace {

// Set by every open; read by every call (a second board's open may run
// while the first board's receive thread polls).
struct AdapterChannel {
    std::atomic<uint32_t> deviceType{4};
    std::atomic<uint32_t> deviceIndex{0};
    std::atomic<uint32_t> channel{0};
    uint32_t type() const { return deviceType.load(std::memory_order_relaxed); }
    uint32_t index() const { return deviceIndex.load(std::memory_order_relaxed); }
    uint32_t can() const { return channel.load(std::memory_order_relaxed); }
};

AdapterChannel adapter;

// Channel set-up of the last successful open, replayed after a reconnect:
// a re-plugged adapter comes back with its channel neither initialised nor
// started, and would otherwise never deliver a frame again.
std::mutex configMutex;
VciInitConfig lastConfig{};
bool haveConfig = false;

// Transmit records carry a time stamp the adapter ignores (time flag 0); a
// monotonic clock read costs next to nothing, a time-of-day read does not.
uint32_t monotonicMs() {
    return static_cast<uint32_t>(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count()));
}

// Frames read from the adapter and not handed out yet, per polling thread:
// one adapter read takes every frame queued (up to a batch), and the next
// polls hand them out without a read of their own. Every open and close
// starts a new generation; a batch of an older one is dropped.
constexpr uint32_t kReceiveBatch = 32;
std::atomic<uint32_t> channelGeneration{0};

struct ReceiveBatch {
    VciCanFrame frames[kReceiveBatch];
    uint32_t count = 0;
    uint32_t next = 0;
    uint32_t generation = 0;
};
thread_local ReceiveBatch receiveBatch;

void toCanFrame(const VciCanFrame& record, CanFrame* frame) {
    // Length codes 9..15 still mean 8 data bytes on a classic CAN bus.
    const uint8_t len = record.dataLen > 8 ? 8 : record.dataLen;
    frame->cobId = static_cast<uint16_t>(record.id & 0xFFFF);
    frame->rtr = record.remoteFlag;
    frame->len = len;
    std::memcpy(frame->data, record.data, len);
}

// The device is gone: close, open and clear it, and set the channel up again
// as the last successful open did.
void reconnect() {
    qCDebug(lcDriver) << "设备不存在或USB掉线, 正在自动重连。。。";
    VCI_CloseDevice(adapter.type(), adapter.index());
    if (VCI_OpenDevice(adapter.type(), adapter.index(), adapter.can()) == 1) {
        VCI_ClearBuffer(adapter.type(), adapter.index(), adapter.can());
        VciInitConfig config{};
        bool known;
        {
            std::lock_guard<std::mutex> lk(configMutex);
            config = lastConfig;
            known = haveConfig;
        }
        if (known) {
            if (VCI_InitCAN(adapter.type(), adapter.index(), adapter.can(), &config) == 1)
                VCI_StartCAN(adapter.type(), adapter.index(), adapter.can());
        }
    } else {
        VCI_ClearBuffer(adapter.type(), adapter.index(), adapter.can());
    }
}

}  // namespace

AdapterRead receiveFrameWaiting(CanFrame* frame, uint32_t waitMs) {
    if (!frame) return AdapterRead::None;  // nowhere to put a frame: leave it with the adapter
    ReceiveBatch& batch = receiveBatch;
    const uint32_t generation = channelGeneration.load();
    if (batch.generation != generation) {
        batch.count = batch.next = 0;
        batch.generation = generation;
    }
    if (batch.next == batch.count) {
        batch.count = batch.next = 0;
        const uint32_t result = VCI_Receive(adapter.type(), adapter.index(), adapter.can(), batch.frames, kReceiveBatch,
                                            static_cast<int32_t>(waitMs));
        if (static_cast<int32_t>(result) == -1) return AdapterRead::DeviceLost;
        if (result == 0 || result > kReceiveBatch) return AdapterRead::None;
        batch.count = result;
        // The host's raw callback sees every frame, those dropped below too.
        reportRawFrames(batch.frames, batch.count);
    }
    // A 29-bit frame is no CANopen frame of this network: cut to 16 bits its
    // identifier could pass for any COB-ID (an SDO answer, a PDO), so it is
    // not handed on.
    while (batch.next < batch.count && batch.frames[batch.next].externFlag) ++batch.next;
    if (batch.next == batch.count) return AdapterRead::None;
    toCanFrame(batch.frames[batch.next++], frame);
    return AdapterRead::Frame;
}

bool takeBatchedFrame(CanFrame* frame) {
    ReceiveBatch& batch = receiveBatch;
    if (!frame || batch.generation != channelGeneration.load()) return false;
    while (batch.next < batch.count && batch.frames[batch.next].externFlag) ++batch.next;
    if (batch.next == batch.count) return false;
    toCanFrame(batch.frames[batch.next++], frame);
    return true;
}

void reconnectAdapter() { reconnect(); }

extern "C" {

uintptr_t canOpen_driver(const BoardDescriptor* board) {
    channelGeneration.fetch_add(1);
    adapter.deviceType = 4;
    adapter.deviceIndex = 0;
    adapter.channel = 0;
    BitTiming timing{};
    const char* rate = board ? board->baudrate : nullptr;
    if (!lookupBitTiming(rate, &timing)) {
        // The adapter has no bit timing for it; opening at some other rate
        // would disturb the bus.
        // Shown no further than a supported text could reach.
        const size_t shown = boundedRateLength(rate);
        QString text = rate ? QString::fromLatin1(rate, static_cast<int>(shown > kLongestRateText ? kLongestRateText : shown))
                            : QStringLiteral("(none)");
        if (shown > kLongestRateText) text += QStringLiteral("...");
        qCDebug(lcDriver).noquote() << "unsupported bit rate:" << text << "kbit/s, board not opened";
        return 0;
    }

    uint32_t result = VCI_OpenDevice(adapter.type(), adapter.index(), 0);
    if (result != 1) {
        qCDebug(lcDriver) << "open fail:" << "error:" << static_cast<int32_t>(result);
        return 0;
    }
    qCDebug(lcDriver) << "open success";
    VCI_ClearBuffer(adapter.type(), adapter.index(), adapter.can());

    VciInitConfig config{};
    config.accCode = 0x80000008;
    config.accMask = 0xFFFFFFFF;
    config.reserved = 0;
    config.filter = 1;
    config.timing0 = timing.timing0;
    config.timing1 = timing.timing1;
    config.mode = 0;
    if (VCI_InitCAN(adapter.type(), adapter.index(), adapter.can(), &config) != 1) {
        canClose_driver(1);
        qCDebug(lcDriver) << "init fail:";
        return 0;
    }
    qCDebug(lcDriver) << "init success";

    VciBoardInfo info{};
    if (VCI_ReadBoardInfo(adapter.type(), adapter.index(), &info) != 1) {
        canClose_driver(1);
        qCDebug(lcDriver) << "get dev message fail:";
        return 0;
    }
    qCDebug(lcDriver) << "CAN通道数：" << static_cast<unsigned>(info.canChannels);
    qCDebug(lcDriver) << "硬件版本号:" << static_cast<unsigned>(info.hardwareVersion);
    qCDebug(lcDriver) << "接口库版本号：" << static_cast<unsigned>(info.interfaceVersion);
    qCDebug(lcDriver) << "中断号" << static_cast<unsigned>(info.irqNumber);

    if (VCI_StartCAN(adapter.type(), adapter.index(), adapter.can()) == 1) {
        {
            std::lock_guard<std::mutex> lk(configMutex);
            lastConfig = config;
            haveConfig = true;
        }
        qCDebug(lcDriver) << "start" << adapter.can() << "success:";
        return 1;
    }
    canClose_driver(1);
    qCDebug(lcDriver) << "start" << adapter.can() << "fail:";
    return 0;
}

int32_t canClose_driver(uintptr_t) {
    channelGeneration.fetch_add(1);
    qCDebug(lcDriver) << "释放DLL";
    VCI_CloseDevice(adapter.type(), adapter.index());
    return 1;
}

uint8_t canSend_driver(uintptr_t, const CanFrame* frame) {
    if (!frame) return 0xFF;
    if (frame->len > 8) {
        qCDebug(lcDriver) << "错误: 写入的最大数据长度为8!!!";
        return 0xFF;
    }
    if (frame->cobId > 0x7FF) return 0xFF;  // not an 11-bit identifier: the adapter would cut it to another one
    VciCanFrame record;
    std::memset(&record, 0, sizeof record);
    record.id = frame->cobId;
    record.timeStamp = monotonicMs();
    record.timeFlag = 0;
    record.sendType = 0;
    record.remoteFlag = frame->rtr;
    record.externFlag = 0;
    record.dataLen = frame->len;
    std::memcpy(record.data, frame->data, frame->len);
    return VCI_Transmit(adapter.type(), adapter.index(), adapter.can(), &record, 1) == 1 ? 0 : 0xFF;
}

uint8_t canReceive_driver(uintptr_t, CanFrame* frame) {
    switch (receiveFrameWaiting(frame, 0)) {
    case AdapterRead::Frame: return 0;
    case AdapterRead::DeviceLost: reconnect(); return 0xFF;
    default: return 0xFF;
    }
}

int32_t canChangeBaudRate_driver(uintptr_t, const char*) {
    qCDebug(lcDriver) << "波特率未设置";
    return 0;
}

}  // extern "C"
