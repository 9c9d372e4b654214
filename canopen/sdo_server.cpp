// SDO server: expedited and segmented transfers on the master's dictionary.
#include "canopen/od.h"
#include "canopen/sdo.h"
#include "canopen/sdo_internal.h"
#include "canopen/sdo_roles.h"

namespace sdo {

namespace {

constexpr uint8_t ROLE = SDO_ROLE_SERVER;

}  // namespace

void serverDownloadSegment(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    uint8_t t = toggleOf(d[0]);
    if (!acceptFrame(node, line, SDO_DOWNLOAD_IN_PROGRESS) || !toggleMatches(node, line, t)) return;
    // Without an announced size the object's storage bounds the download.
    const uint32_t limit = l.count ? l.count : objectStorage(node, l.index, l.subIndex);
    if (uint32_t code = appendData(l, d + 1, SEGMENT_DATA - segmentUnused(d[0]), limit))
        return abortLine(node, line, code);
    const uint8_t response[8] = {segmentCommand(scs::DOWNLOAD_SEGMENT, t, 0, false)};
    if (!isLastSegment(d[0])) {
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

void serverUploadSegment(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    uint8_t t = toggleOf(d[0]);
    if (!acceptFrame(node, line, SDO_UPLOAD_IN_PROGRESS) || !toggleMatches(node, line, t)) return;
    bool last;
    if (!sendSegment(node, line, t, &last)) return;
    if (last)
        resetLine(node, line);
    else
        l.toggle ^= 1;
}

void serverInitiateDownload(MasterNode* node, uint8_t channel, const uint8_t* d) {
    int line = takeServerLine(node, channel, d, SDO_DOWNLOAD_IN_PROGRESS);
    if (line == NO_LINE) return;
    SdoLine& l = lineAt(node, line);
    if (isExpedited(d[0])) {
        // Without the size bit the four bytes hold the object as it is stored.
        uint32_t n = expeditedCount(d[0], expeditedObjectSize(node, l.index, l.subIndex));
        l.count = n;
        if (!appendBytes(l, d + 4, n)) return abortLine(node, line, SDO_OUT_OF_MEMORY);
        uint32_t code = storeIntoDictionary(node, l);
        if (code != SDO_OK) return abortLine(node, line, code);
        resetLine(node, line);
        sendSdo(node, ROLE, channel, commandOf(scs::INITIATE_DOWNLOAD), frameIndex(d), frameSubIndex(d), 0);
        return;
    }
    // Refuse at once what could never be stored, before any data comes.
    uint32_t code = checkWritable(node, l.index, l.subIndex);
    if (code != SDO_OK) return abortLine(node, line, code);
    if (sizeIndicated(d[0])) {
        l.count = getLe32(d + 4);
        if (uint32_t size = checkDownloadSize(node, l.index, l.subIndex, l.count)) return abortLine(node, line, size);
    }
    if (!sendSdo(node, ROLE, channel, commandOf(scs::INITIATE_DOWNLOAD), frameIndex(d), frameSubIndex(d), 0))
        sendFailed(node, line);
}

void serverInitiateUpload(MasterNode* node, uint8_t channel, const uint8_t* d) {
    int line = takeServerLine(node, channel, d, SDO_UPLOAD_IN_PROGRESS);
    if (line == NO_LINE) return;
    SdoLine& l = lineAt(node, line);
    uint32_t code = fillFromDictionary(node, l);
    if (code != SDO_OK) return abortLine(node, line, code);
    // An empty object goes as a segmented upload of size 0 (one empty last
    // segment follows): an expedited response always carries data.
    if (l.count > 4 || l.count == 0) {
        if (!sendSdo(node, ROLE, channel, segmentedCommand(scs::INITIATE_UPLOAD), l.index, l.subIndex, l.count))
            sendFailed(node, line);
        return;
    }
    uint8_t out[8] = {expeditedCommand(scs::INITIATE_UPLOAD, l.count), d[1], d[2], d[3]};
    if (!takeBytes(l, out + 4, l.count)) return abortLine(node, line, SDO_GENERAL_ERROR);
    sendSdo(node, ROLE, channel, out);
    resetLine(node, line);
}

}  // namespace sdo
