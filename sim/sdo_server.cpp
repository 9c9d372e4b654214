// SDO server: expedited and segmented transfers, injected aborts (block
// transfers in sdo_block.cpp).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "sim/sdo_server.h"
#include "sim/drive_wire.h"

namespace sim {

using namespace wire;
using standin::BusFrame;
using od::Entry;

SdoServer::SdoServer(od::Dictionary& dict, const Options& opts, uint8_t nodeId, const uint64_t& nowUs, DriveContext& ctx)
    : dict(dict), opts(opts), nodeId(nodeId), nowUs(nowUs), ctx(ctx), blockTransfer(opts.blockTransfer) {
    // A code of 0 means no abort, so such an option adds no rule.
    for (const Options::Abort& a : opts.aborts)
        if (a.code) aborts.push_back(AbortRule{a.index, a.sub, a.code});
}

// Replaces the rule for exactly this index and sub; a code of 0 only removes it. A negative sub
// covers the whole index in injectedAbort, but such a rule goes away only when the same negative
// sub is passed again.
void SdoServer::abortObject(uint16_t index, int sub, uint32_t code) {
    aborts.erase(std::remove_if(aborts.begin(), aborts.end(), [&](const AbortRule& r) { return r.index == index && r.sub == sub; }),
                 aborts.end());
    if (code != 0) aborts.push_back(AbortRule{index, sub, code});
}

void SdoServer::checkTimeout() {
    if (sdo.kind != SdoTransfer::Kind::None && nowUs - sdo.lastUs > uint64_t{opts.sdoTimeoutMs} * 1000)
        abort(sdo.index, sdo.sub, kTimeout);
}

// Time-outs fire once now - start > limit.
uint64_t SdoServer::timeoutDueUs() const {
    if (sdo.kind == SdoTransfer::Kind::None) return UINT64_MAX;
    return sdo.lastUs + uint64_t{opts.sdoTimeoutMs} * 1000 + 1;
}

// Ends any open transfer, then sends the abort. The arguments must stay by value: callers pass
// sdo.index and sdo.sub, which the first statement overwrites. The code goes out least significant
// byte first, 0x05040004 as 04 00 04 05.
void SdoServer::abort(uint16_t index, uint8_t sub, uint32_t code) {
    sdo = SdoTransfer{};
    ctx.emitReply(makeFrame(0x580u + nodeId, {0x80, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub,
                                          static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                                          static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)}));
}

size_t domainLimit(const Options& opts, const Entry& e) {
    for (const Options::Domain& d : opts.domains)
        if (d.index == e.index && d.sub == e.sub) return d.limit;
    return kDomainLimit;
}

// Numbers go least significant byte first; text goes as stored, with no terminator added.
std::vector<uint8_t> sdoBytes(const Entry& e) {
    std::vector<uint8_t> bytes;
    if (e.numeric()) {
        for (size_t i = 0; i < e.size(); ++i) bytes.push_back(static_cast<uint8_t>(e.raw >> (8 * i)));
    } else {
        bytes.assign(e.text.begin(), e.text.end());
    }
    return bytes;
}

// Injected aborts come first, so they also answer for objects the dictionary does not have. Use *e
// only when this returns 0.
uint32_t SdoServer::locate(uint16_t index, uint8_t sub, bool write, Entry** e) {
    if (uint32_t code = injectedAbort(index, sub)) return code;
    if (uint32_t code = dict.locate(index, sub, e)) return code;
    if (write && !(*e)->writable()) return kReadOnly;
    if (!write && !(*e)->readable()) return kWriteOnly;
    return 0;
}

uint32_t SdoServer::injectedAbort(uint16_t index, uint8_t sub) const {
    // The first match in the list wins: a rule with sub -1 added before one for sub 0 also answers
    // for sub 0.
    for (const AbortRule& r : aborts)
        if (r.index == index && (r.sub < 0 || r.sub == sub)) return r.code;
    return 0;
}

void SdoServer::handle(const BusFrame& f) {
    const uint8_t* d = f.data;
    const uint16_t index = static_cast<uint16_t>(d[1] | d[2] << 8);
    const uint8_t sub = d[3];
    if (f.len != 8) {
        abort(index, sub, kGeneral);
        return;
    }
    // Must come before the command is decoded: inside a sub-block byte 0 is a segment number, and
    // segment 33, 0x21, would read as an initiate download.
    if (sdo.kind == SdoTransfer::Kind::BlockDownload || sdo.kind == SdoTransfer::Kind::BlockUpload)
        return handleBlock(f);
    const uint8_t cs = d[0] >> 5;
    const uint32_t reply = 0x580u + nodeId;
    switch (cs) {
        case 1: {  // initiate download
            // A new request replaces an open transfer without an abort for the old one.
            sdo = SdoTransfer{};
            Entry* e = nullptr;
            if (uint32_t code = locate(index, sub, true, &e)) return abort(index, sub, code);
            const bool expedited = d[0] & 0x02, sized = d[0] & 0x01;
            if (expedited) {
                // With a size given, bits 2 and 3 count the unused bytes: 0x2B has 2 unused of 4,
                // so len is 2.
                size_t len = sized ? 4u - ((d[0] >> 2) & 3u) : (e->numeric() ? e->size() : 4u);
                // The write comes before the reply, so the client gets either the abort or the
                // confirmation, not both.
                if (uint32_t code = ctx.writeEntry(e, d + 4, len, false)) return abort(index, sub, code);
                ctx.emitReply(makeFrame(reply, {0x60, d[1], d[2], sub, 0, 0, 0, 0}));
                return;
            }
            const size_t announced = sized ? le32(d + 4) : 0;
            // A wrong announced size is refused before any segment is sent: a number must match
            // exactly, text may be shorter than its limit.
            if (sized && e->numeric() && announced != e->size())
                return abort(index, sub, announced > e->size() ? kLengthTooHigh : kLengthTooLow);
            if (sized && !e->numeric() && announced > domainLimit(opts, *e)) return abort(index, sub, kLengthTooHigh);
            sdo.kind = SdoTransfer::Kind::Download;
            sdo.entry = e;
            sdo.index = index;
            sdo.sub = sub;
            sdo.expected = announced;
            sdo.sized = sized;
            sdo.lastUs = nowUs;
            ctx.emitReply(makeFrame(reply, {0x60, d[1], d[2], sub, 0, 0, 0, 0}));
            return;
        }
        case 0: {  // download segment
            if (sdo.kind != SdoTransfer::Kind::Download) return abort(sdo.index, sdo.sub, kBadCommand);
            const uint8_t t = (d[0] >> 4) & 1;
            // A repeated segment arrives with the old toggle bit and ends the transfer instead of
            // being stored twice.
            if (t != sdo.toggle) return abort(sdo.index, sdo.sub, kToggle);
            // Bits 1 to 3 count the unused bytes: 0x0B has 5 unused, so 2 bytes count, and its bit
            // 0 marks the last segment.
            const size_t count = 7u - ((d[0] >> 1) & 7u);
            const size_t limit = sdo.sized ? sdo.expected : (sdo.entry->numeric() ? sdo.entry->size() : domainLimit(opts, *sdo.entry));
            // Checked before the insert, so the buffer cannot grow past the announced size or,
            // without one, the entry's own limit.
            if (sdo.data.size() + count > limit) return abort(sdo.index, sdo.sub, kLengthTooHigh);
            sdo.data.insert(sdo.data.end(), d + 1, d + 1 + count);
            sdo.lastUs = nowUs;
            if (d[0] & 0x01) {  // last segment
                if (sdo.sized && sdo.data.size() != sdo.expected) return abort(sdo.index, sdo.sub, kLengthTooLow);
                // Segments are only collected until here, and the entry is written in one piece.
                // The copy keeps the data and the object's address after sdo is cleared, for the
                // write and for a possible abort.
                const SdoTransfer done = sdo;
                sdo = SdoTransfer{};
                if (uint32_t code = ctx.writeEntry(done.entry, done.data.data(), done.data.size(), false))
                    return abort(done.index, done.sub, code);
            } else {
                sdo.toggle ^= 1;
            }
            // Echoes the toggle of the segment just taken; sdo.toggle has already been flipped or
            // cleared.
            ctx.emitReply(makeFrame(reply, {static_cast<uint8_t>(0x20 | t << 4), 0, 0, 0, 0, 0, 0, 0}));
            return;
        }
        case 2: {  // initiate upload
            sdo = SdoTransfer{};
            Entry* e = nullptr;
            if (uint32_t code = locate(index, sub, false, &e)) return abort(index, sub, code);
            std::vector<uint8_t> bytes = sdoBytes(*e);
            // One to four bytes fit in the reply itself: 2 bytes give 0x43 | 2 << 2 = 0x4B. An
            // empty object takes the segmented way, with size 0.
            if (!bytes.empty() && bytes.size() <= 4) {
                BusFrame out = makeFrame(reply, {static_cast<uint8_t>(0x43 | (4 - bytes.size()) << 2), d[1], d[2], sub, 0, 0, 0, 0});
                std::copy(bytes.begin(), bytes.end(), out.data + 4);
                ctx.emitReply(out);
                return;
            }
            const uint32_t n = static_cast<uint32_t>(bytes.size());
            sdo.kind = SdoTransfer::Kind::Upload;
            sdo.entry = e;
            sdo.index = index;
            sdo.sub = sub;
            // The segments are cut from this snapshot, so a value that changes during the upload
            // does not mix old and new bytes.
            sdo.data = std::move(bytes);
            sdo.lastUs = nowUs;
            ctx.emitReply(makeFrame(reply, {0x41, d[1], d[2], sub, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                        static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)}));
            return;
        }
        case 3: {  // upload segment
            if (sdo.kind != SdoTransfer::Kind::Upload) return abort(sdo.index, sdo.sub, kBadCommand);
            const uint8_t t = (d[0] >> 4) & 1;
            if (t != sdo.toggle) return abort(sdo.index, sdo.sub, kToggle);
            const size_t left = sdo.data.size() - sdo.offset;
            const size_t count = std::min<size_t>(7, left);
            // Set as soon as the rest fits: 14 bytes go as 7 and 7 with no empty segment after
            // them, and an empty object goes as one segment without data.
            const bool last = count == left;
            BusFrame out = makeFrame(reply, {static_cast<uint8_t>(t << 4 | (7 - count) << 1 | (last ? 1 : 0)), 0, 0, 0, 0, 0, 0, 0});
            std::copy(sdo.data.begin() + static_cast<long>(sdo.offset), sdo.data.begin() + static_cast<long>(sdo.offset + count),
                      out.data + 1);
            sdo.offset += count;
            sdo.toggle ^= 1;
            sdo.lastUs = nowUs;
            if (last) sdo = SdoTransfer{};
            ctx.emitReply(out);
            return;
        }
        case 4:  // abort from the client
            // The client's abort is not answered.
            sdo = SdoTransfer{};
            return;
        case 5:
        case 6:
            // Reached only while no block transfer is open, so handleBlock starts one here or
            // refuses the frame.
            if (blockTransfer) return handleBlock(f);
            abort(index, sub, kBadCommand);
            return;
        default:  // reserved specifier: ends an open transfer, named by its object
            if (sdo.kind != SdoTransfer::Kind::None) return abort(sdo.index, sdo.sub, kBadCommand);
            abort(index, sub, kBadCommand);
            return;
    }
}

}  // namespace sim
