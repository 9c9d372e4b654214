#pragma once
// The handlers of the SDO role files, each for one kind of received frame;
// sdo_dispatch.cpp tells the kinds apart and calls exactly one. A handler
// works on the lines (sdo_internal.h) and calls neither the dispatcher nor
// another role file. line is the line in use by the frame's channel and role.
#include <cstdint>

struct MasterNode;

namespace sdo {

// sdo_server.cpp: expedited and segmented transfers on the master's dictionary.
void serverInitiateDownload(MasterNode* node, uint8_t channel, const uint8_t* d);
void serverInitiateUpload(MasterNode* node, uint8_t channel, const uint8_t* d);
void serverDownloadSegment(MasterNode* node, int line, const uint8_t* d);
void serverUploadSegment(MasterNode* node, int line, const uint8_t* d);

// sdo_block_server.cpp: block transfers on the master's dictionary.
// blockStep of a block download line while its sub-blocks come, where
// byte 0 is a sequence number and no command.
constexpr uint32_t SERVER_BLOCK_IN_SUB_BLOCKS = 1;
// An initiate block download or upload request (or a block request with no
// transfer open, which is refused).
void serverBlockInitiate(MasterNode* node, uint8_t channel, const uint8_t* d);
// Any frame but an abort on a line in block download: sub-block segments,
// then the end request.
void serverBlockDownload(MasterNode* node, int line, const uint8_t* d);
// A block upload frame (start, sub-block response, end response) on a line
// in use.
void serverBlockUpload(MasterNode* node, int line, const uint8_t* d);

// sdo_client.cpp: answers to the master's expedited and segmented transfers.
// peer is the node id the channel talks to (for the line's callback).
void clientUploadSegment(MasterNode* node, int line, uint8_t peer, const uint8_t* d);
void clientDownloadSegment(MasterNode* node, int line, uint8_t peer, const uint8_t* d);
// The initiate upload response of an upload line not yet answered:
// expedited data ends it, a segmented one goes on.
void clientUploadInitiated(MasterNode* node, int line, uint8_t peer, const uint8_t* d);
void clientDownloadInitiated(MasterNode* node, int line, uint8_t peer);
void clientAbortReceived(MasterNode* node, int line, uint8_t peer, const uint8_t* d);

// sdo_block_client.cpp: any frame for a client line in block download or
// block upload. False when the line has just become a plain upload of the
// same object (the server answered the block upload request as an upload
// request): the frame, that upload's initiate response, is still to be
// handled as such.
bool clientBlockFrame(MasterNode* node, int line, const uint8_t* d);

}  // namespace sdo
