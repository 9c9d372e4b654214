#pragma once
// Shared pieces of the SDO service: line handling, buffers, sending.
// Everything here runs with the node core's lock held.
#include <cstdint>
#include "canopen/node.h"

namespace sdo {

constexpr uint32_t INLINE_SIZE = 32;
constexpr uint32_t HEAP_STEP = 0x20000;
// Largest object the server serves and the most a transfer may carry.
constexpr uint32_t MAX_TRANSFER = 0x20000;
constexpr int NO_LINE = -1;
constexpr uint32_t REFUSED = 0xFFFFFFFF;
// Command that does not fit the line's state or role, no free line, size mismatch.
constexpr uint32_t SDO_LOCAL_CONTROL = 0x08000021;

inline uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint16_t frameIndex(const uint8_t* d) { return uint16_t(d[1] | d[2] << 8); }

inline SdoLine& lineAt(MasterNode* node, int line) { return node->sdo.lines[line]; }

void initLine(MasterNode* node, int line, uint8_t channel, uint16_t index, uint8_t subIndex, uint8_t state);
void resetLine(MasterNode* node, int line);
void restartTimeout(MasterNode* node, int line);
int findLineInUse(MasterNode* node, uint8_t channel, uint8_t role);
int findFreeLine(MasterNode* node);

// Copies the count bytes a download sends into the line (its own buffer, or
// one taken from the heap up to MAX_TRANSFER). False when there is no room:
// the line is reset then.
bool holdDownloadData(MasterNode* node, int line, const void* data, uint32_t count);
// Append n bytes at offset; false when the buffer cannot hold them.
bool appendBytes(SdoLine& l, const uint8_t* src, uint32_t n);
// Take n bytes at offset; false when the transfer does not hold them.
bool takeBytes(SdoLine& l, uint8_t* dst, uint32_t n);
uint32_t fillFromDictionary(MasterNode* node, SdoLine& l);
uint32_t storeIntoDictionary(MasterNode* node, SdoLine& l);

// Sends 8 bytes on the COB-ID of the line's role and channel; false when
// nothing went out (node state, missing record, port refused).
bool sendSdo(MasterNode* node, uint8_t role, uint8_t channel, const uint8_t data[8]);
// Sends command, object and a 32-bit value in bytes 4 to 7.
bool sendSdo(MasterNode* node, uint8_t role, uint8_t channel, uint8_t command, uint16_t index,
             uint8_t subIndex, uint32_t value);

// Checks that the line is in state, restarting its time-out; otherwise a
// local abort 0x08000021 (index 0) and false.
bool acceptFrame(MasterNode* node, int line, uint8_t state);
// Checks the toggle bit of a segment; otherwise a local abort 0x05030000.
bool toggleMatches(MasterNode* node, int line, uint8_t t);
// Takes the first free line for a new server transfer of the frame's object;
// NO_LINE after answering with an abort when none is free.
int takeServerLine(MasterNode* node, uint8_t channel, const uint8_t* d, uint8_t state);
// Appends the data of a segment frame (7 - n bytes); false when that would
// go beyond the announced size or the buffer cannot hold it.
bool appendSegment(SdoLine& l, const uint8_t* d);
// Sends the next segment (up to 7 bytes, c set on the last) with toggle t;
// false after a local abort when the bytes cannot be taken or the frame
// could not be sent.
bool sendSegment(MasterNode* node, int line, uint8_t t, bool* last);
// Local abort naming the line's object.
void abortLine(MasterNode* node, int line, uint32_t code);
// Ends a transfer whose frame could not be sent, at once: a local abort
// (0x08000000, in case the bus takes it); a client line keeps
// SDO_LOCAL_SEND_FAILED as its code, so that its starter tells the cause.
void sendFailed(MasterNode* node, int line);

// A client line changed in a way a waiting host thread looks for.
void notifyWaiters();

// Record of a client or server channel, or none.
const ObjectIndex* channelRecord(MasterNode* node, bool client, uint8_t channel);

// Handlers of classified frames; line is the line in use or NO_LINE.
uint32_t serverFrame(MasterNode* node, int line, uint8_t channel, const uint8_t* d);
uint32_t clientFrame(MasterNode* node, int line, uint8_t channel, uint8_t peer, const uint8_t* d);
void blockInitiate(MasterNode* node, uint8_t channel, const uint8_t* d);
void blockDownloadReceive(MasterNode* node, int line, const uint8_t* d);
void blockUpload(MasterNode* node, int line, uint8_t channel, const uint8_t* d);
// Client block transfers (sdo_block_client.cpp): every frame for a client
// line in block download or block upload goes there.
bool isClientBlockLine(MasterNode* node, int line);
void clientBlockFrame(MasterNode* node, int line, const uint8_t* d);

}  // namespace sdo
