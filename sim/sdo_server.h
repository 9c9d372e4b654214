#pragma once
// The drive's SDO server: expedited, segmented and block transfers, and
// the faults injected into them. It owns the transfer in progress; writes
// go through the drive's write path, answers through its context.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "controlcan/standin.h"
#include "sim/dictionary.h"
#include "sim/drive.h"
#include "sim/drive_service.h"

namespace sim {

struct SdoTransfer {
    enum class Kind { None, Download, Upload, BlockDownload, BlockUpload } kind = Kind::None;
    od::Entry* entry = nullptr;
    uint16_t index = 0;
    uint8_t sub = 0;
    uint8_t toggle = 0;
    size_t expected = 0;  // announced size; 0 = not announced
    bool sized = false;
    std::vector<uint8_t> data;
    size_t offset = 0;
    uint64_t lastUs = 0;
    // Block transfers.
    enum class Phase { SubBlocks, Start, Ack, End } phase = Phase::SubBlocks;
    bool crc = false;        // both sides use CRC
    uint8_t blockSize = 0;   // segments per sub-block
    uint8_t sequence = 0;    // last segment taken in order (download) or sent (upload)
    size_t blockStart = 0;   // upload: offset of the current sub-block's first byte
    bool lastTaken = false;  // download: the segment marked last was taken
};

// What an SDO upload of the entry sends: numbers little-endian, texts and
// domains as they are.
std::vector<uint8_t> sdoBytes(const od::Entry& e);

class SdoServer {
public:
    SdoServer(od::Dictionary& dict, const Options& opts, uint8_t nodeId, const uint64_t& nowUs, DriveContext& ctx);

    // A request to 0x600 + node id.
    void handle(const standin::BusFrame& f);
    // Communication reset: no transfer open.
    void reset() { sdo = SdoTransfer{}; }
    // A transfer left open too long (Options::sdoTimeoutMs) is aborted.
    void checkTimeout();
    // When checkTimeout() has work next; UINT64_MAX: none.
    uint64_t timeoutDueUs() const;

    // Fault injection (SimDrive's setters).
    void abortObject(uint16_t index, int sub, uint32_t code);
    void clearAborts() { aborts.clear(); }
    void setBlockTransfer(bool on) { blockTransfer = on; }
    void loseBlockSegment(unsigned n) { loseSegmentIn = n; }
    void setBlockCrcFault(bool on) { blockCrcFault = on; }

private:
    struct AbortRule {
        uint16_t index;
        int sub;
        uint32_t code;
    };

    void abort(uint16_t index, uint8_t sub, uint32_t code);
    uint32_t injectedAbort(uint16_t index, uint8_t sub) const;
    // 0 and the entry of a request, or the abort code (injected, no
    // object, access).
    uint32_t locate(uint16_t index, uint8_t sub, bool write, od::Entry** e);
    // sdo_block.cpp
    void handleBlock(const standin::BusFrame& f);
    void blockDownloadFrame(const standin::BusFrame& f);
    void blockUploadFrame(const standin::BusFrame& f);
    void sendUploadSubBlock();
    bool segmentLost();  // counts a block segment down to the one to lose

    od::Dictionary& dict;
    const Options& opts;
    const uint8_t nodeId;
    const uint64_t& nowUs;
    DriveContext& ctx;

    SdoTransfer sdo;
    std::vector<AbortRule> aborts;
    bool blockTransfer = true;
    unsigned loseSegmentIn = 0;  // countdown to the block segment to lose
    bool blockCrcFault = false;
};

}  // namespace sim
