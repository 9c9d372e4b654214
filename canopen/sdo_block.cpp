// SDO server block transfers (no CRC), both directions.
#include <cstring>
#include "canopen/od.h"
#include "canopen/sdo.h"
#include "canopen/sdo_internal.h"

namespace sdo {

namespace {

constexpr uint8_t ROLE = SDO_ROLE_SERVER;
constexpr uint8_t DOWNLOAD_BLOCK_SIZE = 16;
constexpr uint8_t MAX_BLOCK_SIZE = 127;  // sequence numbers are 7 bits

// One sub-block from offset; sequence ends as the number of the last segment sent.
void sendSubBlock(MasterNode* node, int line) {
    SdoLine& l = lineAt(node, line);
    l.sequence = 1;
    for (;;) {
        uint8_t out[8] = {};
        uint32_t r = l.count - l.offset;
        bool last = r <= 7;
        uint32_t n = last ? r : 7;
        if (!takeBytes(l, out + 1, n)) return abortLine(node, line, SDO_GENERAL_ERROR);
        out[0] = uint8_t((last ? 0x80 : 0) | l.sequence);
        if (!sendSdo(node, ROLE, l.channel, out)) return sendFailed(node, line);
        if (last) {
            l.unusedInLast = uint8_t(7 - n);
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

void blockInitiate(MasterNode* node, uint8_t channel, const uint8_t* d) {
    uint8_t specifier = d[0] >> 5;
    bool upload = specifier == 5;
    // A sub-block response, start or end request with no transfer open.
    if (upload ? (d[0] & 3) != 0 : (d[0] & 1) != 0) return abortTransfer(node, channel, ROLE, 0, 0, SDO_UNKNOWN_COMMAND);
    // Sub-blocks of no segment would leave the transfer silent until its
    // time-out; sequence numbers have 7 bits.
    if (upload && (d[4] == 0 || d[4] > MAX_BLOCK_SIZE))
        return abortTransfer(node, channel, ROLE, frameIndex(d), d[3], SDO_INVALID_BLOCK_SIZE);
    int line = takeServerLine(node, channel, d, upload ? SDO_BLOCK_UPLOAD_IN_PROGRESS : SDO_BLOCK_DOWNLOAD_IN_PROGRESS);
    if (line == NO_LINE) return;
    SdoLine& l = lineAt(node, line);
    if (upload) {
        l.blockSize = d[4];
        uint32_t code = fillFromDictionary(node, l);
        if (code != SDO_OK) return abortLine(node, line, code);
        l.objectSize = l.count;
        sendSdo(node, ROLE, channel, 0xC2, l.index, l.subIndex, l.count);
        return;
    }
    l.blockStep = 1;
    // Refuse at once what could never be stored, before any data comes.
    uint32_t code = checkWritable(node, l.index, l.subIndex);
    if (code != SDO_OK) return abortLine(node, line, code);
    if (d[0] & 2) {
        l.objectSize = getLe32(d + 4);
        if (uint32_t size = checkDownloadSize(node, l.index, l.subIndex, l.objectSize)) return abortLine(node, line, size);
    }
    sendSdo(node, ROLE, channel, 0xA0, l.index, l.subIndex, DOWNLOAD_BLOCK_SIZE);
}

void blockDownloadReceive(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    if (l.blockStep == 1) {
        restartTimeout(node, line);
        uint8_t q = d[0] & 0x7F;
        bool lastSegment = (d[0] & 0x80) != 0;
        if (q == l.sequence + 1) {
            l.sequence = q;
            if (lastSegment) {
                l.blockStep = 2;
                std::memcpy(l.lastSegment, d, 8);
            } else if (uint32_t code = appendData(l, d + 1, 7, downloadLimit(node, l))) {
                return abortLine(node, line, code);
            }
        }
        if (lastSegment || q == DOWNLOAD_BLOCK_SIZE) {
            uint8_t out[8] = {0xA2, l.sequence, DOWNLOAD_BLOCK_SIZE};
            sendSdo(node, ROLE, l.channel, out);
            l.sequence = 0;
        }
        return;
    }
    // Waiting for the end request: command 6, client subcommand 1.
    if ((d[0] & 0xE3) != 0xC1) return abortLine(node, line, SDO_UNKNOWN_COMMAND);
    restartTimeout(node, line);
    uint32_t n = 7 - ((d[0] >> 2) & 7);
    if (uint32_t code = appendData(l, l.lastSegment + 1, n, 0)) return abortLine(node, line, code);
    // The end request's count of unused bytes does not give the size announced.
    if (l.objectSize != 0 && l.objectSize != l.offset) return abortLine(node, line, SDO_LENGTH_MISMATCH);
    // Confirmed only once the dictionary took the value; a refusal is
    // answered with its abort alone.
    uint32_t code = storeIntoDictionary(node, l);
    if (code != SDO_OK) return abortLine(node, line, code);
    sendSdo(node, ROLE, l.channel, 0xA1, 0, 0, 0);
    resetLine(node, line);
}

void blockUpload(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    // Initiate requests never come here; the others need a block upload.
    if (l.state != SDO_BLOCK_UPLOAD_IN_PROGRESS) return abortLine(node, line, SDO_UNKNOWN_COMMAND);
    uint8_t subcommand = d[0] & 3;
    if (subcommand == 1) return resetLine(node, line);
    restartTimeout(node, line);
    if (subcommand == 2) {
        uint8_t acked = d[1] & 0x7F;
        // Acknowledging segments never sent would skip data.
        if (acked > l.sequence) return abortLine(node, line, SDO_INVALID_SEQUENCE);
        if ((l.count == 0 || l.offset == l.count) && acked == l.sequence) {
            sendSdo(node, ROLE, l.channel, uint8_t(0xC1 | l.unusedInLast << 2), 0, 0, 0);
            return;
        }
        uint64_t resume = uint64_t(l.blockStart) + 7u * acked;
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
