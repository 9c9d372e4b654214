// Process data objects: RPDO unpacking into the dictionary, TPDO packing,
// transmission on SYNC, timers, remote requests and parameter writes.
#include "canopen/pdo.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "canopen/alarm.h"
#include "canopen/node.h"
#include "frame/port.h"

namespace {

// Moves process data between CAN frames and the object dictionary. Received frames enter at
// receivePdo, which cuts data frames into dictionary objects and answers remote frames from a
// stored or freshly built message. Outgoing messages are built by buildTpdo; sendTpdoIfChanged
// adds the change test and the timers, while processTpdos picks the sending rule by transmission
// type. These paths share one TpdoStatus per TPDO, whose state byte is a SYNC counter or a flag
// depending on that type. Alarms armed on sending call back with the TPDO number, and stopPdo
// cancels them.
constexpr uint8_t SUB_COB_ID = 1;
constexpr uint8_t SUB_TRANSMISSION_TYPE = 2;
constexpr uint8_t SUB_INHIBIT_TIME = 3;
constexpr uint8_t SUB_EVENT_TIMER = 5;
constexpr uint32_t COB_ID_INVALID = 0x80000000u;
constexpr uint8_t FLAG = 0x01;  // state bit 0: inhibit running / sample ready
constexpr unsigned MAX_PDO_BITS = 64;

struct Range {
    const ObjectIndex* first;
    unsigned count;
};

// The records of one service range; an absent or inconsistent range is empty.
Range serviceRange(const MasterNode* node, uint16_t ServicePositions::*member) {
    if (!node->indexTable || !node->firstOfService || !node->lastOfService) return {nullptr, 0};
    const uint16_t first = node->firstOfService->*member;
    const uint16_t last = node->lastOfService->*member;
    // Position 0 stands for an absent service. The last position is inclusive, so first 5 and last
    // 8 give 4 records, and the test against indexCount keeps the whole range inside indexTable.
    if (first == 0 || last < first || last >= node->indexCount) return {nullptr, 0};
    return {node->indexTable + first, static_cast<unsigned>(last - first + 1)};
}

const ObjectIndex* recordAt(const Range& r, unsigned n) { return n < r.count ? r.first + n : nullptr; }

// Numeric value of a parameter entry; a missing sub-index reads as 0.
uint32_t paramValue(const ObjectIndex* record, uint8_t subIndex) {
    if (!record || subIndex >= record->count) return 0;
    const ObjectEntry& e = record->entries[subIndex];
    if (!e.value) return 0;
    const auto* bytes = static_cast<const uint8_t*>(e.value);
    // At most four bytes are read, lowest first, so the result depends neither on the host's byte
    // order nor on the alignment of the value: the bytes 0x10 0x27 read as 10000.
    const uint32_t size = e.size < 4 ? e.size : 4;
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; ++i) v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return v;
}

// The master keeps a status record for at most MAX_TPDOS transmit PDOs.
unsigned tpdoCount(const MasterNode* node) {
    const unsigned n = serviceRange(node, &ServicePositions::tpdoComm).count;
    return n < MAX_TPDOS ? n : MAX_TPDOS;
}

const ObjectIndex* tpdoComm(const MasterNode* node, unsigned n) {
    return recordAt(serviceRange(node, &ServicePositions::tpdoComm), n);
}

// Mapping and communication records are paired by position alone. A missing mapping record gives
// nullptr, which paramValue reads as 0, so tpdoExists treats that TPDO as disabled.
const ObjectIndex* tpdoMap(const MasterNode* node, unsigned n) {
    return recordAt(serviceRange(node, &ServicePositions::tpdoMap), n);
}

// count must not exceed 8, because shifting a 64-bit value by 64 or more is undefined.
uint64_t loadLe(const uint8_t* bytes, unsigned count) {
    uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return v;
}

void storeLe(uint64_t v, uint8_t* bytes, unsigned count) {
    for (unsigned i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The full length needs its own case, since 1ull << 64 is undefined. A length of 12 gives 0xFFF.
uint64_t lowBits(unsigned length) { return length >= 64 ? ~0ull : ((1ull << length) - 1); }

unsigned bytesFor(unsigned bits) { return bits == 0 ? 0 : (bits - 1) / 8 + 1; }

// Compares the whole data array, not just len bytes. That works because buildTpdo writes all 8
// bytes and leaves zeros beyond the packed bits.
bool sameMessage(const CanFrame& a, const CanFrame& b) {
    return a.cobId == b.cobId && a.len == b.len && std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

struct MappingEntry {
    uint16_t index;
    uint8_t subIndex;
    uint8_t length;
};

// The casts cut the fields out of the 32-bit entry: 0x60000108 gives index 0x6000, sub-index 1 and
// a length of 8 bits.
MappingEntry decodeMapping(uint32_t v) {
    return {static_cast<uint16_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Number of mapping entries to walk: the count of sub-index 0, but never
// beyond the entries the record has.
unsigned mappingEntries(const ObjectIndex* map, bool* truncated) {
    const unsigned count = paramValue(map, 0);
    // The record's count includes sub-index 0, so a record of 5 entries holds 4 mappings. If its
    // sub-index 0 says 8, the result is 4 and truncated is set.
    const unsigned present = map && map->count > 0 ? map->count - 1u : 0u;
    *truncated = count > present;
    return count < present ? count : present;
}

// Bits the first `entries` mapping entries take.
unsigned mappedBits(const ObjectIndex* map, unsigned entries) {
    unsigned bits = 0;
    for (unsigned k = 1; k <= entries; ++k) bits += decodeMapping(paramValue(map, static_cast<uint8_t>(k))).length;
    return bits;
}

// A PDO whose COB-ID has bit 31 set does not exist; a TPDO that maps no
// object is disabled. Neither is ever sent, by any path.
bool pdoValid(const ObjectIndex* comm) { return comm && !(paramValue(comm, SUB_COB_ID) & COB_ID_INVALID); }

bool tpdoExists(const MasterNode* node, unsigned n) {
    return pdoValid(tpdoComm(node, n)) && paramValue(tpdoMap(node, n), 0) != 0;
}

// Builds TPDO n for transmission: false when the build fails or packs no
// bit at all (entries of length 0 only), which is not sent either.
bool buildForSending(MasterNode* node, unsigned n, CanFrame* message) {
    return buildTpdo(node, static_cast<uint8_t>(n), message) == 0 && message->len > 0;
}

void eventTimerExpired(MasterNode* node, uint32_t id);
void inhibitExpired(MasterNode* node, uint32_t id);

void sendNow(MasterNode* node, const CanFrame& message) { sendFrame(node->board, &message); }

// Event-timer expiry, also the common tail of remote requests and parameter
// writes: forget the last message so that the next build counts as a change.
void resendTpdo(MasterNode* node, unsigned n) {
    node->pdo.tpdo[n].lastMessage.cobId = 0;
    // If an inhibit time is running, nothing goes out here. The cleared COB-ID stays, so
    // inhibitExpired sees a change and sends the message then.
    if (node->switches.pdo) sendTpdoIfChanged(node, static_cast<uint8_t>(n));
}

void restartTpdo(MasterNode* node, unsigned n) {
    TpdoStatus& s = node->pdo.tpdo[n];
    // Both timers and the state are cleared before the resend, because sendTpdoIfChanged returns
    // at once while the flag is set. The timers are then armed again from the current parameter
    // values.
    s.eventTimer = disarmAlarm(s.eventTimer);
    s.inhibitTimer = disarmAlarm(s.inhibitTimer);
    s.state = 0;
    resendTpdo(node, n);
}

void eventTimerExpired(MasterNode* node, uint32_t id) {
    if (!node || id >= tpdoCount(node)) return;
    node->pdo.tpdo[id].eventTimer = NO_ALARM;
    resendTpdo(node, id);
}

void inhibitExpired(MasterNode* node, uint32_t id) {
    if (!node || id >= tpdoCount(node)) return;
    TpdoStatus& s = node->pdo.tpdo[id];
    // The flag has to go before the call below, which would otherwise send nothing. Unchanged data
    // is still not sent.
    s.state &= static_cast<uint8_t>(~FLAG);
    s.inhibitTimer = NO_ALARM;
    if (node->switches.pdo) sendTpdoIfChanged(node, static_cast<uint8_t>(id));
}

uint32_t tpdoParameterWritten(MasterNode* node, const ObjectIndex* record, uint8_t) {
    if (!node->switches.pdo) return SDO_OK;
    const unsigned count = tpdoCount(node);
    for (unsigned n = 0; n < count; ++n) {
        // The callback receives the record and not the TPDO number, so the number is found by
        // comparing addresses in the table.
        if (tpdoComm(node, n) == record) {
            restartTpdo(node, n);
            break;
        }
    }
    return SDO_OK;
}

int32_t answerRemoteRequest(MasterNode* node, uint16_t cobId) {
    const unsigned count = tpdoCount(node);
    for (unsigned n = 0; n < count; ++n) {
        const ObjectIndex* comm = tpdoComm(node, n);
        if (!tpdoExists(node, n) || (paramValue(comm, SUB_COB_ID) & 0xFFFF) != cobId) continue;
        TpdoStatus& s = node->pdo.tpdo[n];
        const uint32_t type = paramValue(comm, SUB_TRANSMISSION_TYPE);
        // Type 252 answers with the sample taken on SYNC, not with the values at the time of the
        // request. The flag stays set, so repeated requests get the same sample until a later SYNC
        // replaces it.
        if (type == 252 && (s.state & FLAG)) {
            sendNow(node, s.lastMessage);
            return 0;
        }
        if (type == 252 || type == 253) {
            CanFrame message;
            if (!buildForSending(node, n, &message)) return -1;
            sendNow(node, message);
            return 0;
        }
        if (type == 254 || type == 255) {
            // This also cancels a running inhibit time, so it does not hold back the answer.
            restartTpdo(node, n);
            return 0;
        }
        return -1;  // synchronous types answer no remote request
    }
    return 0;
}

// Relaxed ordering is enough, as the counter stands alone and no other data is published through
// it.
std::atomic<uint32_t> shortRpdos{0};

int32_t unpackRpdo(MasterNode* node, const CanFrame* frame) {
    const Range comms = serviceRange(node, &ServicePositions::rpdoComm);
    for (unsigned n = 0; n < comms.count; ++n) {
        const ObjectIndex* comm = comms.first + n;
        if (!pdoValid(comm) || (paramValue(comm, SUB_COB_ID) & 0xFFFF) != frame->cobId) continue;
        const ObjectIndex* map = recordAt(serviceRange(node, &ServicePositions::rpdoMap), n);
        if (!map) return -1;
        bool truncated = false;
        const unsigned entries = mappingEntries(map, &truncated);
        const unsigned frameLen = frame->len < 8 ? frame->len : 8;
        const unsigned frameBits = 8 * frameLen;
        // A PDO shorter than its mapping is not processed at all: its bytes
        // would land in the wrong objects. Longer ones are taken, the bytes
        // beyond the mapping ignored.
        if (mappedBits(map, entries) > frameBits) {
            shortRpdos.fetch_add(1, std::memory_order_relaxed);
            raiseCommunicationError(node, rpdoLengthError(n), EMCY_PDO_LENGTH, 0);
            return -1;
        }
        clearCommunicationError(node, rpdoLengthError(n));
        const uint64_t bits = loadLe(frame->data, frameLen);
        unsigned p = 0;
        // p is the bit offset of the current entry, with the first entry in the lowest bits: for
        // lengths 8 and 16 the second entry takes frame bytes 1 and 2.
        for (unsigned k = 1; k <= entries; ++k) {
            const MappingEntry m = decodeMapping(paramValue(map, static_cast<uint8_t>(k)));
            if (m.length == 0 || p + m.length > frameBits) continue;
            uint8_t buffer[8] = {};
            storeLe((bits >> p) & lowBits(m.length), buffer, 8);
            // Lengths are rounded up to whole bytes, so a 12-bit object is written as 2 bytes with
            // the upper 4 bits zero.
            uint32_t size = bytesFor(m.length);
            if (writeEntry(node, m.index, m.subIndex, buffer, &size, false) != SDO_OK) return -1;
            p += m.length;
        }
        // With a count larger than the record, the entries that are present have been written by
        // now, and -1 reports the missing ones.
        return truncated ? -1 : 0;
    }
    return 0;
}

}  // namespace

int32_t buildTpdo(MasterNode* node, uint8_t n, CanFrame* message) {
    std::memset(message, 0, sizeof *message);
    const ObjectIndex* comm = tpdoComm(node, n);
    if (!comm) return -1;
    // Only the 11 identifier bits reach the frame; the validity bit and other high bits are
    // dropped.
    message->cobId = static_cast<uint16_t>(paramValue(comm, SUB_COB_ID) & 0x7FF);
    const ObjectIndex* map = tpdoMap(node, n);
    bool truncated = false;
    const unsigned entries = mappingEntries(map, &truncated);
    uint64_t packed = 0;
    unsigned p = 0;
    for (unsigned k = 1; k <= entries; ++k) {
        const MappingEntry m = decodeMapping(paramValue(map, static_cast<uint8_t>(k)));
        // Bounding the sum keeps p below 64 for the shift below, and keeps a length above 64 from
        // asking for more than the 8-byte buffer holds.
        if (m.length == 0 || p + m.length > MAX_PDO_BITS) continue;
        uint8_t buffer[8] = {};
        uint32_t size = bytesFor(m.length);
        uint8_t type = 0;
        if (readEntry(node, m.index, m.subIndex, buffer, &size, &type, false) != SDO_OK) return -1;
        // The mask comes before the shift, or surplus high bits would spill into the next entry:
        // 0x1FF mapped with 8 bits is packed as 0xFF.
        packed |= (loadLe(buffer, 8) & lowBits(m.length)) << p;
        p += m.length;
    }
    message->len = static_cast<uint8_t>(bytesFor(p));
    storeLe(packed, message->data, 8);
    return 0;
}

uint8_t sendTpdoIfChanged(MasterNode* node, uint8_t n) {
    if (n >= tpdoCount(node) || !tpdoExists(node, n)) return 0;
    TpdoStatus& s = node->pdo.tpdo[n];
    // lastMessage is left alone here, so a change made during the inhibit time is still found,
    // with the latest values, when inhibitExpired calls again.
    if (s.state & FLAG) return 0;
    CanFrame message;
    if (!buildForSending(node, n, &message)) return 0;
    if (sameMessage(message, s.lastMessage)) return 0;
    const ObjectIndex* comm = tpdoComm(node, n);
    const uint32_t eventTimer = paramValue(comm, SUB_EVENT_TIMER);
    if (eventTimer != 0) {
        // The old alarm is cancelled first, so the event time counts from this transmission and an
        // earlier alarm does not fire in between.
        s.eventTimer = disarmAlarm(s.eventTimer);
        s.eventTimer = armAlarm(node, n, eventTimerExpired, eventTimer, 0);
    }
    // A value of 10 gives 1000 us. The ull factor makes the product 64 bits wide, so a large value
    // does not wrap.
    const uint32_t inhibit = paramValue(comm, SUB_INHIBIT_TIME);
    if (inhibit != 0) {
        s.inhibitTimer = disarmAlarm(s.inhibitTimer);
        // inhibit time counts 100 us
        s.inhibitTimer = armAlarmUs(node, n, inhibitExpired, inhibit * 100ull, 0);
        s.state |= FLAG;
    }
    s.lastMessage = message;
    sendNow(node, message);
    return 1;
}

int32_t processTpdos(MasterNode* node, uint8_t onSync) {
    if (!node->switches.pdo) return 0;
    const unsigned count = tpdoCount(node);
    for (unsigned n = 0; n < count; ++n) {
        if (!tpdoExists(node, n)) continue;
        const ObjectIndex* comm = tpdoComm(node, n);
        const uint32_t type = paramValue(comm, SUB_TRANSMISSION_TYPE);
        TpdoStatus& s = node->pdo.tpdo[n];
        const auto tpdo = static_cast<uint8_t>(n);
        if (onSync) {
            if (type >= 1 && type <= 240) {
                // With type 3 the counter goes 1, 2, 3 and the third SYNC sends, whether or not
                // the data changed.
                if (++s.state < type) continue;
                // Reset before the build, so a failed build also waits for a full new run of
                // SYNCs.
                s.state = 0;
                CanFrame message;
                if (!buildForSending(node, n, &message)) continue;
                s.lastMessage = message;
                sendNow(node, message);
            } else if (type == 0) {
                sendTpdoIfChanged(node, tpdo);
            } else if (type == 252) {
                CanFrame message;
                if (buildForSending(node, n, &message)) {
                    s.lastMessage = message;
                    s.state |= FLAG;
                } else {
                    // A failed build also gives up the earlier sample, so a remote request tries a
                    // fresh build instead of sending old data.
                    s.state &= static_cast<uint8_t>(~FLAG);
                }
            }
        } else if ((type == 254 || type == 255) && !(s.state & FLAG)) {
            sendTpdoIfChanged(node, tpdo);
        }
    }
    return 0;
}

int32_t receivePdo(MasterNode* node, const CanFrame* frame) {
    if (frame->rtr == 0) return unpackRpdo(node, frame);
    if (frame->rtr == 1) return answerRemoteRequest(node, frame->cobId);
    return 0;
}

void startPdo(MasterNode* node) {
    const unsigned count = tpdoCount(node);
    for (unsigned n = 0; n < count; ++n) {
        // tpdoComm cannot return nullptr here, since tpdoCount never exceeds the number of records
        // in the range.
        const uint16_t index = tpdoComm(node, n)->index;
        for (uint8_t sub : {SUB_TRANSMISSION_TYPE, SUB_INHIBIT_TIME, SUB_EVENT_TIMER})
            setEntryCallback(node, index, sub, tpdoParameterWritten);
    }
    processTpdos(node, 0);
}

void stopPdo(MasterNode* node) {
    // Every status record is cleared, including those beyond the TPDOs the dictionary configures.
    for (TpdoStatus& s : node->pdo.tpdo) {
        s.eventTimer = disarmAlarm(s.eventTimer);
        s.inhibitTimer = disarmAlarm(s.inhibitTimer);
        s.state = 0;
        s.lastMessage.cobId = 0;
    }
}

uint32_t shortRpdosReceived() { return shortRpdos.load(std::memory_order_relaxed); }

uint32_t checkPdoMappingWrite(MasterNode* node, uint16_t index, uint8_t subIndex, uint32_t value) {
    const ObjectIndex* map = nullptr;
    for (uint16_t ServicePositions::*member : {&ServicePositions::rpdoMap, &ServicePositions::tpdoMap}) {
        const Range r = serviceRange(node, member);
        for (unsigned n = 0; n < r.count && !map; ++n)
            if (r.first[n].index == index) map = r.first + n;
    }
    if (!map) return SDO_OK;
    bool truncated = false;
    const unsigned active = mappingEntries(map, &truncated);
    // Stays 0 for an entry beyond the active count. Such a write passes here, and its length is
    // counted once a new count takes it in.
    unsigned bits = 0;
    if (subIndex == 0) {
        // A new count: the entries it takes in.
        const unsigned present = map->count > 0 ? map->count - 1u : 0u;
        bits = mappedBits(map, value < present ? value : present);
    } else if (subIndex <= active) {
        // An entry within the active mapping: the mapping as it would be.
        bits = mappedBits(map, active) - decodeMapping(paramValue(map, subIndex)).length + (value & 0xFF);
    }
    // With active lengths 32 and 32, replacing one by 16 gives 64 - 32 + 16 = 48 and passes.
    // Raising the count to take in a further 8 bits gives 72 and is refused.
    return bits > MAX_PDO_BITS ? SDO_PDO_LENGTH_EXCEEDED : SDO_OK;
}
