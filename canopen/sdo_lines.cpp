// SDO lines: taking and freeing them, their buffers and time-outs, sending
// frames and aborts on them.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include "canopen/alarm.h"
#include "canopen/node.h"
#include "canopen/od.h"
#include "canopen/sdo.h"
#include "canopen/sdo_internal.h"
#include "frame/port.h"

namespace sdo {

namespace {

// Counts changes a host thread may be waiting for: notifyWaiters raises it, sdoClientEvents reads
// it. It is atomic, so reading it takes no lock.
std::atomic<uint32_t> clientEvents{0};

// The dictionary entry of an object, or none.
const ObjectEntry* entryOf(MasterNode* node, uint16_t index, uint8_t subIndex) {
    // The callbacks returned by the lookup are dropped, since the callers here need only the
    // entry's size and type. A sub-index at or past the record's count gives none, so entries is
    // never indexed beyond its end.
    if (!node || !node->lookupIndex) return nullptr;
    uint32_t code = SDO_OK;
    WriteCallback* callbacks = nullptr;
    const ObjectIndex* record = node->lookupIndex(index, &code, &callbacks);
    if (!record || code != SDO_OK || subIndex >= record->count) return nullptr;
    return &record->entries[subIndex];
}

// Relies on the in-progress states having consecutive values between these two. A state added
// inside that range gets a time-out from initLine, one added outside gets none.
bool isTransferState(uint8_t state) {
    return state >= SDO_DOWNLOAD_IN_PROGRESS && state <= SDO_BLOCK_UPLOAD_IN_PROGRESS;
}

// In the other node states sendSdo reports failure without touching the port, so aborts are not
// sent there either.
bool sendAllowed(const MasterNode* node) {
    return node->nodeState == NS_OPERATIONAL || node->nodeState == NS_PRE_OPERATIONAL;
}

}  // namespace

// subIndex is not checked here: callers compare it with record->count first. An entry without
// storage reads as 0, and one shorter than 4 bytes leaves the remaining bytes of the result 0.
uint32_t entryValue(const ObjectIndex* record, uint8_t subIndex) {
    const ObjectEntry& e = record->entries[subIndex];
    uint32_t v = 0;
    if (e.value) std::memcpy(&v, e.value, e.size < 4 ? e.size : 4);
    return v;
}

bool serviceRange(const MasterNode* node, bool client, uint16_t* first, uint16_t* last) {
    if (!node->firstOfService || !node->lastOfService || !node->indexTable) return false;
    *first = client ? node->firstOfService->sdoClient : node->firstOfService->sdoServer;
    *last = client ? node->lastOfService->sdoClient : node->lastOfService->sdoServer;
    // Position 0 stands for "no such service", so a channel record cannot sit at the start of the
    // table. A range with first above last is still reported as true; channelRecord then finds no
    // position within it.
    if (*first == 0) return false;
    if (*last >= node->indexCount) *last = uint16_t(node->indexCount - 1);
    return true;
}

const ObjectIndex* channelRecord(MasterNode* node, bool client, uint8_t channel) {
    uint16_t first, last;
    if (!serviceRange(node, client, &first, &last)) return nullptr;
    // Added in 32 bits, so a large first plus channel cannot wrap round to a low position and pass
    // the check against last.
    uint32_t pos = uint32_t(first) + channel;
    if (pos > last) return nullptr;
    return &node->indexTable[pos];
}

// Starts a line afresh for any state, dropping the previous transfer's heap buffer and alarm. It
// leaves role, abortCode and the inline data alone: resetLine clears those, and whoever takes a
// line sets the role itself.
void initLine(MasterNode* node, int line, uint8_t channel, uint16_t index, uint8_t subIndex, uint8_t state) {
    SdoLine& l = lineAt(node, line);
    l.channel = channel;
    l.index = index;
    l.subIndex = subIndex;
    l.state = state;
    l.toggle = 0;
    l.count = 0;
    l.offset = 0;
    l.blockSize = 0;
    l.objectSize = 0;
    l.blockStart = 0;
    l.sequence = 0;
    l.unusedInLast = 0;
    l.blockStep = 0;
    std::memset(l.lastSegment, 0, sizeof l.lastSegment);
    l.typeCode = 0;
    l.callback = nullptr;
    l.initiated = 0;
    l.capacity = MAX_TRANSFER;
    l.sizeUnknown = 0;
    // Changes on each take and each reset, so a remembered value tells whether a line number still
    // means the same transfer.
    ++l.generation;
    // heapData must be null or come from malloc or realloc, as it is released here whatever the
    // line did before.
    std::free(l.heapData);
    l.heapData = nullptr;
    l.heapSize = 0;
    // The old alarm goes before a new one is armed; left running, it would later time out the
    // line's next transfer.
    l.timer = disarmAlarm(l.timer);
    if (isTransferState(state)) l.timer = armAlarm(node, uint32_t(line), sdoTimeout, SDO_TIMEOUT_MS, 0);
}

void resetLine(MasterNode* node, int line) {
    initLine(node, line, 0, 0, 0, SDO_LINE_FREE);
    SdoLine& l = lineAt(node, line);
    std::memset(l.data, 0, sizeof l.data);
    l.role = SDO_ROLE_FREE;
    l.abortCode = 0;
}

void restartTimeout(MasterNode* node, int line) {
    SdoLine& l = lineAt(node, line);
    // A line with no alarm running stays without one, so a free or aborted line is not given a
    // time-out by accident.
    if (l.timer == NO_ALARM) return;
    l.timer = disarmAlarm(l.timer);
    l.timer = armAlarm(node, uint32_t(line), sdoTimeout, SDO_TIMEOUT_MS, 0);
}

int findLineInUse(MasterNode* node, uint8_t channel, uint8_t role) {
    for (int i = 0; i < SDO_MAX_LINES; ++i) {
        const SdoLine& l = node->sdo.lines[i];
        // A locally aborted line counts as neither in use nor free: late frames no longer reach
        // it, and findFreeLine does not hand it out until it is reset.
        if (l.state != SDO_LINE_FREE && l.state != SDO_ABORTED_LOCALLY && l.channel == channel && l.role == role)
            return i;
    }
    return NO_LINE;
}

int findFreeLine(MasterNode* node) {
    for (int i = 0; i < SDO_MAX_LINES; ++i)
        if (node->sdo.lines[i].state == SDO_LINE_FREE) return i;
    return NO_LINE;
}

// Expects a line fresh from initLine, because heapData is overwritten without being freed. Up to
// 32 bytes stay in the line, 33 or more go to the heap. On failure the line is already reset, so
// the caller must not go on using it.
bool holdDownloadData(MasterNode* node, int line, const void* data, uint32_t count) {
    SdoLine& l = lineAt(node, line);
    l.count = count;
    uint8_t* dst = l.data;
    if (count > INLINE_SIZE) {
        // The same bound as for what the server takes in.
        l.heapData = count <= MAX_TRANSFER ? static_cast<uint8_t*>(std::malloc(count)) : nullptr;
        if (!l.heapData) {
            resetLine(node, line);
            return false;
        }
        l.heapSize = count;
        dst = l.heapData;
    }
    if (count) std::memcpy(dst, data, count);
    return true;
}

bool appendBytes(SdoLine& l, const uint8_t* src, uint32_t n) {
    // Summed in 64 bits so that a large n cannot wrap and slip past the limits below.
    uint64_t end = uint64_t(l.offset) + n;
    if (end > l.capacity || end > MAX_TRANSFER) return false;
    // Once a heap buffer exists all data goes there, even if the end would still fit inline;
    // otherwise the bytes would be split over two buffers.
    if (l.heapData || end > INLINE_SIZE) {
        if (!l.heapData) {
            auto* p = static_cast<uint8_t*>(std::malloc(HEAP_STEP));
            if (!p) return false;
            // The bytes gathered inline so far move along. With 28 held and 7 arriving, end is 35,
            // so 28 are copied and the 7 follow at offset 28.
            std::memcpy(p, l.data, l.offset);
            l.heapData = p;
            l.heapSize = HEAP_STEP;
        } else if (l.heapSize < end) {
            // One step is enough, as end is at most MAX_TRANSFER, which equals HEAP_STEP. The
            // result goes through p first: when realloc fails the old buffer remains valid and
            // owned by the line.
            auto* p = static_cast<uint8_t*>(std::realloc(l.heapData, size_t(l.heapSize) + HEAP_STEP));
            if (!p) return false;
            l.heapData = p;
            l.heapSize += HEAP_STEP;
        }
        if (n) std::memcpy(l.heapData + l.offset, src, n);
    } else if (n) {
        std::memcpy(l.data + l.offset, src, n);
    }
    l.offset = uint32_t(end);
    return true;
}

uint32_t appendData(SdoLine& l, const uint8_t* src, uint32_t n, uint32_t announced) {
    // With 10 bytes announced and 7 held, a segment of 3 is taken, while one of 7 would reach 14
    // and is refused before anything is copied.
    if (announced != 0 && uint64_t(l.offset) + n > announced) return SDO_LENGTH_TOO_HIGH;
    return appendBytes(l, src, n) ? SDO_OK : SDO_OUT_OF_MEMORY;
}

bool takeBytes(SdoLine& l, uint8_t* dst, uint32_t n) {
    uint64_t end = uint64_t(l.offset) + n;
    // All or nothing: a request past count moves neither bytes nor offset. The buffer's own size
    // is checked separately below, since count alone does not prove the buffer is that large.
    if (end > l.count) return false;
    if (l.heapData) {
        if (end > l.heapSize) return false;
        if (n) std::memcpy(dst, l.heapData + l.offset, n);
    } else {
        if (end > INLINE_SIZE) return false;
        if (n) std::memcpy(dst, l.data + l.offset, n);
    }
    l.offset = uint32_t(end);
    return true;
}

uint32_t fillFromDictionary(MasterNode* node, SdoLine& l) {
    uint32_t size = INLINE_SIZE;
    uint8_t type = 0;
    // The first try reads into the inline buffer. For a larger object readEntry is expected to
    // refuse and leave the needed size in size: 100 bytes then get a heap buffer of 100 and a
    // second read.
    uint32_t code = readEntry(node, l.index, l.subIndex, l.data, &size, &type, true);
    if (code == SDO_OUT_OF_MEMORY && size > INLINE_SIZE && size <= MAX_TRANSFER) {
        auto* p = static_cast<uint8_t*>(std::malloc(size));
        if (!p) return SDO_OUT_OF_MEMORY;
        std::free(l.heapData);
        l.heapData = p;
        l.heapSize = size;
        code = readEntry(node, l.index, l.subIndex, l.heapData, &size, &type, true);
    }
    // count and offset change only on success. After a failed second read the heap buffer stays
    // with the line and is freed by the next initLine.
    if (code == SDO_OK) {
        l.count = size;
        l.offset = 0;
    }
    return code;
}

uint32_t storeIntoDictionary(MasterNode* node, SdoLine& l) {
    // What arrived is what is stored; a transfer never holds more than it announced.
    if (l.count == 0 || l.offset < l.count) l.count = l.offset;
    // size goes in as the length that arrived and may come back as the object's own, so l.count is
    // kept for the comparison below.
    uint32_t size = l.count;
    const uint8_t* src = l.heapData ? l.heapData : l.data;
    uint32_t code = writeEntry(node, l.index, l.subIndex, src, &size, true);
    // The dictionary answers with the object's size: say which way it missed.
    if (code == SDO_LENGTH_MISMATCH) return l.count > size ? SDO_LENGTH_TOO_HIGH : SDO_LENGTH_TOO_LOW;
    return code;
}

uint32_t checkDownloadSize(MasterNode* node, uint16_t index, uint8_t subIndex, uint32_t size) {
    const ObjectEntry* e = entryOf(node, index, subIndex);
    // The object's size is compared before the general limit, so an excessive size for a known
    // small object is reported as too long, not as lack of memory. For a 4-byte number, 8 gives
    // too high and 2 too low. An unknown object passes unless size exceeds MAX_TRANSFER.
    if (e && size > e->size) return SDO_LENGTH_TOO_HIGH;
    // A text may be shorter than its storage, a number may not (0 bytes: none announced).
    if (e && size != 0 && size < e->size && e->type != TC_VISIBLE_STRING) return SDO_LENGTH_TOO_LOW;
    if (size > MAX_TRANSFER) return SDO_OUT_OF_MEMORY;
    return SDO_OK;
}

uint32_t objectStorage(MasterNode* node, uint16_t index, uint8_t subIndex) {
    const ObjectEntry* e = entryOf(node, index, subIndex);
    return e && e->size < MAX_TRANSFER ? e->size : MAX_TRANSFER;
}

uint32_t expeditedObjectSize(MasterNode* node, uint16_t index, uint8_t subIndex) {
    const ObjectEntry* e = entryOf(node, index, subIndex);
    return e && e->size < 4 ? e->size : 4;
}

bool sendSdo(MasterNode* node, uint8_t role, uint8_t channel, const uint8_t data[8]) {
    if (!sendAllowed(node)) return false;
    bool client = role == SDO_ROLE_CLIENT;
    const ObjectIndex* record = channelRecord(node, client, channel);
    // The mirror of reception in findChannel: a client sends on sub-index 1 and receives on 2, a
    // server the other way round.
    uint8_t sub = client ? 1 : 2;
    if (!record || record->count <= sub) return false;
    CanFrame f{};
    f.cobId = uint16_t(entryValue(record, sub));
    f.rtr = 0;
    f.len = 8;
    std::memcpy(f.data, data, 8);
    return sendFrame(node->board, &f) == 0;
}

bool sendSdo(MasterNode* node, uint8_t role, uint8_t channel, uint8_t command, uint16_t index,
             uint8_t subIndex, uint32_t value) {
    uint8_t d[8] = {command, uint8_t(index), uint8_t(index >> 8), subIndex};
    putLe32(d + 4, value);
    return sendSdo(node, role, channel, d);
}

void notifyWaiters() {
    // The count rises before the signal, so a thread woken by it already finds a new value.
    // Release here pairs with the acquire in sdoClientEvents.
    clientEvents.fetch_add(1, std::memory_order_release);
    signalStackEvent();
}

bool acceptFrame(MasterNode* node, int line, uint8_t state) {
    const SdoLine& l = lineAt(node, line);
    if (l.state != state) {
        abortLine(node, line, SDO_UNKNOWN_COMMAND);
        return false;
    }
    restartTimeout(node, line);
    return true;
}

bool toggleMatches(MasterNode* node, int line, uint8_t t) {
    // Only compares; the line's toggle is not flipped here, so that is left to the caller.
    if (t == lineAt(node, line).toggle) return true;
    abortLine(node, line, SDO_TOGGLE_NOT_ALTERNATED);
    return false;
}

int takeServerLine(MasterNode* node, uint8_t channel, const uint8_t* d, uint8_t state) {
    int line = findFreeLine(node);
    if (line == NO_LINE) {
        abortTransfer(node, channel, SDO_ROLE_SERVER, frameIndex(d), frameSubIndex(d), SDO_LOCAL_CONTROL);
        return NO_LINE;
    }
    // initLine does not touch the role, and without it findLineInUse would not find this transfer
    // when its next frame comes.
    lineAt(node, line).role = SDO_ROLE_SERVER;
    initLine(node, line, channel, frameIndex(d), frameSubIndex(d), state);
    return line;
}

uint32_t appendSegment(SdoLine& l, const uint8_t* d) {
    // A peer may not send more than it announced.
    return appendData(l, d + 1, SEGMENT_DATA - segmentUnused(d[0]), l.count);
}

bool sendSegment(MasterNode* node, int line, uint8_t t, bool* last) {
    SdoLine& l = lineAt(node, line);
    uint8_t out[8] = {};
    // With count 10 the first call sends 7 bytes. The second has r = 3, so 4 are unused and last
    // is set: with toggle 1 the command byte is 0x10 | 4 << 1 | 1 = 0x19. An empty object still
    // sends one segment, with 7 unused and last set.
    uint32_t r = l.count - l.offset;
    *last = r <= SEGMENT_DATA;
    uint32_t n = *last ? r : SEGMENT_DATA;
    if (!takeBytes(l, out + 1, n)) {
        abortLine(node, line, SDO_GENERAL_ERROR);
        return false;
    }
    // A client downloads, a server uploads: both segments have specifier 0.
    const uint8_t specifier = l.role == SDO_ROLE_CLIENT ? ccs::DOWNLOAD_SEGMENT : scs::UPLOAD_SEGMENT;
    out[0] = segmentCommand(specifier, t, SEGMENT_DATA - n, *last);
    if (sendSdo(node, l.role, l.channel, out)) return true;
    sendFailed(node, line);
    return false;
}

void sendFailed(MasterNode* node, int line) {
    // Read before the abort, because aborting a server line resets it and clears its role. A
    // client line survives the abort, so its code can be replaced afterwards.
    const bool client = lineAt(node, line).role == SDO_ROLE_CLIENT;
    abortLine(node, line, SDO_GENERAL_ERROR);
    if (client) lineAt(node, line).abortCode = SDO_LOCAL_SEND_FAILED;
}

void abortLine(MasterNode* node, int line, uint32_t code) {
    const SdoLine& l = lineAt(node, line);
    // Channel, role and object are passed by value, so the abort frame still names them after
    // abortTransfer has reset the line.
    abortTransfer(node, l.channel, l.role, l.index, l.subIndex, code);
}

}  // namespace sdo

using namespace sdo;

uint32_t sdoClientEvents() { return clientEvents.load(std::memory_order_acquire); }

// Works with or without a line in use: the frame goes out either way, as refusals of a request
// that never got a line need. A server line is freed at once; a client line stays in
// SDO_ABORTED_LOCALLY with its code for its starter to read, and must be reset by someone later.
void abortTransfer(MasterNode* node, uint8_t channel, uint8_t role, uint16_t index, uint8_t subIndex, uint32_t code) {
    int line = findLineInUse(node, channel, role);
    if (line != NO_LINE) {
        SdoLine& l = lineAt(node, line);
        if (l.role == SDO_ROLE_SERVER) {
            resetLine(node, line);
        } else {
            l.timer = disarmAlarm(l.timer);
            l.state = SDO_ABORTED_LOCALLY;
            l.abortCode = code;
            notifyWaiters();
        }
    }
    sendSdo(node, role, channel, ABORT_COMMAND, index, subIndex, code);
}

void resetAllSdoLines(MasterNode* node) {
    // Transfers end here without an abort frame to the peer. Waiters are told once, after the last
    // line is reset.
    for (int i = 0; i < SDO_MAX_LINES; ++i) resetLine(node, i);
    notifyWaiters();
}

void sdoTimeout(MasterNode* node, uint32_t lineNo) {
    if (!node || lineNo >= uint32_t(SDO_MAX_LINES)) return;
    int line = int(lineNo);
    SdoLine& l = lineAt(node, line);
    // The alarm has fired and its entry is free again: never cancel it later.
    l.timer = NO_ALARM;
    if (l.state == SDO_LINE_FREE) return;
    const ObjectIndex* record = channelRecord(node, true, l.channel);
    uint8_t peer = 0;
    if (record && record->count > 3) peer = uint8_t(entryValue(record, 3));
    // Set before the callback runs, so that findLineInUse no longer returns this line while the
    // callback is at work.
    l.state = SDO_ABORTED_LOCALLY;
    sendSdo(node, l.role, l.channel, ABORT_COMMAND, l.index, l.subIndex, SDO_TIMED_OUT);
    l.abortCode = SDO_TIMED_OUT;
    notifyWaiters();
    // The callback runs before the reset, while the line still holds its object and abort code.
    if (l.callback) {
        l.callback(node, peer);
        if (l.abortCode != SDO_TIMED_OUT) return;  // the callback took the line again
    }
    resetLine(node, line);
}

uint8_t findClientChannel(MasterNode* node, uint8_t nodeId) {
    if (!node || !node->firstOfService || !node->lastOfService || !node->indexTable) return 0xFF;
    uint16_t first = node->firstOfService->sdoClient;
    uint16_t last = node->lastOfService->sdoClient;
    if (first == 0) return 0xFF;
    // 0xFE means that client channels are configured but none serves this node; 0xFF that there
    // are none, or that a record is too short to be a channel's.
    if (first > last) return 0xFE;
    for (uint32_t pos = first; pos <= last && pos < node->indexCount; ++pos) {
        const ObjectIndex* record = &node->indexTable[pos];
        // A short record ends the search, even if a later one would match. Sub-index 3 holds the
        // peer's node id, so at least 4 entries are needed.
        if (record->count < 4) return 0xFF;
        if (uint8_t(entryValue(record, 3)) == nodeId) return uint8_t(pos - first);
    }
    return 0xFE;
}
