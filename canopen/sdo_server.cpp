// SDO server: expedited and segmented transfers on the master's dictionary.
#include "canopen/od.h"
#include "canopen/sdo.h"
#include "canopen/sdo_internal.h"

namespace sdo {

namespace {

constexpr uint8_t ROLE = SDO_ROLE_SERVER;

void downloadSegment(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    uint8_t t = (d[0] >> 4) & 1;
    if (!acceptFrame(node, line, SDO_DOWNLOAD_IN_PROGRESS) || !toggleMatches(node, line, t)) return;
    // Without an announced size the object's storage bounds the download.
    const uint32_t limit = l.count ? l.count : objectStorage(node, l.index, l.subIndex);
    if (uint32_t code = appendData(l, d + 1, 7 - ((d[0] >> 1) & 7), limit)) return abortLine(node, line, code);
    const uint8_t response[8] = {uint8_t(0x20 | t << 4)};
    if (!(d[0] & 1)) {
        if (!sendSdo(node, ROLE, l.channel, response)) return sendFailed(node, line);
        l.toggle ^= 1;
        return;
    }
    // Ended before the size it announced: no whole value to store.
    if (l.count != 0 && l.offset < l.count) return abortLine(node, line, SDO_LENGTH_TOO_LOW);
    // The last segment is confirmed only once the dictionary took the value:
    // a refusal is answered with its abort alone.
    uint32_t code = storeIntoDictionary(node, l);
    if (code != SDO_OK) return abortLine(node, line, code);
    sendSdo(node, ROLE, l.channel, response);
    resetLine(node, line);
}

void uploadSegment(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    uint8_t t = (d[0] >> 4) & 1;
    if (!acceptFrame(node, line, SDO_UPLOAD_IN_PROGRESS) || !toggleMatches(node, line, t)) return;
    bool last;
    if (!sendSegment(node, line, t, &last)) return;
    if (last)
        resetLine(node, line);
    else
        l.toggle ^= 1;
}

void initiateDownload(MasterNode* node, uint8_t channel, const uint8_t* d) {
    int line = takeServerLine(node, channel, d, SDO_DOWNLOAD_IN_PROGRESS);
    if (line == NO_LINE) return;
    SdoLine& l = lineAt(node, line);
    if (d[0] & 2) {
        // Without the size bit the four bytes hold the object as it is stored.
        uint32_t n = expeditedCount(d[0], expeditedObjectSize(node, l.index, l.subIndex));
        l.count = n;
        if (!appendBytes(l, d + 4, n)) return abortLine(node, line, SDO_OUT_OF_MEMORY);
        uint32_t code = storeIntoDictionary(node, l);
        if (code != SDO_OK) return abortLine(node, line, code);
        resetLine(node, line);
        sendSdo(node, ROLE, channel, 0x60, frameIndex(d), d[3], 0);
        return;
    }
    // Refuse at once what could never be stored, before any data comes.
    uint32_t code = checkWritable(node, l.index, l.subIndex);
    if (code != SDO_OK) return abortLine(node, line, code);
    if (d[0] & 1) {
        l.count = getLe32(d + 4);
        if (uint32_t size = checkDownloadSize(node, l.index, l.subIndex, l.count)) return abortLine(node, line, size);
    }
    if (!sendSdo(node, ROLE, channel, 0x60, frameIndex(d), d[3], 0)) sendFailed(node, line);
}

void initiateUpload(MasterNode* node, uint8_t channel, const uint8_t* d) {
    int line = takeServerLine(node, channel, d, SDO_UPLOAD_IN_PROGRESS);
    if (line == NO_LINE) return;
    SdoLine& l = lineAt(node, line);
    uint32_t code = fillFromDictionary(node, l);
    if (code != SDO_OK) return abortLine(node, line, code);
    // An empty object goes as a segmented upload of size 0 (one empty last
    // segment follows): an expedited response always carries data.
    if (l.count > 4 || l.count == 0) {
        if (!sendSdo(node, ROLE, channel, 0x41, l.index, l.subIndex, l.count)) sendFailed(node, line);
        return;
    }
    uint8_t out[8] = {uint8_t(0x43 | (4 - l.count) << 2), d[1], d[2], d[3]};
    if (!takeBytes(l, out + 4, l.count)) return abortLine(node, line, SDO_GENERAL_ERROR);
    sendSdo(node, ROLE, channel, out);
    resetLine(node, line);
}

}  // namespace

bool isInitiateRequest(const uint8_t* d) {
    switch (d[0] >> 5) {
    case 1:
    case 2: return true;
    case 5: return (d[0] & 3) == 0;
    case 6: return (d[0] & 1) == 0;
    default: return false;
    }
}

uint32_t serverFrame(MasterNode* node, int line, uint8_t channel, const uint8_t* d) {
    uint8_t specifier = d[0] >> 5;
    if (line != NO_LINE) {
        const SdoLine& l = lineAt(node, line);
        // Within the sub-blocks of a block download byte 0 is a sequence
        // number; everywhere else a new request can be told apart.
        const bool inSubBlocks = l.state == SDO_BLOCK_DOWNLOAD_IN_PROGRESS && l.blockStep == 1;
        if (!inSubBlocks && isInitiateRequest(d)) {
            // A client that restarted knows nothing of its old transfer: that
            // one is dropped without a word and the new request served.
            resetLine(node, line);
            return serverFrame(node, NO_LINE, channel, d);
        }
        if (l.state == SDO_BLOCK_DOWNLOAD_IN_PROGRESS) {
            if (d[0] == 0x80)
                resetLine(node, line);
            else
                blockDownloadReceive(node, line, d);
            return 0;
        }
        switch (specifier) {
        case 0: downloadSegment(node, line, d); break;
        case 3: uploadSegment(node, line, d); break;
        case 4: resetLine(node, line); break;
        case 5: blockUpload(node, line, d); break;
        default: abortLine(node, line, SDO_UNKNOWN_COMMAND); break;  // end of a block download, specifier 7
        }
        return 0;
    }
    switch (specifier) {
    case 0:
    case 3: abortTransfer(node, channel, ROLE, 0, 0, SDO_UNKNOWN_COMMAND); break;
    case 1: initiateDownload(node, channel, d); break;
    case 2: initiateUpload(node, channel, d); break;
    case 4: break;
    case 5:
    case 6: blockInitiate(node, channel, d); break;
    default: abortTransfer(node, channel, ROLE, frameIndex(d), d[3], SDO_UNKNOWN_COMMAND); break;
    }
    return 0;
}

}  // namespace sdo
