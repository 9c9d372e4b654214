#pragma once
// SDO client block transfers (CiA 301 block download and block upload, with
// CRC when the server offers it). The client offers CRC, announces the size
// of a download and asks for sub-blocks of 127 segments on an upload.
//
// When the server answers the initiate request with an abort, the same line
// goes on as a segmented (or expedited) transfer of the same object, so a
// server without block transfer still gets the object.
//
// When it answers a block upload request with a plain initiate upload
// response, the upload goes on as that (expedited or segmented) upload.
//
// A block transfer is addressed by its line number from start to close, so
// it never depends on how the client channel is found later. Every call
// needs the node core's lock.
#include <cstdint>

struct MasterNode;

// CRC-16 of CiA 301 block transfers (polynomial 0x1021, initial value 0, no
// reflection), continued from crc.
uint16_t sdoBlockCrc(const uint8_t* data, uint32_t n, uint16_t crc = 0);

// Start a block download of count bytes of data (copied) or a block upload
// of the object. Codes as startSdoWrite / startSdoRead; on 0, *line is the
// transfer's line.
uint8_t startSdoBlockDownload(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count,
                              const void* data, int* line);
// capacity: the most bytes the starter takes. An upload the server announces
// larger, or that grows beyond it, is aborted at once with 0x05040005 (state
// 0x85), before any segment is asked for when the size is announced.
uint8_t startSdoBlockUpload(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, int* line,
                            uint32_t capacity = 0xFFFFFFFFu);

struct SdoClientStatus {
    // 0x02 to 0x05 running (0x02/0x03 after a fall-back to a segmented
    // transfer), 0x01 finished, 0x80 aborted by the server (abortCode),
    // 0x85 ended here: abortCode 0x05040000 time-out, 0 a frame that could
    // not be sent, any other code the abort this client sent.
    uint8_t state;
    uint32_t abortCode;
    uint32_t done;   // bytes confirmed by the server (download) or received (upload)
    uint32_t total;  // object size; 0 while an upload does not know it
};

// Status of the client transfer on line, which must have been started by
// this module; a line freed meanwhile (the 3000 ms time-out) reads as 0x85
// with 0x05040000.
SdoClientStatus sdoClientStatus(MasterNode* node, int line, uint16_t index, uint8_t subIndex);

// Copies the object of a finished upload into dst (capacity *size) and sets
// *size to its length; false, with nothing copied, when it does not fit.
bool takeSdoClientData(MasterNode* node, int line, void* dst, uint32_t* size);

// Frees the line of a transfer started here. abortCode non-zero: a transfer
// still running is first aborted with it (object of the line) so that the
// server drops it too.
void closeSdoClientLine(MasterNode* node, int line, uint16_t index, uint8_t subIndex, uint32_t abortCode);
