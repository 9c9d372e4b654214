// SDO client: expedited and segmented reads and writes of remote objects.
#include <cstdlib>
#include <cstring>
#include "canopen/alarm.h"
#include "canopen/sdo.h"
#include "canopen/sdo_internal.h"
#include "frame/port.h"

namespace sdo {

namespace {

constexpr uint8_t ROLE = SDO_ROLE_CLIENT;

void finish(MasterNode* node, int line, uint8_t peer) {
    SdoLine& l = lineAt(node, line);
    l.timer = disarmAlarm(l.timer);
    l.state = SDO_FINISHED;
    notifyWaiters();
    if (l.callback) l.callback(node, peer);
}

void uploadSegmentResponse(MasterNode* node, int line, uint8_t peer, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    if (!acceptFrame(node, line, SDO_UPLOAD_IN_PROGRESS) || !toggleMatches(node, line, (d[0] >> 4) & 1)) return;
    if (!appendSegment(l, d)) return abortLine(node, line, SDO_GENERAL_ERROR);
    l.toggle ^= 1;
    if (d[0] & 1) {
        // A short transfer yields what arrived, never bytes that did not.
        if (l.offset < l.count) l.count = l.offset;
        return finish(node, line, peer);
    }
    sendSdo(node, ROLE, l.channel, uint8_t(0x60 | l.toggle << 4), 0, 0, 0);
}

void downloadSegmentResponse(MasterNode* node, int line, uint8_t peer, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    uint8_t t = (d[0] >> 4) & 1;
    if (!acceptFrame(node, line, SDO_DOWNLOAD_IN_PROGRESS) || !toggleMatches(node, line, t)) return;
    if (l.count == 0 || l.count == l.offset) return finish(node, line, peer);
    l.toggle = t ^ 1;
    bool last;
    sendSegment(node, line, l.toggle, &last);
}

void initiateUploadResponse(MasterNode* node, int line, uint8_t peer, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    if (!acceptFrame(node, line, SDO_UPLOAD_IN_PROGRESS)) return;
    if (d[0] & 2) {
        uint32_t n = 4 - ((d[0] >> 2) & 3);
        if (!appendBytes(l, d + 4, n)) return abortLine(node, line, SDO_GENERAL_ERROR);
        l.count = n;
        return finish(node, line, peer);
    }
    if (d[0] & 1) {
        l.count = getLe32(d + 4);
        if (l.count > MAX_TRANSFER) return abortLine(node, line, SDO_GENERAL_ERROR);
    }
    sendSdo(node, ROLE, l.channel, 0x60, 0, 0, 0);
}

void initiateDownloadResponse(MasterNode* node, int line, uint8_t peer) {
    SdoLine& l = lineAt(node, line);
    if (!acceptFrame(node, line, SDO_DOWNLOAD_IN_PROGRESS)) return;
    if (l.count == 0 || l.count == l.offset) return finish(node, line, peer);
    bool last;
    sendSegment(node, line, l.toggle, &last);
}

void abortReceived(MasterNode* node, int line, uint8_t peer, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    l.timer = disarmAlarm(l.timer);
    l.state = SDO_ABORTED_BY_PEER;
    l.abortCode = getLe32(d + 4);
    notifyWaiters();
    if (l.callback) l.callback(node, peer);
}

// Takes a line for a new client transfer; NO_LINE with *code set otherwise.
int takeClientLine(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t state,
                   uint8_t typeCode, uint8_t* code) {
    uint8_t channel = findClientChannel(node, nodeId);
    *code = channel;
    if (channel >= 0xFE) return NO_LINE;
    *code = 0xFF;
    if (findLineInUse(node, channel, ROLE) != NO_LINE) return NO_LINE;
    int line = findFreeLine(node);
    if (line == NO_LINE) return NO_LINE;
    SdoLine& l = lineAt(node, line);
    l.role = ROLE;
    initLine(node, line, channel, index, subIndex, state);
    l.typeCode = typeCode;
    *code = 0;
    return line;
}

uint8_t sendRequest(MasterNode* node, int line, const uint8_t* out, SdoCallback callback) {
    SdoLine& l = lineAt(node, line);
    l.callback = callback;
    if (!sendSdo(node, ROLE, l.channel, out)) {
        resetLine(node, line);
        return 0xFF;
    }
    return 0;
}

}  // namespace

uint32_t clientFrame(MasterNode* node, int line, uint8_t channel, uint8_t peer, const uint8_t* d) {
    // Block segments use every value of byte 0.
    if (isClientBlockLine(node, line)) {
        clientBlockFrame(node, line, d);
        return 0;
    }
    uint8_t specifier = d[0] >> 5;
    if (specifier == 7) return REFUSED;
    if (line == NO_LINE) {
        if (specifier != 4) abortTransfer(node, channel, ROLE, 0, 0, SDO_LOCAL_CONTROL);
        return 0;
    }
    switch (specifier) {
    case 0: uploadSegmentResponse(node, line, peer, d); break;
    case 1: downloadSegmentResponse(node, line, peer, d); break;
    case 2: initiateUploadResponse(node, line, peer, d); break;
    case 3: initiateDownloadResponse(node, line, peer); break;
    case 4: abortReceived(node, line, peer, d); break;
    default: abortTransfer(node, channel, ROLE, 0, 0, SDO_LOCAL_CONTROL); break;
    }
    return 0;
}

}  // namespace sdo

using namespace sdo;

uint8_t startSdoWrite(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count,
                      uint8_t typeCode, const void* data, SdoCallback callback) {
    if (!node || (count && !data)) return 0xFF;
    uint8_t code;
    int line = takeClientLine(node, nodeId, index, subIndex, SDO_DOWNLOAD_IN_PROGRESS, typeCode, &code);
    if (line == NO_LINE) return code;
    SdoLine& l = lineAt(node, line);
    l.count = count;
    uint8_t* dst = l.data;
    if (count > INLINE_SIZE) {
        // The same bound as for what the server takes in; the line is not kept.
        l.heapData = count <= MAX_TRANSFER ? static_cast<uint8_t*>(std::malloc(count)) : nullptr;
        if (!l.heapData) {
            resetLine(node, line);
            return 0xFE;
        }
        l.heapSize = count;
        dst = l.heapData;
    }
    if (count) std::memcpy(dst, data, count);
    uint8_t out[8] = {0, uint8_t(index), uint8_t(index >> 8), subIndex};
    if (count > 4) {
        out[0] = 0x21;
        putLe32(out + 4, count);
    } else {
        out[0] = uint8_t(0x23 | (4 - count) << 2);
        if (count) std::memcpy(out + 4, data, count);
        l.offset = count;
    }
    return sendRequest(node, line, out, callback);
}

uint8_t startSdoRead(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode,
                     SdoCallback callback) {
    if (!node) return 0xFF;
    uint8_t code;
    int line = takeClientLine(node, nodeId, index, subIndex, SDO_UPLOAD_IN_PROGRESS, typeCode, &code);
    if (line == NO_LINE) return code;
    uint8_t out[8] = {0x40, uint8_t(index), uint8_t(index >> 8), subIndex};
    return sendRequest(node, line, out, callback);
}

uint8_t getSdoReadResult(MasterNode* node, uint8_t nodeId, void* destination, uint32_t* size, uint32_t* abortCode) {
    uint32_t ignoredSize = 0, ignoredCode = 0;
    if (!size) size = &ignoredSize;
    if (!abortCode) abortCode = &ignoredCode;
    *abortCode = 0;
    uint8_t channel = node ? findClientChannel(node, nodeId) : 0xFF;
    int line = channel < 0xFE ? findLineInUse(node, channel, SDO_ROLE_CLIENT) : NO_LINE;
    if (line == NO_LINE) {
        *size = 0;
        return SDO_ABORTED_LOCALLY;
    }
    SdoLine& l = lineAt(node, line);
    if (l.state == SDO_FINISHED) {
        if (l.count == 0) l.count = l.offset;
        uint32_t n = l.count;
        bool onHeap = l.heapData && l.heapSize;
        uint32_t held = onHeap ? l.heapSize : INLINE_SIZE;
        if (n > held) n = held;
        if (*size < n || (n && !destination)) {
            *size = 0;
            return SDO_BUFFER_TOO_SMALL;
        }
        if (n) std::memcpy(destination, onHeap ? l.heapData : l.data, n);
        *size = n;
        resetLine(node, line);
        return SDO_FINISHED;
    }
    if (l.state == SDO_ABORTED_BY_PEER) {
        *abortCode = l.abortCode;
        *size = 0;
        return SDO_ABORTED_BY_PEER;
    }
    return l.state;
}

uint8_t getSdoWriteResult(MasterNode* node, uint8_t nodeId, uint32_t* abortCode) {
    uint32_t ignoredCode = 0;
    if (!abortCode) abortCode = &ignoredCode;
    *abortCode = 0;
    uint8_t channel = node ? findClientChannel(node, nodeId) : 0xFF;
    int line = channel < 0xFE ? findLineInUse(node, channel, SDO_ROLE_CLIENT) : NO_LINE;
    if (line == NO_LINE) return SDO_ABORTED_LOCALLY;
    SdoLine& l = lineAt(node, line);
    *abortCode = l.abortCode;
    uint8_t state = l.state;
    if (state == SDO_FINISHED) resetLine(node, line);
    return state;
}

uint8_t closeSdoLine(MasterNode* node, uint8_t nodeId, uint8_t role) {
    uint8_t channel = node ? findClientChannel(node, nodeId) : 0xFF;
    if (channel >= 0xFE) return SDO_ABORTED_LOCALLY;
    uint8_t result = 0xFF;
    for (int i = 0; i < SDO_MAX_LINES; ++i) {
        const SdoLine& l = node->sdo.lines[i];
        if (l.state != SDO_LINE_FREE && l.channel == channel && l.role == role) {
            resetLine(node, i);
            result = 0;
        }
    }
    return result;
}
