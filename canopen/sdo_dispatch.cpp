// Received SDO frames: which channel and role a frame is for, and which
// handler of a role file takes it. The walk goes one way: here, one role
// file, the lines.
#include "canopen/node.h"
#include "canopen/sdo.h"
#include "canopen/sdo_internal.h"
#include "canopen/sdo_roles.h"

namespace sdo {

namespace {

bool isBlockState(uint8_t state) {
    return state == SDO_BLOCK_DOWNLOAD_IN_PROGRESS || state == SDO_BLOCK_UPLOAD_IN_PROGRESS;
}

// Whether a frame to the server starts a new transfer: initiate download or
// upload, initiate block download or block upload.
bool isInitiateRequest(uint8_t command) {
    switch (specifierOf(command)) {
    case ccs::INITIATE_DOWNLOAD:
    case ccs::INITIATE_UPLOAD: return true;
    case ccs::BLOCK_UPLOAD: return isBlockCommand(command, ccs::BLOCK_UPLOAD, block::INITIATE);
    case ccs::BLOCK_DOWNLOAD: return isBlockCommand(command, ccs::BLOCK_DOWNLOAD, block::INITIATE, true);
    default: return false;
    }
}

void serverFrame(MasterNode* node, int line, uint8_t channel, const uint8_t* d) {
    const uint8_t specifier = specifierOf(d[0]);
    if (line != NO_LINE) {
        const SdoLine& l = lineAt(node, line);
        // Within the sub-blocks of a block download byte 0 is a sequence
        // number; everywhere else a new request can be told apart.
        const bool inSubBlocks = l.state == SDO_BLOCK_DOWNLOAD_IN_PROGRESS && l.blockStep == SERVER_BLOCK_IN_SUB_BLOCKS;
        if (!inSubBlocks && isInitiateRequest(d[0])) {
            // A client that restarted knows nothing of its old transfer: that
            // one is dropped without a word and the new request served.
            resetLine(node, line);
            return serverFrame(node, NO_LINE, channel, d);
        }
        if (l.state == SDO_BLOCK_DOWNLOAD_IN_PROGRESS) {
            if (d[0] == ABORT_COMMAND)
                resetLine(node, line);
            else
                serverBlockDownload(node, line, d);
            return;
        }
        switch (specifier) {
        case ccs::DOWNLOAD_SEGMENT: serverDownloadSegment(node, line, d); break;
        case ccs::UPLOAD_SEGMENT: serverUploadSegment(node, line, d); break;
        case ccs::ABORT: resetLine(node, line); break;
        case ccs::BLOCK_UPLOAD: serverBlockUpload(node, line, d); break;
        // The end of a block download with none running, or no command at all.
        default: abortLine(node, line, SDO_UNKNOWN_COMMAND); break;
        }
        return;
    }
    switch (specifier) {
    case ccs::DOWNLOAD_SEGMENT:
    case ccs::UPLOAD_SEGMENT: abortTransfer(node, channel, SDO_ROLE_SERVER, 0, 0, SDO_UNKNOWN_COMMAND); break;
    case ccs::INITIATE_DOWNLOAD: serverInitiateDownload(node, channel, d); break;
    case ccs::INITIATE_UPLOAD: serverInitiateUpload(node, channel, d); break;
    case ccs::ABORT: break;
    case ccs::BLOCK_UPLOAD:
    case ccs::BLOCK_DOWNLOAD: serverBlockInitiate(node, channel, d); break;
    default:
        abortTransfer(node, channel, SDO_ROLE_SERVER, frameIndex(d), frameSubIndex(d), SDO_UNKNOWN_COMMAND);
        break;
    }
}

void clientFrame(MasterNode* node, int line, uint8_t peer, const uint8_t* d) {
    // With no transfer of its own the client has nothing to answer: such a
    // frame is late (a transfer that ended here, a block upload still
    // sending its segments after this client's abort) or not meant for it.
    if (line == NO_LINE) return;
    // Block segments use every value of byte 0.
    if (isBlockState(lineAt(node, line).state) && clientBlockFrame(node, line, d)) return;
    const uint8_t specifier = specifierOf(d[0]);
    const SdoLine& l = lineAt(node, line);
    // Initiate responses and aborts name their object: one naming another
    // object is a late answer to an earlier transfer, not ours to take or
    // to abort. Segments name none; before the initiate response they
    // cannot be ours either.
    const bool ours = frameIndex(d) == l.index && frameSubIndex(d) == l.subIndex;
    switch (specifier) {
    case scs::UPLOAD_SEGMENT:
        if (l.initiated) clientUploadSegment(node, line, peer, d);
        break;
    case scs::DOWNLOAD_SEGMENT:
        if (l.initiated) clientDownloadSegment(node, line, peer, d);
        break;
    case scs::INITIATE_UPLOAD:
    case scs::INITIATE_DOWNLOAD:
        if (!ours) break;
        if (l.initiated) {
            abortLine(node, line, SDO_UNKNOWN_COMMAND);
        } else if (specifier == scs::INITIATE_UPLOAD) {
            clientUploadInitiated(node, line, peer, d);
        } else {
            clientDownloadInitiated(node, line, peer);
        }
        break;
    case scs::ABORT:
        if (ours) clientAbortReceived(node, line, peer, d);
        break;
    default:
        // A block response to a transfer that is not one; above the block
        // specifiers no command of CiA 301: whatever that one names, the
        // transfer cannot go on.
        if (ours || specifier > scs::BLOCK_UPLOAD) abortLine(node, line, SDO_UNKNOWN_COMMAND);
        break;
    }
}

enum class Match { NONE, FOUND, BROKEN };

// The server (client) channel whose record receives on cobId: sub-index 1
// (2) holds it. BROKEN for a record too short to be a channel's, which
// refuses the frame.
Match findChannel(MasterNode* node, bool client, uint32_t cobId, uint8_t* channel, const ObjectIndex** found) {
    uint16_t first, last;
    if (!serviceRange(node, client, &first, &last)) return Match::NONE;
    const uint8_t cobSub = client ? 2 : 1;
    for (uint32_t pos = first; pos <= last; ++pos) {
        const ObjectIndex* record = &node->indexTable[pos];
        if (record->count < (client ? 4 : 2)) return Match::BROKEN;
        if (entryValue(record, cobSub) == cobId) {
            *channel = uint8_t(pos - first);
            *found = record;
            return Match::FOUND;
        }
    }
    return Match::NONE;
}

}  // namespace

}  // namespace sdo

using namespace sdo;

uint32_t handleSdoFrame(MasterNode* node, const CanFrame* frame) {
    // SDO frames are data frames; a remote request carries no command.
    if (!node || !frame || frame->rtr) return REFUSED;
    uint8_t role = SDO_ROLE_SERVER, channel = 0, peer = 0;
    const ObjectIndex* record = nullptr;
    Match match = findChannel(node, false, frame->cobId, &channel, &record);
    if (match == Match::NONE) {
        role = SDO_ROLE_CLIENT;
        match = findChannel(node, true, frame->cobId, &channel, &record);
        if (match == Match::FOUND) peer = uint8_t(entryValue(record, 3));
    }
    if (match != Match::FOUND) return REFUSED;
    if (frame->len != 8) {
        abortTransfer(node, channel, role, 0, 0, SDO_GENERAL_ERROR);
        return REFUSED;
    }
    int line = findLineInUse(node, channel, role);
    if (role == SDO_ROLE_SERVER)
        serverFrame(node, line, channel, frame->data);
    else
        clientFrame(node, line, peer, frame->data);
    return 0;
}
