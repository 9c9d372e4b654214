// The adapter driver: opens the adapter's CAN channel through ControlCAN,
// moves single frames and reconnects when the adapter reports the device
// lost.
#include <QDebug>
#include <QTime>
#include <atomic>
#include <cstring>
#include "controlcan/controlcan.h"
#include "driver/bit_timing.h"
#include "korbex/lifecycle.h"

namespace {

struct AdapterChannel {
    uint32_t deviceType;
    uint32_t deviceIndex;
    uint32_t channel;
};

AdapterChannel adapter{4, 0, 0};

// Channel set-up of the last successful open, replayed after a reconnect:
// a re-plugged adapter comes back with its channel neither initialised nor
// started, and would otherwise never deliver a frame again.
VciInitConfig lastConfig{};
std::atomic<bool> haveConfig{false};

// Used by the one receive thread only.
VciCanFrame receiveRecord;

uint32_t msecsSinceMidnight() {
    QTime now = QTime::currentTime();
    return now.isValid() ? static_cast<uint32_t>(now.msecsSinceStartOfDay()) : 0;
}

}  // namespace

extern "C" {

uintptr_t canOpen_driver(const BoardDescriptor* board) {
    adapter = AdapterChannel{4, 0, 0};
    BitTiming timing{};
    const char* rate = board ? board->baudrate : nullptr;
    if (!lookupBitTiming(rate, &timing)) {
        // The adapter has no bit timing for it; opening at some other rate
        // would disturb the bus.
        qDebug() << "unsupported bit rate:" << (rate ? rate : "(none)") << "kbit/s, board not opened";
        return 0;
    }

    uint32_t result = VCI_OpenDevice(adapter.deviceType, adapter.deviceIndex, 0);
    if (result != 1) {
        qDebug() << "open fail:" << "error:" << static_cast<int32_t>(result);
        return 0;
    }
    qDebug() << "open success";
    VCI_ClearBuffer(adapter.deviceType, adapter.deviceIndex, adapter.channel);

    VciInitConfig config{};
    config.accCode = 0x80000008;
    config.accMask = 0xFFFFFFFF;
    config.reserved = 0;
    config.filter = 1;
    config.timing0 = timing.timing0;
    config.timing1 = timing.timing1;
    config.mode = 0;
    if (VCI_InitCAN(adapter.deviceType, adapter.deviceIndex, adapter.channel, &config) != 1) {
        canClose_driver(1);
        qDebug() << "init fail:";
        return 0;
    }
    qDebug() << "init success";

    VciBoardInfo info{};
    if (VCI_ReadBoardInfo(adapter.deviceType, adapter.deviceIndex, &info) != 1) {
        canClose_driver(1);
        qDebug() << "get dev message fail:";
        return 0;
    }
    qDebug() << "CAN通道数：" << static_cast<unsigned>(info.canChannels);
    qDebug() << "硬件版本号:" << static_cast<unsigned>(info.hardwareVersion);
    qDebug() << "接口库版本号：" << static_cast<unsigned>(info.interfaceVersion);
    qDebug() << "中断号" << static_cast<unsigned>(info.irqNumber);

    if (VCI_StartCAN(adapter.deviceType, adapter.deviceIndex, adapter.channel) == 1) {
        lastConfig = config;
        haveConfig = true;
        qDebug() << "start" << adapter.channel << "success:";
        return 1;
    }
    canClose_driver(1);
    qDebug() << "start" << adapter.channel << "fail:";
    return 0;
}

int32_t canClose_driver(uintptr_t) {
    qDebug() << "释放DLL";
    VCI_CloseDevice(adapter.deviceType, adapter.deviceIndex);
    return 1;
}

uint8_t canSend_driver(uintptr_t, const CanFrame* frame) {
    if (!frame) return 0xFF;
    if (frame->len > 8) {
        qDebug() << "错误: 写入的最大数据长度为8!!!";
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
    return VCI_Transmit(adapter.deviceType, adapter.deviceIndex, adapter.channel, &record, 1) == 1 ? 0 : 0xFF;
}

uint8_t canReceive_driver(uintptr_t, CanFrame* frame) {
    uint32_t result = VCI_Receive(adapter.deviceType, adapter.deviceIndex, adapter.channel, &receiveRecord, 1, 0);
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
        qDebug() << "设备不存在或USB掉线, 正在自动重连。。。";
        VCI_CloseDevice(adapter.deviceType, adapter.deviceIndex);
        if (VCI_OpenDevice(adapter.deviceType, adapter.deviceIndex, adapter.channel) == 1) {
            VCI_ClearBuffer(adapter.deviceType, adapter.deviceIndex, adapter.channel);
            if (haveConfig) {
                VciInitConfig config = lastConfig;
                if (VCI_InitCAN(adapter.deviceType, adapter.deviceIndex, adapter.channel, &config) == 1)
                    VCI_StartCAN(adapter.deviceType, adapter.deviceIndex, adapter.channel);
            }
        } else {
            VCI_ClearBuffer(adapter.deviceType, adapter.deviceIndex, adapter.channel);
        }
        return 0xFF;
    }
    return 0xFF;
}

int32_t canChangeBaudRate_driver(uintptr_t, const char*) {
    qDebug() << "波特率未设置";
    return 0;
}

}  // extern "C"
