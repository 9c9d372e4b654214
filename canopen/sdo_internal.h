#pragma once
// The lines of the SDO service, the layer under its role files: taking and
// freeing lines, their buffers and time-outs, sending frames and aborts.
// Nothing here calls a role file. Everything runs with the node core's lock
// held.
#include <cstdint>
#include "canopen/node.h"
#include "canopen/sdo_protocol.h"

namespace sdo {

constexpr uint32_t INLINE_SIZE = 32;
constexpr uint32_t HEAP_STEP = 0x20000;
// Largest object the server serves and the most a transfer may carry.
constexpr uint32_t MAX_TRANSFER = 0x20000;
constexpr int NO_LINE = -1;
constexpr uint32_t REFUSED = 0xFFFFFFFF;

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
// Append n bytes at offset; false when the buffer cannot hold them (more
// than the line's capacity, or no memory).
bool appendBytes(SdoLine& l, const uint8_t* src, uint32_t n);
// As appendBytes, with the abort code of a refusal: SDO_LENGTH_TOO_HIGH when
// the bytes go beyond announced (0: nothing announced), SDO_OUT_OF_MEMORY
// when the line cannot hold them; 0 when appended.
uint32_t appendData(SdoLine& l, const uint8_t* src, uint32_t n, uint32_t announced);
// Take n bytes at offset; false when the transfer does not hold them.
bool takeBytes(SdoLine& l, uint8_t* dst, uint32_t n);
uint32_t fillFromDictionary(MasterNode* node, SdoLine& l);
// Writes what arrived (offset bytes) into the line's object; a length the
// object does not take answers SDO_LENGTH_TOO_HIGH or SDO_LENGTH_TOO_LOW.
uint32_t storeIntoDictionary(MasterNode* node, SdoLine& l);
// Whether a download of size bytes (announced, or 0 for none) can fit the
// object: SDO_LENGTH_TOO_HIGH above its storage, SDO_LENGTH_TOO_LOW below
// the size of a number, SDO_OUT_OF_MEMORY above what a line holds, else 0.
uint32_t checkDownloadSize(MasterNode* node, uint16_t index, uint8_t subIndex, uint32_t size);
// Bytes of storage of the object, the most a download may bring to it;
// MAX_TRANSFER when the object is unknown.
uint32_t objectStorage(MasterNode* node, uint16_t index, uint8_t subIndex);
// Bytes of the object as stored (numbers: their size), at most 4; 4 when
// the object is unknown.
uint32_t expeditedObjectSize(MasterNode* node, uint16_t index, uint8_t subIndex);

// Sends 8 bytes on the COB-ID of the line's role and channel; false when
// nothing went out (node state, missing record, port refused).
bool sendSdo(MasterNode* node, uint8_t role, uint8_t channel, const uint8_t data[8]);
// Sends command, object and a 32-bit value in bytes 4 to 7.
bool sendSdo(MasterNode* node, uint8_t role, uint8_t channel, uint8_t command, uint16_t index,
             uint8_t subIndex, uint32_t value);

// Checks that the line is in state, restarting its time-out; otherwise a
// local abort 0x05040001 (the command does not fit) and false.
bool acceptFrame(MasterNode* node, int line, uint8_t state);
// Checks the toggle bit of a segment; otherwise a local abort 0x05030000.
bool toggleMatches(MasterNode* node, int line, uint8_t t);
// Takes the first free line for a new server transfer of the frame's object;
// NO_LINE after answering with an abort when none is free.
int takeServerLine(MasterNode* node, uint8_t channel, const uint8_t* d, uint8_t state);
// Appends the data of a segment frame (7 - n bytes); the abort code of
// appendData when that would go beyond the announced size (count) or the
// line's capacity, 0 when appended.
uint32_t appendSegment(SdoLine& l, const uint8_t* d);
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

// First and last position of the server or client channel records; false
// when the dictionary has none.
bool serviceRange(const MasterNode* node, bool client, uint16_t* first, uint16_t* last);
// Value of a sub-index of a channel record (at most its first 4 bytes).
uint32_t entryValue(const ObjectIndex* record, uint8_t subIndex);

}  // namespace sdo
