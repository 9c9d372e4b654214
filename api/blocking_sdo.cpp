// Blocking expedited and segmented SDO access: the two kinds of transfer
// that run on the ticket functions of the SDO client.
#include "api/blocking_sdo.h"
#include "canopen/sdo.h"
#include "master/test_master.h"

// Turns the caller's arguments into a short-lived transfer object and hands it to
// runClientTransfer, which calls start once, then look until the transfer ends or its time runs
// out, then close. The ticket filled by start names the transfer in the later calls. Reads and
// writes differ only in their start and look; both share close and the mapping of start codes.
char textBuffer[65];

namespace {

// Expedited or segmented, as the size decides. The whole transfer is bounded
// by the time-out: these kinds report no progress.
class SegmentedTransfer : public ClientStart {
public:
    SegmentedTransfer(uint8_t nodeId, bool upload, uint16_t index, uint8_t subIndex, uint8_t typeCode)
        : ClientStart(nodeId, upload), index_(index), subIndex_(subIndex), typeCode_(typeCode) {}

    // The abort code is dropped because closeSdoTicket takes none.
    void close(const SdoTicket& ticket, uint32_t) override { closeSdoTicket(&TestMaster, ticket); }

protected:
    // Any non-zero code other than SDO_START_NOT_SENT counts as a missing channel.
    static int32_t startResult(uint8_t code) {
        if (code == 0) return KORBEX_SDO_OK;
        return code == SDO_START_NOT_SENT ? KORBEX_SDO_SEND_FAILED : KORBEX_SDO_NO_CHANNEL;
    }

    const uint16_t index_;
    const uint8_t subIndex_;
    const uint8_t typeCode_;
};

class SegmentedRead final : public SegmentedTransfer {
public:
    // A null buffer forces the capacity to 0, so look never offers room that does not exist.
    SegmentedRead(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, void* data, uint32_t capacity)
        : SegmentedTransfer(nodeId, true, index, subIndex, typeCode), data_(data), capacity_(data ? capacity : 0) {}

    int32_t start(SdoTicket* ticket) override {
        return startResult(startSdoReadTicket(&TestMaster, nodeId, index_, subIndex_, typeCode_, ticket));
    }
    ClientLook look(const SdoTicket& ticket) override {
        ClientLook l{};
        // Goes in as the capacity and comes out as the byte count, so it is set afresh for each
        // look.
        l.received = capacity_;
        l.state = getSdoTicketReadResult(&TestMaster, ticket, data_, &l.received, &l.abortCode);
        return l;
    }

private:
    void* const data_;
    const uint32_t capacity_;
};

class SegmentedWrite final : public SegmentedTransfer {
public:
    SegmentedWrite(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, const void* data,
                   uint32_t count)
        : SegmentedTransfer(nodeId, false, index, subIndex, typeCode), data_(data), count_(count) {}

    int32_t start(SdoTicket* ticket) override {
        return startResult(
            startSdoWriteTicket(&TestMaster, nodeId, index_, subIndex_, count_, typeCode_, data_, ticket));
    }
    ClientLook look(const SdoTicket& ticket) override {
        ClientLook l{};
        l.state = getSdoTicketWriteResult(&TestMaster, ticket, &l.abortCode);
        return l;
    }

private:
    // Only the pointer is kept; the caller's buffer must stay valid until blockingWrite returns.
    const void* const data_;
    const uint32_t count_;
};

}  // namespace

bool blockingRead(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, void* data,
                  uint32_t* size, int32_t timeoutMs) {
    // *size changes only on success: with 8 going in and a 4-byte object it becomes 4, while a
    // failure leaves 8. A null size means a capacity of 0.
    SegmentedRead read(nodeId, index, subIndex, typeCode, data, size ? *size : 0);
    return runClientTransfer(read, timeoutMs, {}, size);
}

bool blockingWrite(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count, uint8_t typeCode,
                   const void* data, int32_t timeoutMs) {
    SegmentedWrite write(nodeId, index, subIndex, typeCode, data, count);
    return runClientTransfer(write, timeoutMs);
}
