// Dictionary writes: length and value checks, and their effects.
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
// Writes: length, value checks, effects.

uint32_t SimDrive::Impl::writeEntry(Entry* e, const uint8_t* bytes, size_t len, bool local) {
    // Receives the value from before the write, which afterWrite compares with the new one or puts
    // back; it stays 0 for text.
    int64_t old = 0;
    const uint32_t code = storeEntry(e, bytes, len, local, &old);
    if (code == 0 && e->numeric()) afterWrite(e, old);
    return code;
}

// The checks and the store of a write, without its effects (afterWrite).
uint32_t SimDrive::Impl::storeEntry(Entry* e, const uint8_t* bytes, size_t len, bool local, int64_t* old) {
    // Text is replaced whole, up to domainLimit, and *old is left alone. A string entry takes a
    // write only when local is set.
    if (!e->numeric()) {
        if (e->type == od::Type::Str && !local) return kReadOnly;
        if (len > domainLimit(opts, *e)) return kLengthTooHigh;
        e->text.assign(reinterpret_cast<const char*>(bytes), len);
        return 0;
    }
    if (len > e->size()) return kLengthTooHigh;
    if (len < e->size()) return kLengthTooLow;
    uint64_t raw = 0;
    // Bytes arrive least significant first: 34 12 gives 0x1234.
    for (size_t i = 0; i < len; ++i) raw |= uint64_t{bytes[i]} << (8 * i);
    // The copy turns the raw bits into a value of the entry's own type, so the checks run while
    // the dictionary still holds the old value and a refusal leaves it as it was.
    Entry probe = *e;
    probe.raw = raw;
    const int64_t v = probe.value();
    if (uint32_t code = checkWrite(e, v, local)) return code;
    *old = e->value();
    e->raw = raw;
    return 0;
}

// Returns 0 or an abort code. The first rule that returns for the object decides, and an object
// without a rule is accepted. Rules that read the dictionary see its state before this write.
uint32_t SimDrive::Impl::checkWrite(Entry* e, int64_t v, bool) {
    const uint16_t i = e->index;
    const uint8_t s = e->sub;
    const uint32_t u = static_cast<uint32_t>(v);
    if (i == 0x1003 && s == 0) return v == 0 ? 0 : kBadValue;
    // Bits 29 and 30 must be clear and the identifier must fit 11 bits: 0x80 passes, 0x880 fails
    // on bit 11.
    if (i == 0x1005) return (u & 0x60000000u) || (u & 0x1FFFF800u) ? kBadValue : 0;
    if (i == 0x1014) return (u & 0x60000000u) || (u & 0x1FFFF800u) ? kBadValue : 0;
    if (i == 0x1010 && s == 1) return u == kSave ? 0 : kCannotStore;
    if (i == 0x1011 && s == 1) return u == kLoad ? 0 : kCannotStore;
    if (i == 0x1019) {
        if (dict.get(0x1006, 0) != 0) return kDeviceState;
        return v == 1 || v > 240 ? kBadValue : 0;
    }
    if (isRpdoComm(i) || isTpdoComm(i)) {
        const bool tx = isTpdoComm(i);
        const uint32_t cob = static_cast<uint32_t>(dict.get(i, 1));
        const bool valid = !(cob & 0x80000000u);
        if (s == 1) {
            if (u & 0x20000000u) return kBadValue;  // no 29-bit identifiers
            const bool becomesValid = !(u & 0x80000000u);
            if (becomesValid && (u & 0x1FFFF800u)) return kBadValue;
            if (becomesValid && restrictedId(u & 0x7FF)) return kBadValue;
            // A valid PDO cannot change its identifier directly. Going from 0x181 to 0x182 takes
            // two writes: 0x80000182 switches it off, then 0x182 switches it on.
            if (valid && becomesValid && (u & 0x7FF) != (cob & 0x7FF)) return kBadValue;
            return 0;
        }
        if (s == 2) {
            if (v <= 240 || v == 254 || v == 255) return 0;
            return tx && (v == 252 || v == 253) ? 0 : kBadValue;
        }
        if (s == 3 && valid) return kDeviceState;
        return 0;
    }
    if (isRpdoMap(i) || isTpdoMap(i)) {
        const bool tx = isTpdoMap(i);
        const uint16_t comm = static_cast<uint16_t>(i - 0x200);
        const bool valid = !(static_cast<uint32_t>(dict.get(comm, 1)) & 0x80000000u);
        // The count is set once the entries are in place: each counted entry must be nonzero, and
        // their low bytes, the lengths in bits, may total 64 at most. Even setting it to 0 needs
        // the PDO switched off first.
        if (s == 0) {
            if (valid) return kDeviceState;
            if (v > 8) return kValueTooHigh;
            unsigned bits = 0;
            for (unsigned k = 1; k <= static_cast<unsigned>(v); ++k) {
                const uint32_t m = static_cast<uint32_t>(dict.get(i, static_cast<uint8_t>(k)));
                if (m == 0) return kNotMappable;
                bits += m & 0xFF;
            }
            return bits > 64 ? kMapTooLong : 0;
        }
        // Entries change only while the count is 0, so a remap runs in this order: PDO off, count
        // 0, entries, count, PDO on.
        if (dict.get(i, 0) != 0) return kDeviceState;
        if (u == 0) return 0;
        const uint16_t mi = static_cast<uint16_t>(u >> 16);
        const uint8_t ms = static_cast<uint8_t>(u >> 8);
        const unsigned bits = u & 0xFF;
        // Indexes 2 to 7 name data types, not objects. They take up space in a receive PDO, and
        // applyRpdo steps over them.
        if (!tx && mi >= 0x0002 && mi <= 0x0007 && ms == 0) {  // dummy entries
            return bits == 8 * od::typeSize(static_cast<od::Type>(mi)) ? 0 : kNotMappable;
        }
        Entry* target = nullptr;
        if (uint32_t code = dict.locate(mi, ms, &target)) return code;
        if (!target->mappable() || (tx ? !target->readable() : !target->writable())) return kNotMappable;
        // Objects are mapped whole: 0x60400010 asks for 16 bits, so the entry must be two bytes
        // long.
        return bits == 8 * target->size() ? 0 : kNotMappable;
    }
    if (i == 0x6060) {
        switch (v) {
            case 0: case 1: case 3: case 4: case 6: case 7: case 8: case 9: case 10: return 0;
            default: return kBadValue;
        }
    }
    if (i == 0x2101) return v >= 1 && v <= 127 ? 0 : kBadValue;
    return 0;
}

void SimDrive::Impl::afterWrite(Entry* e, int64_t old) {
    const uint16_t i = e->index;
    const uint8_t s = e->sub;
    if (i == 0x1003 && s == 0) {
        for (uint8_t k = 1; k <= 8; ++k) dict.put(0x1003, k, 0);
    } else if (i == 0x1010 && s == 1) {
        dict.put(0x1010, 1, old);  // the entry goes on reading the capability, not the signature
        // Taken after the line above, so the power-on set holds the old value of 0x1010 and not
        // the signature.
        powerOn = dict.entries();
    } else if (i == 0x1011 && s == 1) {
        dict.put(0x1011, 1, old);
        powerOn = dict.defaults();
    } else if (i == 0x1016 && s >= 1 && s <= 4) {
        heartbeatWatched[s - 1] = heartbeatLost[s - 1] = false;
    } else if (i == 0x1017) {
        nextHeartbeatUs = nowUs + static_cast<uint64_t>(e->value()) * 1000;
    } else if (isTpdoComm(i) || isRpdoComm(i)) {
        // With the old value, afterCommWrite can tell a PDO that was just switched on from one
        // that already was.
        pdos.afterCommWrite(i, s, old, e->value());
    } else if (i == 0x6040) {
        cia402.onControlword();
    } else if (i == 0x6060) {
        cia402.onModeWrite();
    } else if (i == 0x607A || i == 0x60FF || i == 0x6071 || (i == 0x60C1 && s == 1)) {
        cia402.onSetPoint(i, s);
    }
}

}  // namespace sim
