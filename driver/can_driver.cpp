// The adapter driver: opens the adapter's CAN channel through ControlCAN,
// moves single frames and reconnects when the adapter reports the device
// lost.
#include <QDebug>
#include "frame/log.h"
#include <QTime>
#include <atomic>
#include <mutex>
#include <cstring>
#include "controlcan/controlcan.h"
#include "driver/bit_timing.h"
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


uint32_t msecsSinceMidnight() {
    QTime now = QTime::currentTime();
    return now.isValid() ? static_cast<uint32_t>(now.msecsSinceStartOfDay()) : 0;
}

}  // namespace

extern "C" {

uintptr_t canOpen_driver(const BoardDescriptor* board) {
    adapter.deviceType = 4;
    adapter.deviceIndex = 0;
    adapter.channel = 0;
    BitTiming timing{};
    const char* rate = board ? board->baudrate : nullptr;
    if (!lookupBitTiming(rate, &timing)) {
        // The adapter has no bit timing for it; opening at some other rate
        // would disturb the bus.
        qCDebug(lcDriver) << "unsupported bit rate:" << (rate ? rate : "(none)") << "kbit/s, board not opened";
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
    VciCanFrame record;
    std::memset(&record, 0, sizeof record);
    record.id = frame->cobId;
    record.timeStamp = msecsSinceMidnight();
    record.timeFlag = 0;
    record.sendType = 0;
    record.remoteFlag = frame->rtr;
    record.externFlag = 0;
    record.dataLen = frame->len;
    std::memcpy(record.data, frame->data, frame->len);
    return VCI_Transmit(adapter.type(), adapter.index(), adapter.can(), &record, 1) == 1 ? 0 : 0xFF;
}

uint8_t canReceive_driver(uintptr_t, CanFrame* frame) {
    // On this thread's stack: every open board has a receive thread, and all
    // of them poll the one adapter channel.
    VciCanFrame receiveRecord;
    std::memset(&receiveRecord, 0, sizeof receiveRecord);
    uint32_t result = VCI_Receive(adapter.type(), adapter.index(), adapter.can(), &receiveRecord, 1, 0);
    if (result == 1) {
        if (!frame) return 0xFF;
        // Length codes 9..15 still mean 8 data bytes on a classic CAN bus.
        uint8_t len = receiveRecord.dataLen > 8 ? 8 : receiveRecord.dataLen;
        frame->cobId = static_cast<uint16_t>(receiveRecord.id & 0xFFFF);
        frame->rtr = receiveRecord.remoteFlag;
        frame->len = len;
        std::memcpy(frame->data, receiveRecord.data, len);
        return 0;
    }
    if (static_cast<int32_t>(result) == -1) {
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
        return 0xFF;
    }
    return 0xFF;
}

int32_t canChangeBaudRate_driver(uintptr_t, const char*) {
    qCDebug(lcDriver) << "波特率未设置";
    return 0;
}

}  // extern "C"
