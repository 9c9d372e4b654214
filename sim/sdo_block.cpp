// SDO server block transfers: block download and block upload, with CRC when
// the client offers it.
#include <algorithm>
#include <array>
#include "sim/sdo_server.h"
#include "sim/drive_wire.h"

namespace sim {

using namespace wire;
using standin::BusFrame;
using od::Entry;

namespace {

constexpr uint8_t kDownloadBlockSize = 127;
constexpr uint32_t kBadBlockSize = 0x05040002;
constexpr uint32_t kBadSequence = 0x05040003;
constexpr uint32_t kCrcError = 0x05040004;
constexpr uint32_t kLengthMismatch = 0x06070010;

// CRC-16 of CiA 301 block transfers: polynomial 0x1021, initial value 0.
uint16_t crc16(const std::vector<uint8_t>& bytes) {
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            t[i] = c;
        }
        return t;
    }();
    uint16_t crc = 0;
    for (uint8_t b : bytes) crc = static_cast<uint16_t>(crc << 8 ^ table[(crc >> 8 ^ b) & 0xFF]);
    return crc;
}

BusFrame frame8(uint32_t id, uint8_t command, uint16_t index, uint8_t sub, uint32_t value) {
    return makeFrame(id, {command, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub,
                          static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

// Bytes unused in the last segment of an object of n bytes (an empty object
// goes as one segment without data).
uint8_t unusedInLast(size_t n) { return static_cast<uint8_t>(n % 7 == 0 ? (n == 0 ? 7 : 0) : 7 - n % 7); }

}  // namespace

bool SdoServer::segmentLost() { return loseSegmentIn != 0 && --loseSegmentIn == 0; }

void SdoServer::handleBlock(const BusFrame& f) {
    const uint8_t* d = f.data;
    const uint16_t index = static_cast<uint16_t>(d[1] | d[2] << 8);
    const uint8_t sub = d[3];
    const uint32_t reply = 0x580u + nodeId;
    // Within a sub-block every value of byte 0 is a segment number; 0x80
    // (number 0) is the client's abort.
    if (sdo.kind == SdoTransfer::Kind::BlockDownload && sdo.phase == SdoTransfer::Phase::SubBlocks) {
        if (d[0] == 0x80) {
            sdo = SdoTransfer{};
            return;
        }
        return blockDownloadFrame(f);
    }
    const uint8_t cs = d[0] >> 5;
    if (cs == 4) {
        sdo = SdoTransfer{};
        return;
    }
    if (sdo.kind == SdoTransfer::Kind::BlockDownload && cs == 6 && (d[0] & 1)) return blockDownloadFrame(f);
    if (sdo.kind == SdoTransfer::Kind::BlockUpload && cs == 5 && (d[0] & 3)) return blockUploadFrame(f);
    const bool initiateDownload = cs == 6 && !(d[0] & 1);
    const bool initiateUpload = cs == 5 && !(d[0] & 3);
    if (!initiateDownload && !initiateUpload) {
        if (cs != 1 && cs != 2) return abort(sdo.index, sdo.sub, kBadCommand);
        // A new expedited or segmented request ends the block transfer.
        sdo = SdoTransfer{};
        return handle(f);
    }
    sdo = SdoTransfer{};
    if (!blockTransfer) return abort(index, sub, kBadCommand);
    Entry* e = nullptr;
    if (uint32_t code = locate(index, sub, initiateDownload, &e)) return abort(index, sub, code);
    sdo.entry = e;
    sdo.index = index;
    sdo.sub = sub;
    sdo.crc = (d[0] & 0x04) != 0;
    sdo.lastUs = nowUs;
    if (initiateDownload) {
        const bool sized = d[0] & 0x02;
        const size_t announced = sized ? le32(d + 4) : 0;
        if (sized && e->numeric() && announced != e->size()) {
            const uint32_t code = announced > e->size() ? kLengthTooHigh : kLengthTooLow;
            sdo = SdoTransfer{};
            return abort(index, sub, code);
        }
        if (sized && !e->numeric() && announced > domainLimit(opts, *e)) {
            sdo = SdoTransfer{};
            return abort(index, sub, kLengthTooHigh);
        }
        sdo.kind = SdoTransfer::Kind::BlockDownload;
        sdo.phase = SdoTransfer::Phase::SubBlocks;
        sdo.sized = sized;
        sdo.expected = announced;
        sdo.blockSize = kDownloadBlockSize;
        // sc set: this server does CRC; it is used when the client offered it too.
        ctx.emitReply(frame8(reply, 0xA4, index, sub, kDownloadBlockSize));
        return;
    }
    if (d[4] < 1 || d[4] > 127) {
        sdo = SdoTransfer{};
        return abort(index, sub, kBadBlockSize);
    }
    sdo.kind = SdoTransfer::Kind::BlockUpload;
    sdo.phase = SdoTransfer::Phase::Start;
    sdo.blockSize = d[4];
    sdo.data = sdoBytes(*e);
    // The protocol switch threshold in byte 5 is not used: block mode whatever the size.
    ctx.emitReply(frame8(reply, 0xC6, index, sub, static_cast<uint32_t>(sdo.data.size())));
}

void SdoServer::blockDownloadFrame(const BusFrame& f) {
    const uint8_t* d = f.data;
    const uint32_t reply = 0x580u + nodeId;
    const size_t limit = sdo.sized ? sdo.expected : (sdo.entry->numeric() ? sdo.entry->size() : domainLimit(opts, *sdo.entry));
    if (sdo.phase == SdoTransfer::Phase::SubBlocks) {
        if (segmentLost()) return;
        const uint8_t q = d[0] & 0x7F;
        const bool last = d[0] & 0x80;
        if (q == sdo.sequence + 1 && q <= sdo.blockSize) {
            // The last segment's unused bytes are known only from the end request.
            if (sdo.data.size() + (last ? 0 : 7) > limit) return abort(sdo.index, sdo.sub, kLengthTooHigh);
            sdo.data.insert(sdo.data.end(), d + 1, d + 8);
            sdo.sequence = q;
            sdo.lastTaken = last;
            sdo.lastUs = nowUs;
        }
        // Segments after a lost one are dropped; the response names the last
        // taken in order, and the client sends again from there.
        if (!last && q != sdo.blockSize) return;
        ctx.emitReply(makeFrame(reply, {0xA2, sdo.sequence, sdo.blockSize, 0, 0, 0, 0, 0}));
        if (sdo.lastTaken) sdo.phase = SdoTransfer::Phase::End;
        sdo.sequence = 0;
        return;
    }
    // End block download request.
    const size_t unused = (d[0] >> 2) & 7u;
    if (unused > sdo.data.size()) return abort(sdo.index, sdo.sub, kGeneral);
    sdo.data.resize(sdo.data.size() - unused);
    // The count of unused bytes does not give the size the client announced.
    if (sdo.sized && sdo.data.size() != sdo.expected) return abort(sdo.index, sdo.sub, kLengthMismatch);
    if (sdo.data.size() > limit) return abort(sdo.index, sdo.sub, kLengthTooHigh);
    if (sdo.crc && (blockCrcFault || crc16(sdo.data) != static_cast<uint16_t>(d[1] | d[2] << 8)))
        return abort(sdo.index, sdo.sub, kCrcError);
    const SdoTransfer done = sdo;
    sdo = SdoTransfer{};
    // Stored before the confirmation: a refused write is answered by its abort only.
    if (uint32_t code = ctx.writeEntry(done.entry, done.data.data(), done.data.size(), false))
        return abort(done.index, done.sub, code);
    ctx.emitReply(makeFrame(reply, {0xA1, 0, 0, 0, 0, 0, 0, 0}));
}

void SdoServer::sendUploadSubBlock() {
    const uint32_t reply = 0x580u + nodeId;
    sdo.offset = sdo.blockStart;
    sdo.lastTaken = false;
    for (sdo.sequence = 1;; ++sdo.sequence) {
        const size_t left = sdo.data.size() - sdo.offset;
        const bool last = left <= 7;
        const size_t n = last ? left : 7;
        BusFrame out = makeFrame(reply, {static_cast<uint8_t>((last ? 0x80 : 0) | sdo.sequence), 0, 0, 0, 0, 0, 0, 0});
        std::copy_n(sdo.data.begin() + static_cast<long>(sdo.offset), n, out.data + 1);
        sdo.offset += n;
        if (!segmentLost()) ctx.emitReply(out);
        if (last) {
            sdo.lastTaken = true;
            return;
        }
        if (sdo.sequence == sdo.blockSize) return;
    }
}

void SdoServer::blockUploadFrame(const BusFrame& f) {
    const uint8_t* d = f.data;
    const uint32_t reply = 0x580u + nodeId;
    const uint8_t ss = d[0] & 3;
    const SdoTransfer::Phase wanted = ss == 3 ? SdoTransfer::Phase::Start
                                    : ss == 2 ? SdoTransfer::Phase::Ack
                                              : SdoTransfer::Phase::End;
    if (sdo.phase != wanted) return abort(sdo.index, sdo.sub, kBadCommand);
    sdo.lastUs = nowUs;
    if (ss == 1) {  // end block upload response
        sdo = SdoTransfer{};
        return;
    }
    if (ss == 3) {  // start upload
        sdo.phase = SdoTransfer::Phase::Ack;
        sdo.blockStart = 0;
        return sendUploadSubBlock();
    }
    const uint8_t acked = d[1];
    if (acked > sdo.sequence) return abort(sdo.index, sdo.sub, kBadSequence);
    if (sdo.lastTaken && acked == sdo.sequence) {
        sdo.phase = SdoTransfer::Phase::End;
        const uint16_t crc = sdo.crc ? static_cast<uint16_t>(crc16(sdo.data) ^ (blockCrcFault ? 0x5A5A : 0)) : 0;
        ctx.emitReply(makeFrame(reply, {static_cast<uint8_t>(0xC1 | unusedInLast(sdo.data.size()) << 2),
                                    static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), 0, 0, 0, 0, 0}));
        return;
    }
    if (d[2] < 1 || d[2] > 127) return abort(sdo.index, sdo.sub, kBadBlockSize);
    // Segments not acknowledged go again.
    sdo.blockStart += 7u * acked;
    sdo.blockSize = d[2];
    sendUploadSubBlock();
}

}  // namespace sim
