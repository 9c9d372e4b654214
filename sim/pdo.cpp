// Receive and transmit PDOs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "sim/pdos.h"
#include "sim/drive_wire.h"

namespace sim {

using namespace wire;
using standin::BusFrame;
using od::Entry;

// The loop does not stop at the first match, so valid RPDOs that share an identifier each take the
// frame.
void Pdos::receive(const BusFrame& f) {
    for (unsigned n = 0; n < 4; ++n) {
        const uint32_t cob = static_cast<uint32_t>(dict.get(static_cast<uint16_t>(0x1400 + n), 1));
        if (!(cob & 0x80000000u) && (cob & 0x7FF) == f.id) handleRpdo(n, f);
    }
}

void Pdos::remoteRequest(uint32_t id) {
    for (unsigned n = 0; n < 4; ++n) {
        const uint32_t cob = static_cast<uint32_t>(dict.get(static_cast<uint16_t>(0x1800 + n), 1));
        const unsigned type = static_cast<unsigned>(dict.get(static_cast<uint16_t>(0x1800 + n), 2));
        if (!(cob & 0x80000000u) && (cob & 0x7FF) == id && (type == 252 || type == 253)) {
            BusFrame out;
            if (buildTpdo(n, out)) sendTpdo(n, out);
        }
    }
}

bool Pdos::changed(unsigned n, const BusFrame& f) const {
    const TpdoState& t = tpdo[n];
    // The first frame counts as changed. Lengths are compared before the bytes, so memcmp runs
    // only on frames of equal length.
    return !t.sentOnce || f.len != t.lastLen || std::memcmp(f.data, t.last, f.len) != 0;
}

void Pdos::onSync(const BusFrame& f) {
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
            // With a counter in the SYNC and a start value of 3, the TPDO stays silent until the
            // counter reads 3. Without a counter, or with start value 0, it starts at the first
            // SYNC.
            if (counted && start > 0 && counter != start) continue;
            t.started = true;
            t.syncCount = 0;
        }
        BusFrame out;
        if (!buildTpdo(n, out)) continue;
        if (type == 0) {
            if (changed(n, out)) sendTpdo(n, out);
            continue;
        }
        // The count is tested before it goes up, so type 3 sends at the 1st, 4th and 7th SYNC.
        // Type 0 was dealt with above, which keeps the modulo from dividing by zero.
        if (t.syncCount++ % type == 0) sendTpdo(n, out);
    }
    // Synchronous receive PDOs received before this SYNC take effect now.
    for (unsigned n = 0; n < 4; ++n) {
        if (!rpdo[n].pending) continue;
        rpdo[n].pending = false;
        applyRpdo(n, rpdo[n].data, rpdo[n].len);
    }
}

void Pdos::handleRpdo(unsigned n, const BusFrame& f) {
    const uint16_t map = static_cast<uint16_t>(0x1600 + n);
    const unsigned count = static_cast<unsigned>(dict.get(map, 0));
    if (count == 0) return;
    unsigned bits = 0;
    for (unsigned k = 1; k <= count; ++k) bits += static_cast<uint32_t>(dict.get(map, static_cast<uint8_t>(k))) & 0xFF;
    const unsigned need = (bits + 7) / 8;
    // A short frame is dropped before lastUs is set, so it does not hold off the deadline error.
    if (f.len < need) {
        ctx.signalError(0x8210, 0x10);  // PDO not processed: length error
        return;
    }
    if (f.len > need) ctx.signalError(0x8220, 0x10);  // PDO length exceeded; the mapped part is used
    rpdo[n].lastUs = nowUs;
    rpdo[n].watched = true;
    rpdo[n].late = false;
    const unsigned type = static_cast<unsigned>(dict.get(static_cast<uint16_t>(0x1400 + n), 2));
    if (type <= 240) {
        // Only the newest frame is kept: a second one before the SYNC overwrites the first.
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
void Pdos::applyRpdo(unsigned n, const uint8_t* data, uint8_t len) {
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
        // The index is in the upper 16 bits, then the sub, then the length in bits: 0x60FF0020 is
        // 0x60FF sub 0, 4 bytes.
        const uint32_t m = static_cast<uint32_t>(dict.get(map, static_cast<uint8_t>(k)));
        const size_t bytes = (m & 0xFF) / 8;
        if (offset + bytes > len) break;
        const uint16_t mi = static_cast<uint16_t>(m >> 16);
        if (mi > 0x0007) {
            Entry* e = dict.find(mi, static_cast<uint8_t>(m >> 8));
            int64_t old = 0;
            // These are the checks an SDO write gets. A refused object keeps its old value and has
            // no effect, while the other objects of the PDO still go through; offset moves on
            // either way.
            if (e && e->numeric() && ctx.storeEntry(e, data + offset, bytes, false, &old) == 0) stored[taken++] = Stored{e, old};
        }
        offset += bytes;
    }
    for (unsigned i = 0; i < taken; ++i)
        if (stored[i].entry->index != 0x6040) ctx.afterWrite(stored[i].entry, stored[i].old);
    for (unsigned i = 0; i < taken; ++i)
        if (stored[i].entry->index == 0x6040) ctx.afterWrite(stored[i].entry, stored[i].old);
}

// Fills f with the raw bytes of the mapped entries, least significant first, and changes no PDO
// state. Returns false for an empty mapping, an object not found or more than 8 bytes; f may then
// be half filled, so callers send it only on true.
bool Pdos::buildTpdo(unsigned n, BusFrame& f) const {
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

// onSync, remoteRequest and tick all send through here, so changed() and the inhibit time work
// from the last frame sent, whatever triggered it.
void Pdos::sendTpdo(unsigned n, const BusFrame& f) {
    TpdoState& t = tpdo[n];
    t.sentOnce = true;
    t.lastSentUs = nowUs;
    t.lastLen = f.len;
    std::memcpy(t.last, f.data, 8);
    ctx.emit(f);
}

void Pdos::tick() {
    for (unsigned n = 0; n < 4; ++n) {
        const uint16_t comm = static_cast<uint16_t>(0x1800 + n);
        if (static_cast<uint32_t>(dict.get(comm, 1)) & 0x80000000u) continue;
        const unsigned type = static_cast<unsigned>(dict.get(comm, 2));
        if (type != 254 && type != 255) continue;
        TpdoState& t = tpdo[n];
        // Sub 3 counts in units of 100 us: 50 gives 5000 us. It holds back timed and change-driven
        // frames alike; a timed one stays due, because nextEventUs has not moved yet.
        const uint64_t inhibit = static_cast<uint64_t>(dict.get(comm, 3)) * 100;
        if (t.sentOnce && nowUs < t.lastSentUs + inhibit) continue;
        const uint64_t timer = static_cast<uint64_t>(dict.get(comm, 5)) * 1000;
        BusFrame out;
        if (timer > 0) {
            if (nowUs < t.nextEventUs) continue;
            // Stepping from the planned time keeps the period from drifting: with a timer of 10000
            // and an event due at 20000, a call at 20300 plans 30000.
            t.nextEventUs += timer;
            // After a gap longer than a period, missed events are not made up: in the same example
            // a call at 45000 sends once and plans 55000.
            if (t.nextEventUs <= nowUs) t.nextEventUs = nowUs + timer;
            if (buildTpdo(n, out)) sendTpdo(n, out);
        } else if (buildTpdo(n, out)) {
            // Without an event timer the event is a change of the mapped values.
            if (changed(n, out)) sendTpdo(n, out);
        }
    }
}

void Pdos::watchDeadlines() {
    for (unsigned n = 0; n < 4; ++n) {
        const uint64_t limitUs = static_cast<uint64_t>(dict.get(static_cast<uint16_t>(0x1400 + n), 5)) * 1000;
        // Watching begins with the first frame handleRpdo accepts. The late flag keeps the error
        // to one per loss, until another accepted frame clears it.
        if (rpdo[n].watched && !rpdo[n].late && limitUs > 0 && nowUs - rpdo[n].lastUs > limitUs) {
            rpdo[n].late = true;
            ctx.signalError(0x8250, 0x10);
        }
    }
}

// In the terms tick() and watchDeadlines() check; deadlines fire once
// now - last > limit.
uint64_t Pdos::nextDueUs() const {
    uint64_t due = UINT64_MAX;
    auto at = [&due](uint64_t t) { due = std::min(due, t); };
    for (unsigned n = 0; n < 4; ++n) {
        const uint64_t limitUs = static_cast<uint64_t>(dict.get(static_cast<uint16_t>(0x1400 + n), 5)) * 1000;
        // The extra 1 matches the strict comparison: a last frame at 1000 with a limit of 5000
        // fires at 6001, not at 6000.
        if (rpdo[n].watched && !rpdo[n].late && limitUs > 0) at(rpdo[n].lastUs + limitUs + 1);
    }
    for (unsigned n = 0; n < 4; ++n) {
        const uint16_t comm = static_cast<uint16_t>(0x1800 + n);
        if (static_cast<uint32_t>(dict.get(comm, 1)) & 0x80000000u) continue;
        const unsigned type = static_cast<unsigned>(dict.get(comm, 2));
        if (type != 254 && type != 255) continue;
        const TpdoState& t = tpdo[n];
        const uint64_t inhibitEnd = t.sentOnce ? t.lastSentUs + static_cast<uint64_t>(dict.get(comm, 3)) * 100 : 0;
        if (dict.get(comm, 5) > 0) {
            // Both the timer and the inhibit time must have run out before tick() sends.
            at(std::max(t.nextEventUs, inhibitEnd));
            continue;
        }
        // On change: the values stand still with the motor, so only a change
        // already made and held back by the inhibit time is due.
        BusFrame out;
        if (!buildTpdo(n, out)) continue;
        if (changed(n, out)) at(inhibitEnd);
    }
    return due;
}

void Pdos::reset() {
    for (RpdoState& r : rpdo) r = RpdoState{};
    for (TpdoState& t : tpdo) t = TpdoState{};
}

void Pdos::afterCommWrite(uint16_t i, uint8_t s, int64_t old, int64_t value) {
    if (isTpdoComm(i)) {
        TpdoState& t = tpdo[i - 0x1800];
        // A TPDO switched on from off starts afresh: its next frame counts as changed and no
        // earlier inhibit time applies.
        if (s == 1 && (old & 0x80000000LL) && !(value & 0x80000000LL)) t = TpdoState{};
        // Must follow the reset above, which would otherwise clear the new event time.
        if (s == 1 || s == 5) t.nextEventUs = nowUs + static_cast<uint64_t>(dict.get(i, 5)) * 1000;
        if (s == 2 || s == 6) {
            t.syncCount = 0;
            t.started = false;
        }
    } else if (isRpdoComm(i)) {
        // A write to any of these parameters drops data held for the SYNC and stops the deadline
        // watch until the next accepted frame.
        rpdo[i - 0x1400] = RpdoState{};
    }
}

// The first timed TPDO falls due one full period after this call. Receive state is left alone;
// reset() clears both kinds.
void Pdos::resetTimers() {
    for (unsigned n = 0; n < 4; ++n) {
        tpdo[n] = TpdoState{};
        tpdo[n].nextEventUs = nowUs + static_cast<uint64_t>(dict.get(static_cast<uint16_t>(0x1800 + n), 5)) * 1000;
    }
}

}  // namespace sim
