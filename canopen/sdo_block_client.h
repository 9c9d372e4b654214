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
// A block transfer is addressed by the ticket its start hands out, from start
// to close, so it never depends on how the client channel is found later and
// never touches a line that has since been freed and taken again. Every call
// needs the node core's lock.
#include <cstdint>
#include "canopen/sdo.h"

struct MasterNode;

// CRC-16 of CiA 301 block transfers (polynomial 0x1021, initial value 0, no
// reflection), continued from crc.
uint16_t sdoBlockCrc(const uint8_t* data, uint32_t n, uint16_t crc = 0);

// Start a block download of count bytes of data (copied) or a block upload
// of the object. Codes as startSdoWrite / startSdoRead; on 0, *ticket names
// the transfer.
uint8_t startSdoBlockDownload(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t count,
                              const void* data, SdoTicket* ticket);
// capacity: the most bytes the starter takes. An upload the server announces
// larger, or that grows beyond it, is aborted at once with 0x05040005 (state
// 0x85), before any segment is asked for when the size is announced.
uint8_t startSdoBlockUpload(MasterNode* node, uint8_t nodeId, uint16_t index, uint8_t subIndex, SdoTicket* ticket,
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

// Status of the ticket's transfer; a line no longer the ticket's (freed by
// the 3000 ms time-out, perhaps taken again since) reads as 0x85 with
// 0x05040000.
SdoClientStatus sdoClientStatus(MasterNode* node, const SdoTicket& ticket);

// Copies the object of the ticket's finished upload into dst (capacity
// *size) and sets *size to its length; false, with nothing copied, when it
// does not fit or the ticket holds no finished transfer.
bool takeSdoClientData(MasterNode* node, const SdoTicket& ticket, void* dst, uint32_t* size);

// Frees the ticket's line if it is still the ticket's. abortCode non-zero: a
// transfer still running is first aborted with it (object of the line) so
// that the server drops it too.
void closeSdoClientLine(MasterNode* node, const SdoTicket& ticket, uint32_t abortCode);
