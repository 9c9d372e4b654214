// SDO client: expedited and segmented reads and writes of remote objects.
#include <cstring>
#include "canopen/alarm.h"
#include "canopen/sdo.h"
#include "canopen/sdo_internal.h"
#include "canopen/sdo_roles.h"
#include "frame/port.h"

namespace sdo {

namespace {

// Runs the client side of SDO transfers, one SdoLine per transfer. A start function claims a line,
// fills it and sends the initiate request; the frame handlers then advance that line with each
// response until it is finished or aborted. In the line, count is the object's size, offset the
// bytes moved so far and toggle the bit of the current segment. The result functions copy the
// outcome out and free a finished line. Until it is freed, a line in use keeps its channel from
// starting another client transfer.
constexpr uint8_t ROLE = SDO_ROLE_CLIENT;

// The state is set before waiters and callback run, so both see a finished line. The line is not
// freed here, because the result functions still read from it. The callback comes last: it may
// fetch the result, which resets the line.
void finish(MasterNode* node, int line, uint8_t peer) {
    SdoLine& l = lineAt(node, line);
    l.timer = disarmAlarm(l.timer);
    l.state = SDO_FINISHED;
    notifyWaiters();
    if (l.callback) l.callback(node, peer);
}

// An expedited initiate upload response of 4 bytes with the reserved bit 4
// (where segments carry t) set, 0x53, is how peers of our own older design
// answered an empty object; CiA 301 reads it as 4 bytes, but none of them
// were data.
constexpr uint8_t EMPTY_OBJECT_RESPONSE = expeditedCommand(scs::INITIATE_UPLOAD, 4) | TOGGLE_BIT;

// Bytes of a value of the type; 0 when the type has no fixed size.
uint32_t typeBytes(uint8_t typeCode) {
    switch (typeCode) {
    case TC_INTEGER8:
    case TC_UNSIGNED8:
    case TC_UNSIGNED8_ZERO_ONLY: return 1;
    case TC_INTEGER16:
    case TC_UNSIGNED16: return 2;
    case TC_INTEGER32:
    case TC_UNSIGNED32: return 4;
    default: return 0;
    }
}

}  // namespace

// The toggle is checked before the data is appended, so a segment with the wrong toggle adds
// nothing. With 10 bytes announced, segments of 7 and 3 reach offset 10 and finish; a last segment
// after only 7 is a length mismatch. A count of 0 never trips that check.
void clientUploadSegment(MasterNode* node, int line, uint8_t peer, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    if (!acceptFrame(node, line, SDO_UPLOAD_IN_PROGRESS) || !toggleMatches(node, line, toggleOf(d[0]))) return;
    if (uint32_t code = appendSegment(l, d)) return abortLine(node, line, code);
    // Flipped before the next request goes out, since that request and its response both carry the
    // new value.
    l.toggle ^= 1;
    if (isLastSegment(d[0])) {
        // Ended before the size it announced: not the object, whatever arrived.
        if (l.offset < l.count) return abortLine(node, line, SDO_LENGTH_MISMATCH);
        return finish(node, line, peer);
    }
    if (!sendSdo(node, ROLE, l.channel, segmentCommand(ccs::UPLOAD_SEGMENT, l.toggle, 0, false), 0, 0, 0))
        sendFailed(node, line);
}

// A download finishes on the confirmation of its last segment, not on sending it. For 10 bytes,
// the first confirmation arrives at offset 7 and sends the remaining 3; the second finds offset 10
// equal to count and finishes.
void clientDownloadSegment(MasterNode* node, int line, uint8_t peer, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    uint8_t t = toggleOf(d[0]);
    if (!acceptFrame(node, line, SDO_DOWNLOAD_IN_PROGRESS) || !toggleMatches(node, line, t)) return;
    // Every byte went out, the last segment included (a write of 0 bytes
    // sends one empty last segment).
    if (l.count == l.offset) return finish(node, line, peer);
    l.toggle = t ^ 1;
    bool last;
    sendSegment(node, line, l.toggle, &last);
}

// Either the whole value is in this frame and the transfer ends here, or the first segment is
// requested with toggle 0 and clientUploadSegment carries on.
void clientUploadInitiated(MasterNode* node, int line, uint8_t peer, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    if (!acceptFrame(node, line, SDO_UPLOAD_IN_PROGRESS)) return;
    l.initiated = 1;
    if (isExpedited(d[0])) {
        // The n bits count only with the size bit; without it the four bytes
        // hold a value of the type asked for.
        const uint32_t typed = typeBytes(l.typeCode);
        // Command 0x4B indicates a size with 2 unused bytes, so 2 bytes are taken. Command 0x42
        // indicates none: a 16-bit type then gives 2 bytes, a type without fixed size all 4.
        uint32_t n = d[0] == EMPTY_OBJECT_RESPONSE ? 0 : expeditedCount(d[0], typed ? typed : 4);
        if (!appendBytes(l, d + 4, n)) return abortLine(node, line, SDO_OUT_OF_MEMORY);
        l.count = n;
        // A type of no fixed size says nothing either: the reader's room tells.
        l.sizeUnknown = !sizeIndicated(d[0]) && typed == 0;
        return finish(node, line, peer);
    }
    if (sizeIndicated(d[0])) {
        l.count = getLe32(d + 4);
        // Refused before any segment: more than the line takes in.
        if (l.count > l.capacity) return abortLine(node, line, SDO_OUT_OF_MEMORY);
    }
    if (!sendSdo(node, ROLE, l.channel, segmentCommand(ccs::UPLOAD_SEGMENT, 0, 0, false), 0, 0, 0))
        sendFailed(node, line);
}

// startWrite sets offset to count when the data fits the request, so equal non-zero values mean
// the write is complete. A count of 0 is equal too, but still has its empty last segment to send.
void clientDownloadInitiated(MasterNode* node, int line, uint8_t peer) {
    SdoLine& l = lineAt(node, line);
    if (!acceptFrame(node, line, SDO_DOWNLOAD_IN_PROGRESS)) return;
    l.initiated = 1;
    // Expedited: the data went with the request.
    if (l.count != 0 && l.count == l.offset) return finish(node, line, peer);
    bool last;
    sendSegment(node, line, l.toggle, &last);
}

// The code is read from the last four bytes, low byte first, and stored before anyone is told. The
// line stays taken so that the result functions can report it.
void clientAbortReceived(MasterNode* node, int line, uint8_t peer, const uint8_t* d) {
    SdoLine& l = lineAt(node, line);
    l.timer = disarmAlarm(l.timer);
    l.state = SDO_ABORTED_BY_PEER;
    l.abortCode = getLe32(d + 4);
    notifyWaiters();
    if (l.callback) l.callback(node, peer);
}

namespace {

// Takes a line for a new client transfer; NO_LINE with *code set otherwise.
int takeClientLine(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t state,
                   uint8_t typeCode, uint8_t* code) {
    uint8_t channel = findClientChannel(node, nodeId);
    *code = channel;
    // Values from 0xFE up are not channels but error codes, handed to the caller as they are.
    if (channel >= 0xFE) return NO_LINE;
    *code = 0xFF;
    // Segment frames carry no index, so two client transfers on one channel could not be told
    // apart.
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

// The callback is stored before the frame goes out, so it is in place when the response is
// handled. If sending fails, the line is freed at once and the caller has nothing to close.
uint8_t sendRequest(MasterNode* node, int line, const uint8_t* out, SdoCallback callback) {
    SdoLine& l = lineAt(node, line);
    l.callback = callback;
    if (!sendSdo(node, ROLE, l.channel, out)) {
        resetLine(node, line);
        return SDO_START_NOT_SENT;
    }
    return 0;
}

}  // namespace

}  // namespace sdo

using namespace sdo;

namespace {

uint8_t startWrite(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count,
                   uint8_t typeCode, const void* data, SdoCallback callback, SdoTicket* ticket) {
    if (!node || (count && !data)) return 0xFF;
    uint8_t code;
    int line = takeClientLine(node, nodeId, index, subIndex, SDO_DOWNLOAD_IN_PROGRESS, typeCode, &code);
    if (line == NO_LINE) return code;
    if (!holdDownloadData(node, line, data, count)) return 0xFE;
    SdoLine& l = lineAt(node, line);
    uint8_t out[8] = {0, uint8_t(index), uint8_t(index >> 8), subIndex};
    // One to four bytes travel in the request itself: 2 bytes give command 0x2B and leave offset
    // at 2. Anything else announces its size here and follows in segments.
    if (count > 4 || count == 0) {
        // Nothing to write is a segmented download of size 0 (one empty last
        // segment follows): an expedited request always carries data.
        out[0] = segmentedCommand(ccs::INITIATE_DOWNLOAD);
        putLe32(out + 4, count);
    } else {
        out[0] = expeditedCommand(ccs::INITIATE_DOWNLOAD, count);
        std::memcpy(out + 4, data, count);
        l.offset = count;
    }
    // Filled in before sending, so it is written even when the send then fails; it names a
    // transfer only if the return value is 0.
    if (ticket) *ticket = SdoTicket{line, l.generation};
    return sendRequest(node, line, out, callback);
}

uint8_t startRead(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode,
                  SdoCallback callback, SdoTicket* ticket) {
    if (!node) return 0xFF;
    uint8_t code;
    int line = takeClientLine(node, nodeId, index, subIndex, SDO_UPLOAD_IN_PROGRESS, typeCode, &code);
    if (line == NO_LINE) return code;
    if (ticket) *ticket = SdoTicket{line, lineAt(node, line).generation};
    uint8_t out[8] = {commandOf(ccs::INITIATE_UPLOAD), uint8_t(index), uint8_t(index >> 8), subIndex};
    return sendRequest(node, line, out, callback);
}

// Callers of the starters without a ticket see a failed send as 0xFF; the ticket starters return
// SDO_START_NOT_SENT unchanged.
uint8_t specified(uint8_t code) { return code == SDO_START_NOT_SENT ? 0xFF : code; }

// Frees the line only after a successful copy. A running or aborted transfer, or a buffer that is
// too small, leaves it in place; an aborted one can be freed with closeSdoLine or closeSdoTicket.
uint8_t readResultOf(MasterNode* node, int line, void* destination, uint32_t* size, uint32_t* abortCode) {
    SdoLine& l = lineAt(node, line);
    if (l.state == SDO_FINISHED) {
        // No size was announced, so what arrived is the size.
        if (l.count == 0) l.count = l.offset;
        // Only bytes that arrived are handed out.
        uint32_t n = l.count < l.offset ? l.count : l.offset;
        bool onHeap = l.heapData && l.heapSize;
        uint32_t held = onHeap ? l.heapSize : INLINE_SIZE;
        if (n > held) n = held;
        // Four bytes of unknown meaning read into a 2-byte buffer yield 2 bytes instead of an
        // error.
        if (l.sizeUnknown && n > *size) n = *size;
        // The data stays in the line, but *size becomes 0, so a caller trying again must set its
        // capacity anew.
        if (*size < n || (n && !destination)) {
            *size = 0;
            return SDO_BUFFER_TOO_SMALL;
        }
        if (n) std::memcpy(destination, onHeap ? l.heapData : l.data, n);
        *size = n;
        // Must follow the copy, which reads from the line's own storage.
        resetLine(node, line);
        return SDO_FINISHED;
    }
    if (l.state == SDO_ABORTED_BY_PEER || l.state == SDO_ABORTED_LOCALLY) {
        *abortCode = l.abortCode;
        *size = 0;
        return l.state;
    }
    return l.state;
}

uint8_t writeResultOf(MasterNode* node, int line, uint32_t* abortCode) {
    SdoLine& l = lineAt(node, line);
    *abortCode = l.abortCode;
    uint8_t state = l.state;
    if (state == SDO_FINISHED) resetLine(node, line);
    return state;
}

// The range is checked before the line is indexed. The generation tells the ticket's transfer from
// a later one on the same line.
bool holds(MasterNode* node, const SdoTicket& ticket) {
    if (!node || ticket.line < 0 || ticket.line >= SDO_MAX_LINES) return false;
    const SdoLine& l = lineAt(node, ticket.line);
    return l.generation == ticket.generation && l.role == ROLE && l.state != SDO_LINE_FREE;
}

}  // namespace

uint8_t startSdoWrite(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count,
                      uint8_t typeCode, const void* data, SdoCallback callback) {
    return specified(startWrite(node, nodeId, index, subIndex, count, typeCode, data, callback, nullptr));
}

uint8_t startSdoRead(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode,
                     SdoCallback callback) {
    return specified(startRead(node, nodeId, index, subIndex, typeCode, callback, nullptr));
}

uint8_t startSdoReadTicket(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode,
                           SdoTicket* ticket) {
    return startRead(node, nodeId, index, subIndex, typeCode, nullptr, ticket);
}

uint8_t startSdoWriteTicket(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count,
                            uint8_t typeCode, const void* data, SdoTicket* ticket) {
    return startWrite(node, nodeId, index, subIndex, count, typeCode, data, nullptr, ticket);
}

// A null size counts as a capacity of 0. When no line is found the abort code stays 0, whereas the
// ticket variant reports SDO_TIMED_OUT.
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
    return readResultOf(node, line, destination, size, abortCode);
}

uint8_t getSdoWriteResult(MasterNode* node, uint8_t nodeId, uint32_t* abortCode) {
    uint32_t ignoredCode = 0;
    if (!abortCode) abortCode = &ignoredCode;
    *abortCode = 0;
    uint8_t channel = node ? findClientChannel(node, nodeId) : 0xFF;
    int line = channel < 0xFE ? findLineInUse(node, channel, SDO_ROLE_CLIENT) : NO_LINE;
    if (line == NO_LINE) return SDO_ABORTED_LOCALLY;
    return writeResultOf(node, line, abortCode);
}

uint8_t getSdoTicketReadResult(MasterNode* node, const SdoTicket& ticket, void* destination, uint32_t* size,
                               uint32_t* abortCode) {
    uint32_t ignoredSize = 0, ignoredCode = 0;
    if (!size) size = &ignoredSize;
    if (!abortCode) abortCode = &ignoredCode;
    *abortCode = 0;
    if (!holds(node, ticket)) {
        *size = 0;
        *abortCode = SDO_TIMED_OUT;
        return SDO_ABORTED_LOCALLY;
    }
    return readResultOf(node, ticket.line, destination, size, abortCode);
}

uint8_t getSdoTicketWriteResult(MasterNode* node, const SdoTicket& ticket, uint32_t* abortCode) {
    uint32_t ignoredCode = 0;
    if (!abortCode) abortCode = &ignoredCode;
    if (!holds(node, ticket)) {
        *abortCode = SDO_TIMED_OUT;
        return SDO_ABORTED_LOCALLY;
    }
    return writeResultOf(node, ticket.line, abortCode);
}

// A stale ticket does nothing, so a later transfer on the same line is not disturbed.
void closeSdoTicket(MasterNode* node, const SdoTicket& ticket) {
    if (!holds(node, ticket)) return;
    const SdoLine& l = lineAt(node, ticket.line);
    // Only a running transfer is aborted towards the server, and before the reset, while the line
    // still holds its channel and object.
    if (l.state == SDO_DOWNLOAD_IN_PROGRESS || l.state == SDO_UPLOAD_IN_PROGRESS)
        sendSdo(node, ROLE, l.channel, ABORT_COMMAND, l.index, l.subIndex, SDO_TIMED_OUT);
    resetLine(node, ticket.line);
}

// Frees the lines of this role on the node's channel without sending an abort from here. Returns 0
// if at least one was freed, 0xFF if none was in use, and SDO_ABORTED_LOCALLY if the node has no
// usable channel.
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
