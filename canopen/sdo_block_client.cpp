// SDO client block transfers: block download and block upload with CRC, and
// the fall-back to a segmented transfer when the server refuses block mode.
#include "canopen/sdo_block_client.h"
#include <cstring>
#include "canopen/alarm.h"
#include "canopen/node.h"
#include "canopen/sdo.h"
#include "canopen/sdo_internal.h"
#include "canopen/sdo_roles.h"

namespace sdo {

namespace {

constexpr uint8_t ROLE = SDO_ROLE_CLIENT;
constexpr uint8_t UPLOAD_BLOCK_SIZE = MAX_BLOCK_SIZE;

// blockStep of a client block line.
enum : uint32_t { WAIT_INITIATE = 0, IN_SUB_BLOCKS = 1, WAIT_END = 2 };

// Block transfers carry no toggle bit: a client block line keeps in toggle
// whether both sides agreed on CRC.
bool crcAgreed(const SdoLine& l) { return l.toggle != 0; }

const uint8_t* lineData(const SdoLine& l) { return l.heapData ? l.heapData : l.data; }

// An abort names the transfer's object, or none at all (0000.00) when the
// server could not tell which transfer a frame belonged to.
bool abortForLine(const SdoLine& l, const uint8_t* d) {
    uint16_t index = frameIndex(d);
    return (index == l.index && frameSubIndex(d) == l.subIndex) || (index == 0 && frameSubIndex(d) == 0);
}

void finish(MasterNode* node, int line) {
    SdoLine& l = lineAt(node, line);
    l.timer = disarmAlarm(l.timer);
    l.state = SDO_FINISHED;
    notifyWaiters();
}

// A frame that could not be sent ends the transfer at once; the server
// learns of it by its own time-out.
bool send(MasterNode* node, int line, const uint8_t* out) {
    SdoLine& l = lineAt(node, line);
    if (sendSdo(node, ROLE, l.channel, out)) return true;
    l.timer = disarmAlarm(l.timer);
    l.state = SDO_ABORTED_LOCALLY;
    l.abortCode = 0;
    notifyWaiters();
    return false;
}

bool send(MasterNode* node, int line, uint8_t command, uint16_t index, uint8_t subIndex, uint32_t value) {
    uint8_t d[8] = {command, uint8_t(index), uint8_t(index >> 8), subIndex};
    putLe32(d + 4, value);
    return send(node, line, d);
}

void peerAborted(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    l.timer = disarmAlarm(l.timer);
    l.state = SDO_ABORTED_BY_PEER;
    l.abortCode = getLe32(d + 4);
    notifyWaiters();
}

// ---- download ----------------------------------------------------------------

// One sub-block of up to blockSize segments from blockStart; the segment
// holding the last byte carries c. sequence ends as the number of the last
// segment sent.
void sendSubBlock(MasterNode* node, int line) {
    SdoLine& l = lineAt(node, line);
    l.offset = l.blockStart;
    for (l.sequence = 1;; ++l.sequence) {
        uint32_t left = l.count - l.offset;
        bool last = left <= SEGMENT_DATA;
        uint32_t n = last ? left : SEGMENT_DATA;
        uint8_t out[8] = {blockSegmentCommand(l.sequence, last)};
        std::memcpy(out + 1, lineData(l) + l.offset, n);
        l.offset += n;
        if (!send(node, line, out)) return;
        if (last) {
            l.unusedInLast = uint8_t(SEGMENT_DATA - n);
            return;
        }
        if (l.sequence == l.blockSize) return;
    }
}

// The server refused block mode: the same line carries the object segmented
// (expedited up to 4 bytes), with the data it already holds.
void fallBackToSegmentedDownload(MasterNode* node, int line) {
    SdoLine& l = lineAt(node, line);
    l.state = SDO_DOWNLOAD_IN_PROGRESS;
    l.toggle = 0;
    l.offset = 0;
    l.blockStep = 0;
    l.blockSize = 0;
    l.sequence = 0;
    restartTimeout(node, line);
    notifyWaiters();
    uint8_t out[8] = {segmentedCommand(ccs::INITIATE_DOWNLOAD), uint8_t(l.index), uint8_t(l.index >> 8), l.subIndex};
    if (l.count > 4 || l.count == 0) {
        putLe32(out + 4, l.count);
    } else {
        out[0] = expeditedCommand(ccs::INITIATE_DOWNLOAD, l.count);
        std::memcpy(out + 4, lineData(l), l.count);
        l.offset = l.count;
    }
    send(node, line, out);
}

void downloadFrame(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    if (d[0] == ABORT_COMMAND) {
        if (!abortForLine(l, d)) return;
        if (l.blockStep == WAIT_INITIATE) return fallBackToSegmentedDownload(node, line);
        return peerAborted(node, line, d);
    }
    switch (l.blockStep) {
    case WAIT_INITIATE:
        // Initiate block download response. A late answer for another
        // object is not ours.
        if (frameIndex(d) != l.index || frameSubIndex(d) != l.subIndex) return;
        if (!isBlockCommand(d[0], scs::BLOCK_DOWNLOAD, block::INITIATE)) break;
        if (d[4] == 0 || d[4] > MAX_BLOCK_SIZE) return abortLine(node, line, SDO_INVALID_BLOCK_SIZE);
        restartTimeout(node, line);
        l.toggle = crcOffered(d[0]) ? 1 : 0;
        l.blockSize = d[4];
        l.blockStart = 0;
        l.blockStep = IN_SUB_BLOCKS;
        return sendSubBlock(node, line);
    case IN_SUB_BLOCKS: {
        // Sub-block response: ackseq names the last segment taken in order.
        if (!isBlockCommand(d[0], scs::BLOCK_DOWNLOAD, block::SUB_BLOCK_RESPONSE)) break;
        uint8_t acked = d[1];
        if (acked > l.sequence) return abortLine(node, line, SDO_INVALID_SEQUENCE);
        restartTimeout(node, line);
        if (acked == l.sequence && l.offset == l.count) {
            l.blockStart = l.count;
            l.blockStep = WAIT_END;
            notifyWaiters();
            uint16_t crc = crcAgreed(l) ? sdoBlockCrc(lineData(l), l.count) : 0;
            uint8_t out[8] = {blockEndCommand(ccs::BLOCK_DOWNLOAD, l.unusedInLast), uint8_t(crc), uint8_t(crc >> 8)};
            send(node, line, out);
            return;
        }
        if (d[2] == 0 || d[2] > MAX_BLOCK_SIZE) return abortLine(node, line, SDO_INVALID_BLOCK_SIZE);
        // Segments after the acknowledged one go again in the next sub-block.
        l.blockStart += SEGMENT_DATA * acked;
        l.blockSize = d[2];
        notifyWaiters();
        return sendSubBlock(node, line);
    }
    default:
        // End block download response.
        if (!isBlockCommand(d[0], scs::BLOCK_DOWNLOAD, block::END)) break;
        return finish(node, line);
    }
    abortLine(node, line, SDO_UNKNOWN_COMMAND);
}

// ---- upload ------------------------------------------------------------------

// The same line as a segmented upload of the same object, for the same
// buffer and the same ticket: the transfer goes on, the line is not taken anew.
void becomeSegmentedUpload(MasterNode* node, int line) {
    SdoLine& l = lineAt(node, line);
    const uint32_t capacity = l.capacity;
    const uint32_t generation = l.generation;
    initLine(node, line, l.channel, l.index, l.subIndex, SDO_UPLOAD_IN_PROGRESS);
    l.capacity = capacity;
    l.generation = generation;
    notifyWaiters();
}

void fallBackToSegmentedUpload(MasterNode* node, int line) {
    becomeSegmentedUpload(node, line);
    const SdoLine& l = lineAt(node, line);
    send(node, line, commandOf(ccs::INITIATE_UPLOAD), l.index, l.subIndex, 0);
}

void sendUploadAck(MasterNode* node, int line) {
    SdoLine& l = lineAt(node, line);
    uint8_t out[8] = {blockCommand(ccs::BLOCK_UPLOAD, block::SUB_BLOCK_RESPONSE), l.sequence, UPLOAD_BLOCK_SIZE};
    l.sequence = 0;
    notifyWaiters();
    send(node, line, out);
}

void uploadSegment(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    uint8_t q = sequenceOf(d[0]);
    bool last = isLastInBlock(d[0]);
    bool inOrder = q == l.sequence + 1 && q <= l.blockSize;
    if (inOrder) {
        restartTimeout(node, line);
        l.sequence = q;
        if (last) {
            std::memcpy(l.lastSegment, d, 8);
        } else if (uint32_t code = appendData(l, d + 1, SEGMENT_DATA, l.objectSize)) {
            return abortLine(node, line, code);
        }
    }
    // Answered at the end of a sub-block; a segment lost before it makes the
    // server send again from the one after the acknowledged.
    if (!(last || q == l.blockSize)) return;
    bool complete = inOrder && last;
    sendUploadAck(node, line);
    if (complete && l.state == SDO_BLOCK_UPLOAD_IN_PROGRESS) l.blockStep = WAIT_END;
}

void uploadEnd(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    // End block upload request (its reserved bit 1 zero).
    if (!isBlockCommand(d[0], scs::BLOCK_UPLOAD, block::END)) return abortLine(node, line, SDO_UNKNOWN_COMMAND);
    restartTimeout(node, line);
    uint32_t n = SEGMENT_DATA - blockEndUnused(d[0]);
    if (uint32_t code = appendData(l, l.lastSegment + 1, n, 0)) return abortLine(node, line, code);
    // Not the size the server announced.
    if (l.objectSize != 0 && l.offset != l.objectSize) return abortLine(node, line, SDO_LENGTH_MISMATCH);
    if (crcAgreed(l) && sdoBlockCrc(lineData(l), l.offset) != getLe16(d + 1))
        return abortLine(node, line, SDO_CRC_ERROR);
    l.count = l.offset;
    if (!send(node, line, blockCommand(ccs::BLOCK_UPLOAD, block::END), 0, 0, 0)) return;
    finish(node, line);
}

// A server without block transfer may answer the block upload request as a
// plain upload request: the transfer goes on as that upload.
bool isPlainUploadAnswer(const SdoLine& l, const uint8_t* d) {
    return l.blockStep == WAIT_INITIATE && specifierOf(d[0]) == scs::INITIATE_UPLOAD && frameIndex(d) == l.index &&
           frameSubIndex(d) == l.subIndex;
}

void uploadFrame(MasterNode* node, int line, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    // The abort's command byte is never a segment (sequence numbers start at 1).
    if (d[0] == ABORT_COMMAND) {
        if (!abortForLine(l, d)) return;
        if (l.blockStep == WAIT_INITIATE) return fallBackToSegmentedUpload(node, line);
        return peerAborted(node, line, d);
    }
    switch (l.blockStep) {
    case WAIT_INITIATE:
        // Initiate block upload response. A late answer for another object
        // is not ours.
        if (frameIndex(d) != l.index || frameSubIndex(d) != l.subIndex) return;
        if (!isBlockCommand(d[0], scs::BLOCK_UPLOAD, block::INITIATE, true))
            return abortLine(node, line, SDO_UNKNOWN_COMMAND);
        restartTimeout(node, line);
        l.toggle = crcOffered(d[0]) ? 1 : 0;
        if (blockSizeIndicated(d[0])) {
            l.objectSize = getLe32(d + 4);
            // Known too large for the starter's buffer: refused before any segment.
            if (l.objectSize > l.capacity) return abortLine(node, line, SDO_OUT_OF_MEMORY);
        }
        l.blockStep = IN_SUB_BLOCKS;
        l.sequence = 0;
        notifyWaiters();
        send(node, line, blockCommand(ccs::BLOCK_UPLOAD, block::START_UPLOAD), 0, 0, 0);
        return;
    case IN_SUB_BLOCKS: return uploadSegment(node, line, d);
    default: return uploadEnd(node, line, d);
    }
}

// The ticket's line is still the client line the ticket's start took (a
// line freed by its time-out may since serve another transfer).
bool ours(MasterNode* node, const SdoTicket& ticket) {
    if (!node || ticket.line < 0 || ticket.line >= SDO_MAX_LINES) return false;
    const SdoLine& l = lineAt(node, ticket.line);
    return l.generation == ticket.generation && l.role == ROLE && l.state != SDO_LINE_FREE;
}

int takeLine(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t state, uint8_t* code) {
    uint8_t channel = findClientChannel(node, nodeId);
    *code = channel;
    if (channel >= 0xFE) return NO_LINE;
    *code = 0xFF;
    if (findLineInUse(node, channel, ROLE) != NO_LINE) return NO_LINE;
    int line = findFreeLine(node);
    if (line == NO_LINE) return NO_LINE;
    lineAt(node, line).role = ROLE;
    initLine(node, line, channel, index, subIndex, state);
    lineAt(node, line).blockStep = WAIT_INITIATE;
    *code = 0;
    return line;
}

uint8_t sendInitiate(MasterNode* node, int line, const uint8_t* out, SdoTicket* ticket) {
    *ticket = SdoTicket{line, lineAt(node, line).generation};
    if (sendSdo(node, ROLE, lineAt(node, line).channel, out)) return 0;
    resetLine(node, line);
    return 0xFF;
}

}  // namespace

bool clientBlockFrame(MasterNode* node, int line, const uint8_t* d) {
    const SdoLine& l = lineAt(node, line);
    if (l.state == SDO_BLOCK_DOWNLOAD_IN_PROGRESS) {
        downloadFrame(node, line, d);
    } else if (isPlainUploadAnswer(l, d)) {
        becomeSegmentedUpload(node, line);
        return false;
    } else {
        uploadFrame(node, line, d);
    }
    return true;
}

}  // namespace sdo

using namespace sdo;

uint16_t sdoBlockCrc(const uint8_t* data, uint32_t n, uint16_t crc) {
    for (uint32_t i = 0; i < n; ++i) {
        crc = uint16_t(crc ^ data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) crc = uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint8_t startSdoBlockDownload(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count,
                              const void* data, SdoTicket* ticket) {
    if (!node || !ticket || (count && !data)) return 0xFF;
    // What the client holds for a transfer is bounded like what the server takes in.
    if (count > MAX_TRANSFER) return 0xFE;
    uint8_t code;
    int l = takeLine(node, nodeId, index, subIndex, SDO_BLOCK_DOWNLOAD_IN_PROGRESS, &code);
    if (l == NO_LINE) return code;
    if (!holdDownloadData(node, l, data, count)) return 0xFE;
    uint8_t out[8] = {uint8_t(blockCommand(ccs::BLOCK_DOWNLOAD, block::INITIATE) | CRC_BIT | BLOCK_SIZE_BIT),
                      uint8_t(index), uint8_t(index >> 8), subIndex};
    putLe32(out + 4, count);
    return sendInitiate(node, l, out, ticket);
}

uint8_t startSdoBlockUpload(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, SdoTicket* ticket,
                            uint32_t capacity) {
    if (!node || !ticket) return 0xFF;
    uint8_t code;
    int l = takeLine(node, nodeId, index, subIndex, SDO_BLOCK_UPLOAD_IN_PROGRESS, &code);
    if (l == NO_LINE) return code;
    lineAt(node, l).blockSize = UPLOAD_BLOCK_SIZE;
    if (capacity < MAX_TRANSFER) lineAt(node, l).capacity = capacity;
    // CRC offered; protocol switch threshold 0: block mode whatever the size.
    uint8_t out[8] = {uint8_t(blockCommand(ccs::BLOCK_UPLOAD, block::INITIATE) | CRC_BIT), uint8_t(index),
                      uint8_t(index >> 8), subIndex, UPLOAD_BLOCK_SIZE, 0};
    return sendInitiate(node, l, out, ticket);
}

SdoClientStatus sdoClientStatus(MasterNode* node, const SdoTicket& ticket) {
    SdoClientStatus s{SDO_ABORTED_LOCALLY, SDO_TIMED_OUT, 0, 0};
    if (!ours(node, ticket)) return s;
    const SdoLine& l = lineAt(node, ticket.line);
    s.state = l.state;
    s.abortCode = l.abortCode;
    switch (l.state) {
    case SDO_BLOCK_DOWNLOAD_IN_PROGRESS:
        s.done = l.blockStart;
        s.total = l.count;
        break;
    case SDO_BLOCK_UPLOAD_IN_PROGRESS:
        s.done = l.offset;
        s.total = l.objectSize;
        break;
    default:
        s.done = l.state == SDO_FINISHED ? (l.count ? l.count : l.offset) : l.offset;
        s.total = l.count;
        break;
    }
    return s;
}

bool takeSdoClientData(MasterNode* node, const SdoTicket& ticket, void* dst, uint32_t* size) {
    if (!size || !ours(node, ticket)) return false;
    SdoLine& l = lineAt(node, ticket.line);
    if (l.state != SDO_FINISHED) return false;
    // Only what arrived: offset bytes were appended, whatever count announced.
    uint32_t n = l.offset;
    if (l.sizeUnknown && n > *size) n = *size;  // expedited without size: what there is room for
    if (n > *size || (n && !dst)) return false;
    if (n) std::memcpy(dst, lineData(l), n);
    *size = n;
    return true;
}

void closeSdoClientLine(MasterNode* node, const SdoTicket& ticket, uint32_t abortCode) {
    if (!ours(node, ticket)) return;
    SdoLine& l = lineAt(node, ticket.line);
    bool running = l.state >= SDO_DOWNLOAD_IN_PROGRESS && l.state <= SDO_BLOCK_UPLOAD_IN_PROGRESS;
    if (running && abortCode) sendSdo(node, ROLE, l.channel, ABORT_COMMAND, l.index, l.subIndex, abortCode);
    resetLine(node, ticket.line);
    notifyWaiters();
}
