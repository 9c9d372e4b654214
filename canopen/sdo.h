#pragma once
// SDO server and client (expedited, segmented, server block transfers).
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
};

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
uint8_t getSdoReadResult(MasterNode* node, uint8_t nodeId, void* destination, uint32_t* size, uint32_t* abortCode);
uint8_t getSdoWriteResult(MasterNode* node, uint8_t nodeId, uint32_t* abortCode);
// Frees every line of the node's client channel and role, whatever its state.
uint8_t closeSdoLine(MasterNode* node, uint8_t nodeId, uint8_t role);
// Counts the changes of client lines a host thread may wait for (end,
// abort, time-out, reset); readable without the lock.
uint32_t sdoClientEvents();
void abortTransfer(MasterNode* node, uint8_t channel, uint8_t role, uint16_t index, uint8_t subIndex, uint32_t code);
