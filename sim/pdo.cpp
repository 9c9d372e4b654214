// SYNC consumer, receive and transmit PDOs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "sim/drive_impl.h"
#include "sim/drive_wire.h"

namespace sim {

using namespace wire;
using standin::BusFrame;
using od::Entry;

// ---------------------------------------------------------------------------
// SYNC and PDOs.

void SimDrive::Impl::handleSync(const BusFrame& f) {
    lastSyncUs = nowUs;
    syncSeen = true;
    if (nmt != NmtState::Operational) {
        onSyncMotion();
        return;
    }
    const bool counted = dict.get(0x1019, 0) > 0 && f.len >= 1;
    const unsigned counter = counted ? f.data[0] : 0;
    // Transmit PDOs carry the values as they stand at the SYNC.
    for (unsigned n = 0; n < 4; ++n) {
        const uint16_t comm = static_cast<uint16_t>(0x1800 + n);
        if (static_cast<uint32_t>(dict.get(comm, 1)) & 0x80000000u) continue;
        const unsigned type = static_cast<unsigned>(dict.get(comm, 2));
        if (type > 240) continue;
        TpdoState& t = tpdo[n];
        const unsigned start = static_cast<unsigned>(dict.get(comm, 6));
        if (!t.started) {
            if (counted && start > 0 && counter != start) continue;
            t.started = true;
            t.syncCount = 0;
        }
        BusFrame out;
        if (!buildTpdo(n, out)) continue;
        if (type == 0) {
            const bool changed = !t.sentOnce || out.len != t.lastLen || std::memcmp(out.data, t.last, out.len) != 0;
            if (changed) sendTpdo(n, out);
            continue;
        }
        if (t.syncCount++ % type == 0) sendTpdo(n, out);
    }
    // Synchronous receive PDOs received before this SYNC take effect now.
    for (unsigned n = 0; n < 4; ++n) {
        if (!rpdo[n].pending) continue;
        rpdo[n].pending = false;
        applyRpdo(n, rpdo[n].data, rpdo[n].len);
    }
    onSyncMotion();
}

void SimDrive::Impl::handleRpdo(unsigned n, const BusFrame& f) {
    const uint16_t map = static_cast<uint16_t>(0x1600 + n);
    const unsigned count = static_cast<unsigned>(dict.get(map, 0));
    if (count == 0) return;
    unsigned bits = 0;
    for (unsigned k = 1; k <= count; ++k) bits += static_cast<uint32_t>(dict.get(map, static_cast<uint8_t>(k))) & 0xFF;
    const unsigned need = (bits + 7) / 8;
    if (f.len < need) {
        signalError(0x8210, 0x10);  // PDO not processed: length error
        return;
    }
    if (f.len > need) signalError(0x8220, 0x10);  // PDO length exceeded; the mapped part is used
    rpdo[n].lastUs = nowUs;
    rpdo[n].watched = true;
    rpdo[n].late = false;
    const unsigned type = static_cast<unsigned>(dict.get(static_cast<uint16_t>(0x1400 + n), 2));
    if (type <= 240) {
        rpdo[n].pending = true;
        rpdo[n].len = f.len;
        std::memcpy(rpdo[n].data, f.data, 8);
        return;
    }
    applyRpdo(n, f.data, f.len);
}

// The whole PDO is stored before any of it acts, and the controlword acts
// last: a controlword mapped with its target (or mode) finds the target it
// came with, as in a drive that takes a PDO at once.
void SimDrive::Impl::applyRpdo(unsigned n, const uint8_t* data, uint8_t len) {
    const uint16_t map = static_cast<uint16_t>(0x1600 + n);
    const unsigned count = static_cast<unsigned>(dict.get(map, 0));
    struct Stored {
        Entry* entry;
        int64_t old;
    };
    Stored stored[8];
    unsigned taken = 0;
    size_t offset = 0;
    for (unsigned k = 1; k <= count && k <= 8; ++k) {
        const uint32_t m = static_cast<uint32_t>(dict.get(map, static_cast<uint8_t>(k)));
        const size_t bytes = (m & 0xFF) / 8;
        if (offset + bytes > len) break;
        const uint16_t mi = static_cast<uint16_t>(m >> 16);
        if (mi > 0x0007) {
            Entry* e = dict.find(mi, static_cast<uint8_t>(m >> 8));
            int64_t old = 0;
            if (e && e->numeric() && storeEntry(e, data + offset, bytes, false, &old) == 0) stored[taken++] = Stored{e, old};
        }
        offset += bytes;
    }
    for (unsigned i = 0; i < taken; ++i)
        if (stored[i].entry->index != 0x6040) afterWrite(stored[i].entry, stored[i].old);
    for (unsigned i = 0; i < taken; ++i)
        if (stored[i].entry->index == 0x6040) afterWrite(stored[i].entry, stored[i].old);
}

bool SimDrive::Impl::buildTpdo(unsigned n, BusFrame& f) {
    const uint16_t map = static_cast<uint16_t>(0x1A00 + n);
    const unsigned count = static_cast<unsigned>(dict.get(map, 0));
    if (count == 0) return false;
    f = BusFrame{};
    f.id = static_cast<uint32_t>(dict.get(static_cast<uint16_t>(0x1800 + n), 1)) & 0x7FF;
    for (unsigned k = 1; k <= count; ++k) {
        const uint32_t m = static_cast<uint32_t>(dict.get(map, static_cast<uint8_t>(k)));
        const size_t bytes = (m & 0xFF) / 8;
        const Entry* e = dict.find(static_cast<uint16_t>(m >> 16), static_cast<uint8_t>(m >> 8));
        if (!e || f.len + bytes > 8) return false;
        for (size_t b = 0; b < bytes; ++b) f.data[f.len++] = static_cast<uint8_t>(e->raw >> (8 * b));
    }
    return true;
}

void SimDrive::Impl::sendTpdo(unsigned n, const BusFrame& f) {
    TpdoState& t = tpdo[n];
    t.sentOnce = true;
    t.lastSentUs = nowUs;
    t.lastLen = f.len;
    std::memcpy(t.last, f.data, 8);
    emit(f);
}

void SimDrive::Impl::resetPdoTimers() {
    for (unsigned n = 0; n < 4; ++n) {
        tpdo[n] = TpdoState{};
        tpdo[n].nextEventUs = nowUs + static_cast<uint64_t>(dict.get(static_cast<uint16_t>(0x1800 + n), 5)) * 1000;
    }
}

}  // namespace sim
