// The drive's CANopen side: NMT slave, heartbeat and node guarding, SDO
// server, PDOs, SYNC consumer, EMCY producer, the record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "sim/drive_impl.h"

namespace sim {

namespace {

using standin::BusFrame;
using od::Entry;

constexpr uint32_t kNoObject = 0x06020000;
constexpr uint32_t kNoSub = 0x06090011;
constexpr uint32_t kReadOnly = 0x06010002;
constexpr uint32_t kWriteOnly = 0x06010001;
constexpr uint32_t kLengthTooHigh = 0x06070012;
constexpr uint32_t kLengthTooLow = 0x06070013;
constexpr uint32_t kToggle = 0x05030000;
constexpr uint32_t kTimeout = 0x05040000;
constexpr uint32_t kBadCommand = 0x05040001;
constexpr uint32_t kNotMappable = 0x06040041;
constexpr uint32_t kMapTooLong = 0x06040042;
constexpr uint32_t kBadValue = 0x06090030;
constexpr uint32_t kValueTooHigh = 0x06090031;
constexpr uint32_t kDeviceState = 0x08000022;
constexpr uint32_t kCannotStore = 0x08000020;
constexpr uint32_t kGeneral = 0x08000000;
constexpr size_t kDomainLimit = 4096;

constexpr uint32_t kSave = 0x65766173;  // "save"
constexpr uint32_t kLoad = 0x64616F6C;  // "load"

BusFrame makeFrame(uint32_t id, std::initializer_list<uint8_t> bytes) {
    BusFrame f;
    f.id = id;
    for (uint8_t b : bytes) f.data[f.len++] = b;
    return f;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

bool isRpdoComm(uint16_t i) { return i >= 0x1400 && i <= 0x1403; }
bool isTpdoComm(uint16_t i) { return i >= 0x1800 && i <= 0x1803; }
bool isRpdoMap(uint16_t i) { return i >= 0x1600 && i <= 0x1603; }
bool isTpdoMap(uint16_t i) { return i >= 0x1A00 && i <= 0x1A03; }

// CAN identifiers a PDO must not use (NMT, SYNC/EMCY, SDO, NMT error control).
bool restrictedId(uint32_t id) {
    return id <= 0x7F || (id >= 0x101 && id <= 0x180) || (id >= 0x581 && id <= 0x5FF) ||
           (id >= 0x601 && id <= 0x67F) || (id >= 0x6E0 && id <= 0x6FF) || id >= 0x701;
}

}  // namespace

const char* nmtStateName(NmtState s) {
    switch (s) {
        case NmtState::Initialising: return "Initialising";
        case NmtState::Stopped: return "Stopped";
        case NmtState::Operational: return "Operational";
        case NmtState::PreOperational: return "Pre-operational";
    }
    return "?";
}

std::string toCandump(const BusFrame& f) {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, f.ext ? "%08X#" : "%03X#", static_cast<unsigned>(f.id));
    if (f.rtr) {
        std::snprintf(buf + n, sizeof buf - n, "R");
    } else {
        for (unsigned i = 0; i < f.len && i < 8; ++i) n += std::snprintf(buf + n, sizeof buf - n, "%02X", f.data[i]);
    }
    return buf;
}

bool fromCandump(const std::string& text, BusFrame& f) {
    f = BusFrame{};
    const size_t hash = text.find('#');
    if (hash == std::string::npos || hash == 0 || hash > 8) return false;
    uint32_t id = 0;
    for (size_t i = 0; i < hash; ++i) {
        const char c = text[i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        id = id * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10));
    }
    f.ext = hash > 3;
    if (id > (f.ext ? 0x1FFFFFFFu : 0x7FFu)) return false;
    f.id = id;
    std::string rest = text.substr(hash + 1);
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        f.rtr = 1;
        return rest.size() == 1;
    }
    rest.erase(std::remove(rest.begin(), rest.end(), '.'), rest.end());
    if (rest.size() % 2 || rest.size() > 16) return false;
    for (size_t i = 0; i < rest.size(); i += 2) {
        unsigned v = 0;
        if (!std::isxdigit(static_cast<unsigned char>(rest[i])) || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
            std::sscanf(rest.c_str() + i, "%2x", &v) != 1)
            return false;
        f.data[f.len++] = static_cast<uint8_t>(v);
    }
    return true;
}

std::string Event::describe() const {
    static const char* const kinds[] = {"rx", "tx", "nmt", "power", "mode", "set-point", "fault"};
    char head[48];
    std::snprintf(head, sizeof head, "%10.3f ms %s ", timeUs / 1000.0, kinds[static_cast<int>(kind)]);
    std::string out = head;
    switch (kind) {
        case Kind::SetPoint: {
            char b[64];
            std::snprintf(b, sizeof b, "%04X.%u = %lld", static_cast<unsigned>(object >> 8), object & 0xFF,
                          static_cast<long long>(value));
            return out + b;
        }
        case Kind::Fault: {
            char b[32];
            std::snprintf(b, sizeof b, "0x%04X", static_cast<unsigned>(object));
            return out + b;
        }
        default: return out + text;
    }
}

// ---------------------------------------------------------------------------

SimDrive::Impl::Impl(uint8_t id, const Options& o, SendFn send, bool rt)
    : nodeId(id), opts(o), realTime(rt), dict(id), sendFn(std::move(send)) {
    dict.put(0x1017, 0, opts.heartbeatMs);
    if (Entry* e = dict.find(0x1017, 0)) e->init = opts.heartbeatMs;
    powerOn = dict.defaults();
    rng = (uint64_t{opts.seed} << 8 | id) * 0x9E3779B97F4A7C15ull + 1;
    silent = opts.silent;
    replyDelayMs = opts.replyDelayMs;
    dropFraction = std::max(0.0, std::min(1.0, opts.dropFraction));
    for (const Options::Abort& a : opts.aborts)
        if (a.code) aborts.push_back(AbortRule{a.index, a.sub, a.code});
}

uint64_t SimDrive::Impl::clockUs() const {
    if (!realTime) return virtualUs;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
}

bool SimDrive::Impl::chance() {
    // xorshift64*: deterministic per seed and node.
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    const uint64_t r = rng * 0x2545F4914F6CDD1Dull;
    return static_cast<double>(r >> 11) / 9007199254740992.0 < dropFraction;
}

namespace {
void push(SimDrive::Impl& d, Event&& e) {
    d.events.push_back(std::move(e));
    while (d.events.size() > d.opts.recordLimit) d.events.pop_front();
    d.recordChanged.notify_all();
}
}  // namespace

void SimDrive::Impl::note(Event::Kind kind, uint32_t object, int64_t value, const std::string& text) {
    Event e;
    e.timeUs = nowUs;
    e.kind = kind;
    e.object = object;
    e.value = value;
    e.text = text;
    push(*this, std::move(e));
}

void SimDrive::Impl::noteFrame(Event::Kind kind, const BusFrame& f) {
    Event e;
    e.timeUs = nowUs;
    e.kind = kind;
    e.frame = f;
    e.text = toCandump(f);
    push(*this, std::move(e));
}

void SimDrive::Impl::emit(const BusFrame& f) {
    if (silent) return;
    if (dropFraction > 0 && chance()) return;
    noteFrame(Event::Kind::Sent, f);
    outbox.push_back(f);
}

void SimDrive::Impl::emitReply(const BusFrame& f) {
    if (replyDelayMs == 0) {
        emit(f);
        return;
    }
    delayed.emplace_back(nowUs + uint64_t{replyDelayMs} * 1000, f);
}

void SimDrive::Impl::powerUp() {
    nowUs = clockUs();
    resetMotion();
    setPower(PowerState::NotReadyToSwitchOn);
    setPower(PowerState::SwitchOnDisabled);  // self-test passed
    publish();
    resetCommunication(false);
}

// ---------------------------------------------------------------------------
// Frames in.

void SimDrive::Impl::handleFrame(const BusFrame& f) {
    noteFrame(Event::Kind::Received, f);
    if (silent || f.ext || f.len > 8) return;
    if (dropFraction > 0 && chance()) return;
    if (nmt == NmtState::Initialising) return;
    const uint32_t id = f.id;
    if (id == 0) {
        if (!f.rtr) handleNmt(f);
        return;
    }
    if (f.rtr) {
        if (id == 0x700u + nodeId) {
            emitReply(makeFrame(id, {static_cast<uint8_t>(static_cast<uint8_t>(nmt) | guardToggle)}));
            guardToggle ^= 0x80;
            guarded = true;  // life guarding starts with the first request
            lastGuardUs = nowUs;
            lifeLost = false;
            return;
        }
        if (nmt != NmtState::Operational) return;
        for (unsigned n = 0; n < 4; ++n) {
            const uint32_t cob = static_cast<uint32_t>(dict.get(static_cast<uint16_t>(0x1800 + n), 1));
            const unsigned type = static_cast<unsigned>(dict.get(static_cast<uint16_t>(0x1800 + n), 2));
            if (!(cob & 0x80000000u) && (cob & 0x7FF) == id && (type == 252 || type == 253)) {
                BusFrame out;
                if (buildTpdo(n, out)) sendTpdo(n, out);
            }
        }
        return;
    }
    if (id > 0x700 && id <= 0x77F && id != 0x700u + nodeId && f.len >= 1) {
        for (unsigned k = 0; k < 4; ++k) {
            const uint32_t entry = static_cast<uint32_t>(dict.get(0x1016, static_cast<uint8_t>(k + 1)));
            if ((entry >> 16 & 0x7F) != (id & 0x7F) || (entry & 0xFFFF) == 0) continue;
            heartbeatSeenUs[k] = nowUs;
            heartbeatWatched[k] = true;
            heartbeatLost[k] = false;
        }
        return;
    }
    if (nmt == NmtState::Stopped) return;
    if (id == 0x600u + nodeId) {
        handleSdo(f);
        return;
    }
    const uint32_t syncCob = static_cast<uint32_t>(dict.get(0x1005, 0));
    if (id == (syncCob & 0x7FF)) {
        handleSync(f);
        return;
    }
    if (nmt != NmtState::Operational) return;
    for (unsigned n = 0; n < 4; ++n) {
        const uint32_t cob = static_cast<uint32_t>(dict.get(static_cast<uint16_t>(0x1400 + n), 1));
        if (!(cob & 0x80000000u) && (cob & 0x7FF) == id) handleRpdo(n, f);
    }
}

// ---------------------------------------------------------------------------
// NMT.

void SimDrive::Impl::setNmt(NmtState s) {
    if (nmt == s) return;
    const bool wasOperational = nmt == NmtState::Operational;
    nmt = s;
    note(Event::Kind::Nmt, 0, static_cast<int64_t>(s), nmtStateName(s));
    if (s == NmtState::Operational && !wasOperational) resetPdoTimers();
}

void SimDrive::Impl::handleNmt(const BusFrame& f) {
    if (f.len < 2 || (f.data[1] != 0 && f.data[1] != nodeId)) return;
    switch (f.data[0]) {
        case 0x01: setNmt(NmtState::Operational); break;
        case 0x02: setNmt(NmtState::Stopped); break;
        case 0x80: setNmt(NmtState::PreOperational); break;
        case 0x81: resetCommunication(true); break;
        case 0x82: resetCommunication(false); break;
        default: break;
    }
}

// Every value back to power-on, power stage off.
void SimDrive::Impl::resetApplication() {
    dict.restore(powerOn, 0x0000, 0xFFFF);
    m.mode = static_cast<int8_t>(dict.get(0x6060, 0));
    resetMotion();
    lastControlword = 0;
    if (power != PowerState::SwitchOnDisabled) {
        setPower(PowerState::NotReadyToSwitchOn);
        setPower(PowerState::SwitchOnDisabled);
    }
}

void SimDrive::Impl::resetCommunication(bool node) {
    if (opts.strictReset) {
        if (node) resetApplication();
        else dict.restore(powerOn, 0x1000, 0x1FFF);
    }
    setNmt(NmtState::Initialising);
    sdo = SdoTransfer{};
    for (RpdoState& r : rpdo) r = RpdoState{};
    for (TpdoState& t : tpdo) t = TpdoState{};
    guardToggle = 0;
    guarded = lifeLost = false;
    for (unsigned k = 0; k < 4; ++k) heartbeatWatched[k] = heartbeatLost[k] = false;
    syncSeen = false;
    emcyQueue.clear();
    delayed.clear();
    publish();
    emit(makeFrame(0x700u + nodeId, {0x00}));
    const uint16_t hb = static_cast<uint16_t>(dict.get(0x1017, 0));
    nextHeartbeatUs = nowUs + uint64_t{hb} * 1000;
    setNmt(NmtState::PreOperational);
}

// ---------------------------------------------------------------------------
// SDO server.

void SimDrive::Impl::sdoAbort(uint16_t index, uint8_t sub, uint32_t code) {
    sdo = SdoTransfer{};
    emitReply(makeFrame(0x580u + nodeId, {0x80, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub,
                                          static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                                          static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)}));
}

uint32_t SimDrive::Impl::injectedAbort(uint16_t index, uint8_t sub) const {
    for (const AbortRule& r : aborts)
        if (r.index == index && (r.sub < 0 || r.sub == sub)) return r.code;
    return 0;
}

void SimDrive::Impl::handleSdo(const BusFrame& f) {
    const uint8_t* d = f.data;
    const uint16_t index = static_cast<uint16_t>(d[1] | d[2] << 8);
    const uint8_t sub = d[3];
    if (f.len != 8) {
        sdoAbort(index, sub, kGeneral);
        return;
    }
    const uint8_t cs = d[0] >> 5;
    const uint32_t reply = 0x580u + nodeId;
    switch (cs) {
        case 1: {  // initiate download
            sdo = SdoTransfer{};
            if (uint32_t code = injectedAbort(index, sub)) return sdoAbort(index, sub, code);
            Entry* e = nullptr;
            if (uint32_t code = dict.locate(index, sub, &e)) return sdoAbort(index, sub, code);
            if (!e->writable()) return sdoAbort(index, sub, kReadOnly);
            const bool expedited = d[0] & 0x02, sized = d[0] & 0x01;
            if (expedited) {
                size_t len = sized ? 4u - ((d[0] >> 2) & 3u) : (e->numeric() ? e->size() : 4u);
                if (uint32_t code = writeEntry(e, d + 4, len, false)) return sdoAbort(index, sub, code);
                emitReply(makeFrame(reply, {0x60, d[1], d[2], sub, 0, 0, 0, 0}));
                return;
            }
            const size_t announced = sized ? le32(d + 4) : 0;
            if (sized && e->numeric() && announced != e->size())
                return sdoAbort(index, sub, announced > e->size() ? kLengthTooHigh : kLengthTooLow);
            if (sized && !e->numeric() && announced > kDomainLimit) return sdoAbort(index, sub, kLengthTooHigh);
            sdo.kind = SdoTransfer::Kind::Download;
            sdo.entry = e;
            sdo.index = index;
            sdo.sub = sub;
            sdo.expected = announced;
            sdo.sized = sized;
            sdo.lastUs = nowUs;
            emitReply(makeFrame(reply, {0x60, d[1], d[2], sub, 0, 0, 0, 0}));
            return;
        }
        case 0: {  // download segment
            if (sdo.kind != SdoTransfer::Kind::Download) return sdoAbort(sdo.index, sdo.sub, kBadCommand);
            const uint8_t t = (d[0] >> 4) & 1;
            if (t != sdo.toggle) return sdoAbort(sdo.index, sdo.sub, kToggle);
            const size_t count = 7u - ((d[0] >> 1) & 7u);
            const size_t limit = sdo.sized ? sdo.expected : (sdo.entry->numeric() ? sdo.entry->size() : kDomainLimit);
            if (sdo.data.size() + count > limit) return sdoAbort(sdo.index, sdo.sub, kLengthTooHigh);
            sdo.data.insert(sdo.data.end(), d + 1, d + 1 + count);
            sdo.lastUs = nowUs;
            if (d[0] & 0x01) {  // last segment
                if (sdo.sized && sdo.data.size() != sdo.expected) return sdoAbort(sdo.index, sdo.sub, kLengthTooLow);
                const SdoTransfer done = sdo;
                sdo = SdoTransfer{};
                if (uint32_t code = writeEntry(done.entry, done.data.data(), done.data.size(), false))
                    return sdoAbort(done.index, done.sub, code);
            } else {
                sdo.toggle ^= 1;
            }
            emitReply(makeFrame(reply, {static_cast<uint8_t>(0x20 | t << 4), 0, 0, 0, 0, 0, 0, 0}));
            return;
        }
        case 2: {  // initiate upload
            sdo = SdoTransfer{};
            if (uint32_t code = injectedAbort(index, sub)) return sdoAbort(index, sub, code);
            Entry* e = nullptr;
            if (uint32_t code = dict.locate(index, sub, &e)) return sdoAbort(index, sub, code);
            if (!e->readable()) return sdoAbort(index, sub, kWriteOnly);
            std::vector<uint8_t> bytes;
            if (e->numeric()) {
                for (size_t i = 0; i < e->size(); ++i) bytes.push_back(static_cast<uint8_t>(e->raw >> (8 * i)));
            } else {
                bytes.assign(e->text.begin(), e->text.end());
            }
            if (!bytes.empty() && bytes.size() <= 4) {
                BusFrame out = makeFrame(reply, {static_cast<uint8_t>(0x43 | (4 - bytes.size()) << 2), d[1], d[2], sub, 0, 0, 0, 0});
                std::copy(bytes.begin(), bytes.end(), out.data + 4);
                emitReply(out);
                return;
            }
            const uint32_t n = static_cast<uint32_t>(bytes.size());
            sdo.kind = SdoTransfer::Kind::Upload;
            sdo.entry = e;
            sdo.index = index;
            sdo.sub = sub;
            sdo.data = std::move(bytes);
            sdo.lastUs = nowUs;
            emitReply(makeFrame(reply, {0x41, d[1], d[2], sub, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                        static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)}));
            return;
        }
        case 3: {  // upload segment
            if (sdo.kind != SdoTransfer::Kind::Upload) return sdoAbort(sdo.index, sdo.sub, kBadCommand);
            const uint8_t t = (d[0] >> 4) & 1;
            if (t != sdo.toggle) return sdoAbort(sdo.index, sdo.sub, kToggle);
            const size_t left = sdo.data.size() - sdo.offset;
            const size_t count = std::min<size_t>(7, left);
            const bool last = count == left;
            BusFrame out = makeFrame(reply, {static_cast<uint8_t>(t << 4 | (7 - count) << 1 | (last ? 1 : 0)), 0, 0, 0, 0, 0, 0, 0});
            std::copy(sdo.data.begin() + static_cast<long>(sdo.offset), sdo.data.begin() + static_cast<long>(sdo.offset + count),
                      out.data + 1);
            sdo.offset += count;
            sdo.toggle ^= 1;
            sdo.lastUs = nowUs;
            if (last) sdo = SdoTransfer{};
            emitReply(out);
            return;
        }
        case 4:  // abort from the client
            sdo = SdoTransfer{};
            return;
        default:  // block transfers and reserved specifiers are not served
            sdoAbort(index, sub, kBadCommand);
            return;
    }
}

// ---------------------------------------------------------------------------
// Writes: length, value checks, effects.

uint32_t SimDrive::Impl::writeEntry(Entry* e, const uint8_t* bytes, size_t len, bool local) {
    if (!e->numeric()) {
        if (e->type == od::Type::Str && !local) return kReadOnly;
        if (len > kDomainLimit) return kLengthTooHigh;
        e->text.assign(reinterpret_cast<const char*>(bytes), len);
        return 0;
    }
    if (len > e->size()) return kLengthTooHigh;
    if (len < e->size()) return kLengthTooLow;
    uint64_t raw = 0;
    for (size_t i = 0; i < len; ++i) raw |= uint64_t{bytes[i]} << (8 * i);
    Entry probe = *e;
    probe.raw = raw;
    const int64_t v = probe.value();
    if (uint32_t code = checkWrite(e, v, local)) return code;
    const int64_t old = e->value();
    e->raw = raw;
    afterWrite(e, old);
    return 0;
}

uint32_t SimDrive::Impl::checkWrite(Entry* e, int64_t v, bool) {
    const uint16_t i = e->index;
    const uint8_t s = e->sub;
    const uint32_t u = static_cast<uint32_t>(v);
    if (i == 0x1003 && s == 0) return v == 0 ? 0 : kBadValue;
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
        if (dict.get(i, 0) != 0) return kDeviceState;
        if (u == 0) return 0;
        const uint16_t mi = static_cast<uint16_t>(u >> 16);
        const uint8_t ms = static_cast<uint8_t>(u >> 8);
        const unsigned bits = u & 0xFF;
        if (!tx && mi >= 0x0002 && mi <= 0x0007 && ms == 0) {  // dummy entries
            return bits == 8 * od::typeSize(static_cast<od::Type>(mi)) ? 0 : kNotMappable;
        }
        Entry* target = nullptr;
        if (uint32_t code = dict.locate(mi, ms, &target)) return code;
        if (!target->mappable() || (tx ? !target->readable() : !target->writable())) return kNotMappable;
        return bits == 8 * target->size() ? 0 : kNotMappable;
    }
    if (i == 0x6060) {
        switch (v) {
            case 0: case 1: case 3: case 4: case 7: case 8: case 9: case 10: return 0;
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
        powerOn = dict.entries();
    } else if (i == 0x1011 && s == 1) {
        powerOn = dict.defaults();
    } else if (i == 0x1016 && s >= 1 && s <= 4) {
        heartbeatWatched[s - 1] = heartbeatLost[s - 1] = false;
    } else if (i == 0x1017) {
        nextHeartbeatUs = nowUs + static_cast<uint64_t>(e->value()) * 1000;
    } else if (isTpdoComm(i)) {
        TpdoState& t = tpdo[i - 0x1800];
        if (s == 1 && (old & 0x80000000LL) && !(e->value() & 0x80000000LL)) t = TpdoState{};
        if (s == 1 || s == 5) t.nextEventUs = nowUs + static_cast<uint64_t>(dict.get(i, 5)) * 1000;
        if (s == 2 || s == 6) {
            t.syncCount = 0;
            t.started = false;
        }
    } else if (isRpdoComm(i)) {
        rpdo[i - 0x1400] = RpdoState{};
    } else if (i == 0x6040) {
        onControlword();
    } else if (i == 0x6060) {
        onModeWrite();
    } else if (i == 0x607A || i == 0x60FF || i == 0x6071 || (i == 0x60C1 && s == 1)) {
        onSetPoint(i, s);
    }
}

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
        sendEmcy(0x8210, 0x10);  // PDO not processed: length error
        return;
    }
    if (f.len > need) sendEmcy(0x8220, 0x10);  // PDO length exceeded; the mapped part is used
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

void SimDrive::Impl::applyRpdo(unsigned n, const uint8_t* data, uint8_t len) {
    const uint16_t map = static_cast<uint16_t>(0x1600 + n);
    const unsigned count = static_cast<unsigned>(dict.get(map, 0));
    size_t offset = 0;
    for (unsigned k = 1; k <= count; ++k) {
        const uint32_t m = static_cast<uint32_t>(dict.get(map, static_cast<uint8_t>(k)));
        const size_t bytes = (m & 0xFF) / 8;
        if (offset + bytes > len) return;
        const uint16_t mi = static_cast<uint16_t>(m >> 16);
        if (mi > 0x0007) {
            if (Entry* e = dict.find(mi, static_cast<uint8_t>(m >> 8))) writeEntry(e, data + offset, bytes, false);
        }
        offset += bytes;
    }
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

// ---------------------------------------------------------------------------
// EMCY.

void SimDrive::Impl::sendEmcy(uint16_t code, uint8_t reg) {
    const uint32_t cob = static_cast<uint32_t>(dict.get(0x1014, 0));
    if (cob & 0x80000000u) return;
    if (emcyQueue.size() >= 16) emcyQueue.pop_front();
    emcyQueue.push_back(makeFrame(cob & 0x7FF, {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), reg, 0, 0, 0, 0, 0}));
    // Sent at once unless the inhibit time holds it back; tick() sends the rest.
    if (nmt != NmtState::Stopped && nmt != NmtState::Initialising && nowUs >= emcyFreeUs) {
        emit(emcyQueue.front());
        emcyQueue.pop_front();
        emcyFreeUs = nowUs + static_cast<uint64_t>(dict.get(0x1015, 0)) * 100;
    }
}

// A lost master or heartbeat producer: EMCY 0x8130, then the reaction 0x1029
// sub 1 asks for (0 Pre-operational, 1 none, 2 Stopped).
void SimDrive::Impl::communicationError() {
    const uint8_t reg = static_cast<uint8_t>(dict.get(0x1001, 0) | 0x11);
    dict.put(0x1001, 0, reg);
    sendEmcy(0x8130, reg);
    switch (dict.get(0x1029, 1)) {
        case 0:
            if (nmt == NmtState::Operational) setNmt(NmtState::PreOperational);
            break;
        case 2: setNmt(NmtState::Stopped); break;
        default: break;
    }
}

void SimDrive::Impl::watchErrorControl() {
    const uint64_t lifeUs = static_cast<uint64_t>(dict.get(0x100C, 0)) * static_cast<uint64_t>(dict.get(0x100D, 0)) * 1000;
    if (guarded && lifeUs > 0 && !lifeLost && nowUs - lastGuardUs > lifeUs) {
        lifeLost = true;
        communicationError();
    }
    // An RPDO with an event timer that stops coming: EMCY 0x8250, once.
    for (unsigned n = 0; n < 4 && nmt == NmtState::Operational; ++n) {
        const uint64_t limitUs = static_cast<uint64_t>(dict.get(static_cast<uint16_t>(0x1400 + n), 5)) * 1000;
        if (rpdo[n].watched && !rpdo[n].late && limitUs > 0 && nowUs - rpdo[n].lastUs > limitUs) {
            rpdo[n].late = true;
            const uint8_t reg = static_cast<uint8_t>(dict.get(0x1001, 0) | 0x11);
            dict.put(0x1001, 0, reg);
            sendEmcy(0x8250, reg);
        }
    }
    for (unsigned k = 0; k < 4; ++k) {
        const uint64_t limitUs = (static_cast<uint64_t>(dict.get(0x1016, static_cast<uint8_t>(k + 1))) & 0xFFFF) * 1000;
        if (heartbeatWatched[k] && !heartbeatLost[k] && limitUs > 0 && nowUs - heartbeatSeenUs[k] > limitUs) {
            heartbeatLost[k] = true;
            communicationError();
        }
    }
}

// ---------------------------------------------------------------------------
// Time: 1 ms steps.

// The earliest time at which a step has work: what tick() checks, in the
// same terms. 0: every step; UINT64_MAX: none until a frame or call.
uint64_t SimDrive::Impl::nextDueUs() {
    if (!motorAtRest()) return 0;
    uint64_t due = UINT64_MAX;
    auto at = [&due](uint64_t t) { due = std::min(due, t); };
    if (!delayed.empty()) at(delayed.front().first);
    if (!emcyQueue.empty() && nmt != NmtState::Stopped) at(emcyFreeUs);
    // Time-outs below fire once now - start > limit.
    if (sdo.kind != SdoTransfer::Kind::None) at(sdo.lastUs + uint64_t{opts.sdoTimeoutMs} * 1000 + 1);
    const uint64_t lifeUs = static_cast<uint64_t>(dict.get(0x100C, 0)) * static_cast<uint64_t>(dict.get(0x100D, 0)) * 1000;
    if (guarded && lifeUs > 0 && !lifeLost) at(lastGuardUs + lifeUs + 1);
    for (unsigned n = 0; n < 4 && nmt == NmtState::Operational; ++n) {
        const uint64_t limitUs = static_cast<uint64_t>(dict.get(static_cast<uint16_t>(0x1400 + n), 5)) * 1000;
        if (rpdo[n].watched && !rpdo[n].late && limitUs > 0) at(rpdo[n].lastUs + limitUs + 1);
    }
    for (unsigned k = 0; k < 4; ++k) {
        const uint64_t limitUs = (static_cast<uint64_t>(dict.get(0x1016, static_cast<uint8_t>(k + 1))) & 0xFFFF) * 1000;
        if (heartbeatWatched[k] && !heartbeatLost[k] && limitUs > 0) at(heartbeatSeenUs[k] + limitUs + 1);
    }
    if (dict.get(0x1017, 0) > 0) at(nextHeartbeatUs);
    if (nmt != NmtState::Operational) return due;
    for (unsigned n = 0; n < 4; ++n) {
        const uint16_t comm = static_cast<uint16_t>(0x1800 + n);
        if (static_cast<uint32_t>(dict.get(comm, 1)) & 0x80000000u) continue;
        const unsigned type = static_cast<unsigned>(dict.get(comm, 2));
        if (type != 254 && type != 255) continue;
        const TpdoState& t = tpdo[n];
        const uint64_t inhibitEnd = t.sentOnce ? t.lastSentUs + static_cast<uint64_t>(dict.get(comm, 3)) * 100 : 0;
        if (dict.get(comm, 5) > 0) {
            at(std::max(t.nextEventUs, inhibitEnd));
            continue;
        }
        // On change: the values stand still with the motor, so only a change
        // already made and held back by the inhibit time is due.
        BusFrame out;
        if (!buildTpdo(n, out)) continue;
        if (!t.sentOnce || out.len != t.lastLen || std::memcmp(out.data, t.last, out.len) != 0) at(inhibitEnd);
    }
    return due;
}

// How many of the next steps (at most limit) would change nothing.
uint32_t SimDrive::Impl::idleSteps(uint32_t limit) {
    if (!opts.sleepWhenIdle || stepNeeded) return 0;
    const uint64_t due = nextDueUs();
    if (due <= lastStepUs + 1000) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(limit, (due - lastStepUs - 1) / 1000));
}

void SimDrive::Impl::step(uint64_t atUs) {
    stepNeeded = false;
    lastStepUs = atUs;
    ++steps;
    tick(atUs);
}

void SimDrive::Impl::tick(uint64_t atUs) {
    nowUs = std::max(nowUs, atUs);
    stepMotor();
    publish();

    while (!delayed.empty() && delayed.front().first <= nowUs) {
        emit(delayed.front().second);
        delayed.pop_front();
    }
    if (!emcyQueue.empty() && nowUs >= emcyFreeUs && nmt != NmtState::Stopped) {
        emit(emcyQueue.front());
        emcyQueue.pop_front();
        emcyFreeUs = nowUs + static_cast<uint64_t>(dict.get(0x1015, 0)) * 100;
    }
    if (sdo.kind != SdoTransfer::Kind::None && nowUs - sdo.lastUs > uint64_t{opts.sdoTimeoutMs} * 1000) {
        sdoAbort(sdo.index, sdo.sub, kTimeout);
    }

    watchErrorControl();

    const uint64_t hb = static_cast<uint64_t>(dict.get(0x1017, 0)) * 1000;
    if (hb > 0 && nowUs >= nextHeartbeatUs) {
        if (!heartbeatStopped) emit(makeFrame(0x700u + nodeId, {static_cast<uint8_t>(nmt)}));
        nextHeartbeatUs += hb;
        if (nextHeartbeatUs <= nowUs) nextHeartbeatUs = nowUs + hb;  // fell behind: no burst
    }

    if (nmt != NmtState::Operational) return;
    for (unsigned n = 0; n < 4; ++n) {
        const uint16_t comm = static_cast<uint16_t>(0x1800 + n);
        if (static_cast<uint32_t>(dict.get(comm, 1)) & 0x80000000u) continue;
        const unsigned type = static_cast<unsigned>(dict.get(comm, 2));
        if (type != 254 && type != 255) continue;
        TpdoState& t = tpdo[n];
        const uint64_t inhibit = static_cast<uint64_t>(dict.get(comm, 3)) * 100;
        if (t.sentOnce && nowUs < t.lastSentUs + inhibit) continue;
        const uint64_t timer = static_cast<uint64_t>(dict.get(comm, 5)) * 1000;
        BusFrame out;
        if (timer > 0) {
            if (nowUs < t.nextEventUs) continue;
            t.nextEventUs += timer;
            if (t.nextEventUs <= nowUs) t.nextEventUs = nowUs + timer;
            if (buildTpdo(n, out)) sendTpdo(n, out);
        } else if (buildTpdo(n, out)) {
            // Without an event timer the event is a change of the mapped values.
            if (!t.sentOnce || out.len != t.lastLen || std::memcmp(out.data, t.last, out.len) != 0) sendTpdo(n, out);
        }
    }
}

}  // namespace sim
