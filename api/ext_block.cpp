// Exports korbex_blockDownload and korbex_blockUpload: blocking CiA 301 block
// transfers on the master's client channel, with progress.
#include "korbex/ext_sdo.h"
#include "api/client_transfer.h"
#include "canopen/sdo_block_client.h"
#include "canopen/sdo_internal.h"
#include "master/test_master.h"

namespace {

// A block transfer (or the segmented one it falls back to), with progress:
// each wait for the server is bounded, not the whole transfer.
class BlockTransfer : public ClientStart {
public:
    BlockTransfer(uint8_t nodeId, bool upload, uint16_t index, uint8_t subIndex, uint32_t size)
        : ClientStart(nodeId, upload), index_(index), subIndex_(subIndex), size_(size) {}

    void close(const SdoTicket& ticket, uint32_t abortCode) override {
        closeSdoClientLine(&TestMaster, ticket, abortCode);
    }

protected:
    // The line's status as the client-transfer path reads it: a block line
    // whose frame could not be sent ends with code 0.
    static ClientLook lookAt(const SdoTicket& ticket) {
        const SdoClientStatus s = sdoClientStatus(&TestMaster, ticket);
        uint32_t code = s.abortCode;
        if (s.state == SDO_ABORTED_LOCALLY && code == 0) code = SDO_LOCAL_SEND_FAILED;
        return ClientLook{s.state, code, s.done, s.total, 0};
    }

    const uint16_t index_;
    const uint8_t subIndex_;
    const uint32_t size_;  // download: bytes to send; upload: capacity
};

class BlockDownload final : public BlockTransfer {
public:
    BlockDownload(uint8_t nodeId, uint16_t index, uint8_t subIndex, const void* data, uint32_t size)
        : BlockTransfer(nodeId, false, index, subIndex, size), data_(data) {}

    // The most a transfer line holds.
    bool argumentsValid() const override { return (data_ || !size_) && size_ <= sdo::MAX_TRANSFER; }
    int32_t start(SdoTicket* ticket) override {
        const uint8_t code = startSdoBlockDownload(&TestMaster, nodeId, index_, subIndex_, size_, data_, ticket);
        return code == 0 ? KORBEX_SDO_OK : KORBEX_SDO_SEND_FAILED;
    }
    ClientLook look(const SdoTicket& ticket) override {
        ClientLook l = lookAt(ticket);
        if (l.state == SDO_FINISHED) l.received = l.total;
        return l;
    }

private:
    const void* const data_;
};

class BlockUpload final : public BlockTransfer {
public:
    BlockUpload(uint8_t nodeId, uint16_t index, uint8_t subIndex, void* data, uint32_t capacity)
        : BlockTransfer(nodeId, true, index, subIndex, capacity), data_(data) {}

    bool argumentsValid() const override { return data_ || !size_; }
    int32_t start(SdoTicket* ticket) override {
        const uint8_t code = startSdoBlockUpload(&TestMaster, nodeId, index_, subIndex_, ticket, size_);
        return code == 0 ? KORBEX_SDO_OK : KORBEX_SDO_SEND_FAILED;
    }
    ClientLook look(const SdoTicket& ticket) override {
        ClientLook l = lookAt(ticket);
        if (l.state == SDO_FINISHED) {
            l.received = size_;
            if (!takeSdoClientData(&TestMaster, ticket, data_, &l.received)) l.state = SDO_BUFFER_TOO_SMALL;
        } else if (l.state == SDO_ABORTED_LOCALLY && l.abortCode == SDO_OUT_OF_MEMORY) {
            // The client refused an upload larger than the caller's buffer.
            l.state = SDO_BUFFER_TOO_SMALL;
        } else if (clientTransferRunning(l.state) && (l.total > size_ || l.done > size_)) {
            // Still running, and known not to fit: stopped at once.
            closeSdoClientLine(&TestMaster, ticket, SDO_OUT_OF_MEMORY);
            l.state = SDO_BUFFER_TOO_SMALL;
        }
        return l;
    }

private:
    void* const data_;
};

}  // namespace

int32_t korbex_blockDownload(uint8_t nodeId, uint16_t index, uint8_t subIndex, const void* data, uint32_t size,
                             KorbexProgressCallback progress, void* user, int32_t timeoutMs) {
    BlockDownload download(nodeId, index, subIndex, data, size);
    return runClientTransfer(download, timeoutMs, ClientProgress{progress, user}) ? 1 : 0;
}

int32_t korbex_blockUpload(uint8_t nodeId, uint16_t index, uint8_t subIndex, void* data, uint32_t capacity,
                           uint32_t* bytesRead, KorbexProgressCallback progress, void* user, int32_t timeoutMs) {
    if (bytesRead) *bytesRead = 0;
    BlockUpload upload(nodeId, index, subIndex, data, capacity);
    return runClientTransfer(upload, timeoutMs, ClientProgress{progress, user}, bytesRead) ? 1 : 0;
}
