#pragma once
// SDO server and client (expedited, segmented and block transfers).
// A received frame goes from sdo_dispatch.cpp to one role file
// (sdo_server.cpp, sdo_block_server.cpp, sdo_client.cpp,
// sdo_block_client.cpp), which works on the lines of sdo_lines.cpp; the
// command byte is read and built with sdo_protocol.h.
#include <cstdint>
#include "canopen/types.h"
#include "frame/can_frame.h"

struct MasterNode;

using SdoCallback = void (*)(MasterNode* node, uint8_t nodeId);

constexpr int SDO_MAX_LINES = 32;
constexpr uint32_t SDO_TIMEOUT_MS = 3000;

enum SdoRole : uint8_t { SDO_ROLE_FREE = 0, SDO_ROLE_SERVER = 1, SDO_ROLE_CLIENT = 2 };

// Line states; the client result codes share the numbering.
enum SdoLineState : uint8_t {
    SDO_LINE_FREE = 0x00,
    SDO_FINISHED = 0x01,
    SDO_DOWNLOAD_IN_PROGRESS = 0x02,
    SDO_UPLOAD_IN_PROGRESS = 0x03,
    SDO_BLOCK_DOWNLOAD_IN_PROGRESS = 0x04,
    SDO_BLOCK_UPLOAD_IN_PROGRESS = 0x05,
    SDO_ABORTED_BY_PEER = 0x80,
    SDO_ABORTED_LOCALLY = 0x85,  // also the result "no transfer"
    SDO_BUFFER_TOO_SMALL = 0x8A, // result code only
};

struct SdoLine {
    uint8_t channel;
    uint8_t role;
    uint8_t state;
    uint8_t toggle;
    uint32_t abortCode;
    uint16_t index;
    uint8_t subIndex;
    uint32_t count;
    uint32_t offset;
    uint8_t data[32];
    uint8_t* heapData;
    uint32_t heapSize;
    uint8_t blockSize;
    uint32_t objectSize;
    uint32_t blockStart;
    uint8_t sequence;
    uint8_t unusedInLast;
    uint32_t blockStep;
    uint8_t lastSegment[8];
    uint8_t typeCode;
    int16_t timer;
    SdoCallback callback;
    uint8_t initiated;    // client: the server has answered the initiate request
    uint32_t generation;  // counts the takings of the line (see SdoTicket)
    uint32_t capacity;    // most data bytes the line takes in (a client's buffer, the server's limit)
    uint8_t sizeUnknown;  // client: expedited answer without size, the reader takes what it has room for
};

// A client transfer as its starter holds it: the line and the generation it
// had when the transfer started. A line freed and taken again meanwhile (by
// a time-out, a state change, another transfer) no longer matches, so the
// holder never reads or closes a transfer that is not its own, and never
// depends on the client record, which a peer may rewrite at any time.
struct SdoTicket {
    int line = -1;
    uint32_t generation = 0;
};

// Start code of the ticket variants when the request frame could not go out
// (master neither Operational nor Pre-operational, no board, port refused);
// the line is not kept.
constexpr uint8_t SDO_START_NOT_SENT = 0xFD;
// Local abort code of a client line whose next frame could not be sent.
// Never on the bus (the abort sent then carries 0x08000000).
constexpr uint32_t SDO_LOCAL_SEND_FAILED = 0xFFFFFFFFu;

struct SdoState {
    SdoLine lines[SDO_MAX_LINES];
};

uint32_t handleSdoFrame(MasterNode* node, const CanFrame* frame);
void sdoTimeout(MasterNode* node, uint32_t line);
void resetAllSdoLines(MasterNode* node);
uint8_t findClientChannel(MasterNode* node, uint8_t nodeId);
uint8_t startSdoWrite(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count,
                      uint8_t typeCode, const void* data, SdoCallback callback);
uint8_t startSdoRead(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode,
                     SdoCallback callback);
// As startSdoRead/startSdoWrite without callback, with SDO_START_NOT_SENT
// for a request that could not be sent; on 0 *ticket names the line.
uint8_t startSdoReadTicket(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode,
                           SdoTicket* ticket);
uint8_t startSdoWriteTicket(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count,
                            uint8_t typeCode, const void* data, SdoTicket* ticket);
// Results of the ticket's transfer, as getSdoReadResult/getSdoWriteResult.
// A line no longer the ticket's answers 0x85 with 0x05040000 (the SDO
// time-out or a switch-off of the service freed it); a locally aborted one
// answers 0x85 with its local code.
uint8_t getSdoTicketReadResult(MasterNode* node, const SdoTicket& ticket, void* destination, uint32_t* size,
                               uint32_t* abortCode);
uint8_t getSdoTicketWriteResult(MasterNode* node, const SdoTicket& ticket, uint32_t* abortCode);
// Frees the ticket's line if it is still the ticket's. A transfer still
// running is aborted on the bus first (0x05040000 for its object), so that
// the server drops it too.
void closeSdoTicket(MasterNode* node, const SdoTicket& ticket);
uint8_t getSdoReadResult(MasterNode* node, uint8_t nodeId, void* destination, uint32_t* size, uint32_t* abortCode);
uint8_t getSdoWriteResult(MasterNode* node, uint8_t nodeId, uint32_t* abortCode);
// Frees every line of the node's client channel and role, whatever its state.
uint8_t closeSdoLine(MasterNode* node, uint8_t nodeId, uint8_t role);
// Counts the changes of client lines a host thread may wait for (end,
// abort, time-out, reset); readable without the lock.
uint32_t sdoClientEvents();
void abortTransfer(MasterNode* node, uint8_t channel, uint8_t role, uint16_t index, uint8_t subIndex, uint32_t code);
