// SDO block server: block download and block upload of the master's dictionary (no CRC).
#include <cstring>
#include "canopen/od.h"
#include "canopen/sdo.h"
#include "canopen/sdo_internal.h"
#include "canopen/sdo_roles.h"

namespace sdo {

namespace {

constexpr uint8_t ROLE = SDO_ROLE_SERVER;
constexpr uint8_t DOWNLOAD_BLOCK_SIZE = 16;
constexpr uint32_t IN_SUB_BLOCKS = SERVER_BLOCK_IN_SUB_BLOCKS;
constexpr uint32_t WAIT_END = 2;  // the end request, after the last sub-block

// One sub-block from offset; sequence ends as the number of the last segment sent.
void sendSubBlock(MasterNode* node, int line) {
    SdoLine& l = lineAt(node, line);
    l.sequence = 1;
    for (;;) {
        uint8_t out[8] = {};
        uint32_t r = l.count - l.offset;
        bool last = r <= SEGMENT_DATA;
        uint32_t n = last ? r : SEGMENT_DATA;
        if (!takeBytes(l, out + 1, n)) return abortLine(node, line, SDO_GENERAL_ERROR);
        out[0] = blockSegmentCommand(l.sequence, last);
        if (!sendSdo(node, ROLE, l.channel, out)) return sendFailed(node, line);
        if (last) {
            l.unusedInLast = uint8_t(SEGMENT_DATA - n);
            return;
        }
        if (l.sequence == l.blockSize) return;
        ++l.sequence;
    }
}

// The most a block download may bring: the size announced, else the object's storage.
uint32_t downloadLimit(MasterNode* node, const SdoLine& l) {
    return l.objectSize ? l.objectSize : objectStorage(node, l.index, l.subIndex);
}

}  // namespace

void serverBlockInitiate(MasterNode* node, uint8_t channel, const uint8_t* d) {
    const uint8_t specifier = specifierOf(d[0]);
    const bool upload = specifier == ccs::BLOCK_UPLOAD;
    // A sub-block response, start or end request with no transfer open.
    if (!isBlockCommand(d[0], specifier, block::INITIATE, !upload))
        return abortTransfer(node, channel, ROLE, 0, 0, SDO_UNKNOWN_COMMAND);
    // Sub-blocks of no segment would leave the transfer silent until its
    // time-out; sequence numbers have 7 bits.
    if (upload && (d[4] == 0 || d[4] > MAX_BLOCK_SIZE))
        return abortTransfer(node, channel, ROLE, frameIndex(d), frameSubIndex(d), SDO_INVALID_BLOCK_SIZE);
    int line = takeServerLine(node, channel, d, upload ? SDO_BLOCK_UPLOAD_IN_PROGRESS : SDO_BLOCK_DOWNLOAD_IN_PROGRESS);
    if (line == NO_LINE) return;
    SdoLine& l = lineAt(node, line);
    if (upload) {
        l.blockSize = d[4];
        uint32_t code = fillFromDictionary(node, l);
        if (code != SDO_OK) return abortLine(node, line, code);
        l.objectSize = l.count;
        // Size given, no CRC.
        const uint8_t response = uint8_t(blockCommand(scs::BLOCK_UPLOAD, block::INITIATE) | BLOCK_SIZE_BIT);
        sendSdo(node, ROLE, channel, response, l.index, l.subIndex, l.count);
        return;
    }
    l.blockStep = IN_SUB_BLOCKS;
    // Refuse at once what could never be stored, before any data comes.
    uint32_t code = checkWritable(node, l.index, l.subIndex);
    if (code != SDO_OK) return abortLine(node, line, code);
    if (blockSizeIndicated(d[0])) {
        l.objectSize = getLe32(d + 4);
        if (uint32_t size = checkDownloadSize(node, l.index, l.subIndex, l.objectSize)) return abortLine(node, line, size);
    }
    sendSdo(node, ROLE, channel, blockCommand(scs::BLOCK_DOWNLOAD, block::INITIATE), l.index, l.subIndex,
            DOWNLOAD_BLOCK_SIZE);
}

void serverBlockDownload(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    if (l.blockStep == IN_SUB_BLOCKS) {
        restartTimeout(node, line);
        uint8_t q = sequenceOf(d[0]);
        bool lastSegment = isLastInBlock(d[0]);
        if (q == l.sequence + 1) {
            l.sequence = q;
            if (lastSegment) {
                l.blockStep = WAIT_END;
                std::memcpy(l.lastSegment, d, 8);
            } else if (uint32_t code = appendData(l, d + 1, SEGMENT_DATA, downloadLimit(node, l))) {
                return abortLine(node, line, code);
            }
        }
        if (lastSegment || q == DOWNLOAD_BLOCK_SIZE) {
            uint8_t out[8] = {blockCommand(scs::BLOCK_DOWNLOAD, block::SUB_BLOCK_RESPONSE), l.sequence,
                              DOWNLOAD_BLOCK_SIZE};
            sendSdo(node, ROLE, l.channel, out);
            l.sequence = 0;
        }
        return;
    }
    // Waiting for the end request (its reserved bit 1 zero).
    if (!isBlockCommand(d[0], ccs::BLOCK_DOWNLOAD, block::END)) return abortLine(node, line, SDO_UNKNOWN_COMMAND);
    restartTimeout(node, line);
    uint32_t n = SEGMENT_DATA - blockEndUnused(d[0]);
    if (uint32_t code = appendData(l, l.lastSegment + 1, n, 0)) return abortLine(node, line, code);
    // The end request's count of unused bytes does not give the size announced.
    if (l.objectSize != 0 && l.objectSize != l.offset) return abortLine(node, line, SDO_LENGTH_MISMATCH);
    // Confirmed only once the dictionary took the value; a refusal is
    // answered with its abort alone.
    uint32_t code = storeIntoDictionary(node, l);
    if (code != SDO_OK) return abortLine(node, line, code);
    sendSdo(node, ROLE, l.channel, blockCommand(scs::BLOCK_DOWNLOAD, block::END), 0, 0, 0);
    resetLine(node, line);
}

void serverBlockUpload(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    // Initiate requests never come here; the others need a block upload.
    if (l.state != SDO_BLOCK_UPLOAD_IN_PROGRESS) return abortLine(node, line, SDO_UNKNOWN_COMMAND);
    const uint8_t subCommand = subCommandOf(d[0]);
    if (subCommand == block::END) return resetLine(node, line);
    restartTimeout(node, line);
    if (subCommand == block::SUB_BLOCK_RESPONSE) {
        uint8_t acked = sequenceOf(d[1]);
        // Acknowledging segments never sent would skip data.
        if (acked > l.sequence) return abortLine(node, line, SDO_INVALID_SEQUENCE);
        if ((l.count == 0 || l.offset == l.count) && acked == l.sequence) {
            sendSdo(node, ROLE, l.channel, blockEndCommand(scs::BLOCK_UPLOAD, l.unusedInLast), 0, 0, 0);
            return;
        }
        uint64_t resume = uint64_t(l.blockStart) + SEGMENT_DATA * acked;
        if (resume > l.count) return abortLine(node, line, SDO_INVALID_SEQUENCE);
        // The next sub-block: none of 0 segments (the transfer would stall).
        if (d[2] == 0 || d[2] > MAX_BLOCK_SIZE) return abortLine(node, line, SDO_INVALID_BLOCK_SIZE);
        l.blockSize = d[2];
        l.offset = uint32_t(resume);
    }
    l.blockStart = l.offset;
    sendSubBlock(node, line);
}

}  // namespace sdo
