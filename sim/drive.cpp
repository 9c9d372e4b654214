// The drive's core: candump text, the record, frames in and out,
// dispatch by service, and the 1 ms time steps. Beside it: nmt.cpp,
// object_writes.cpp, error_control.cpp, and the services with state of
// their own: the SDO server (sdo_server.cpp, sdo_block.cpp), the PDOs
// (pdo.cpp) and the CiA 402 device (cia402_power.cpp, cia402_motor.cpp).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "candump/candump.h"
#include "sim/drive_impl.h"
#include "sim/drive_wire.h"

namespace sim {

using namespace wire;
using standin::BusFrame;
using od::Entry;

namespace {
// The record budget of the drives with Options::recordLimit 0.
constexpr size_t kRecordBudget = 200000;
// Bounds on one drive's share of the budget, applied in sharedRecordLimit().
constexpr size_t kRecordMost = 50000, kRecordLeast = 1000;
// Counts the living drives that share the budget, across the whole process. It is atomic because
// drives may run on different threads; relaxed order is enough, since no other data is published
// through it.
std::atomic<size_t> sharingDrives{0};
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
    candump::Frame c;
    c.id = f.id;
    c.ext = f.ext;
    c.rtr = f.rtr;
    c.len = f.len;
    std::memcpy(c.data, f.data, sizeof c.data);
    return candump::format(c);
}

// f is written only on success, so a failed parse leaves the caller's frame as it was.
bool fromCandump(const std::string& text, BusFrame& f, std::string* why) {
    candump::Frame c;
    if (!candump::parse(text, c, why)) return false;
    if (c.error) {  // the bus carries no error frames
        if (why) *why = "an error frame";
        return false;
    }
    f = BusFrame{};
    f.id = c.id;
    f.ext = c.ext;
    f.rtr = c.rtr;
    f.len = c.len;
    std::memcpy(f.data, c.data, sizeof f.data);
    return true;
}

std::string Event::describe() const {
    // Indexed by the numeric value of Event::Kind, so the order here must follow the enum.
    static const char* const kinds[] = {"rx", "tx", "nmt", "power", "mode", "set-point", "fault"};
    char head[48];
    std::snprintf(head, sizeof head, "%10.3f ms %s ", timeUs / 1000.0, kinds[static_cast<int>(kind)]);
    std::string out = head;
    switch (kind) {
        case Kind::SetPoint: {
            char b[64];
            // object packs index and sub-index: 0x60C101 prints as 60C1.1.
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
    // The drive counts itself before asking for the limit, so its own share is included: as the
    // tenth drive it gets 200000 / 10 = 20000 events.
    if (sharedRecord) {
        sharingDrives.fetch_add(1, std::memory_order_relaxed);
        events.setLimit(sharedRecordLimit());
    }
    dict.put(0x1017, 0, opts.heartbeatMs);
    // init is changed along with the live value, because the snapshot below is built from init and
    // would otherwise bring back the table's 0.
    if (Entry* e = dict.find(0x1017, 0)) e->init = opts.heartbeatMs;
    dict.put(0x6007, 0, opts.abortConnectionOption);
    // The cast keeps a negative option at 16 bits: -1 is stored as 0xFFFF, not as 64 one bits.
    if (Entry* e = dict.find(0x6007, 0)) e->init = static_cast<uint16_t>(opts.abortConnectionOption);
    powerOn = dict.defaults();
    // Mixing in the node id gives drives with the same seed different drop patterns. The + 1 keeps
    // seed 0 with id 0 away from state 0, which xorshift cannot leave.
    rng = (uint64_t{opts.seed} << 8 | id) * 0x9E3779B97F4A7C15ull + 1;
    silent = opts.silent;
    replyDelayMs = opts.replyDelayMs;
    dropFraction = std::max(0.0, std::min(1.0, opts.dropFraction));
    for (const Options::Domain& d : opts.domains) dict.addDomain(d.index, d.sub);
    // Added domains change the table's size, and restore refuses a snapshot of another size, so it
    // is taken again.
    if (!opts.domains.empty()) powerOn = dict.defaults();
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
    // The top 53 bits divided by 2^53 give a number from 0 up to but not including 1, so a
    // fraction of 1 drops every frame.
    return static_cast<double>(r >> 11) / 9007199254740992.0 < dropFraction;
}

namespace {

void push(SimDrive::Impl& d, const RawEvent& e) {
    if (d.sharedRecord) {
        const size_t limit = sharedRecordLimit();
        // Other drives may have come or gone since the last event, so the share is checked again
        // here, and events lost to a smaller limit are counted.
        if (limit != d.events.limit()) d.eventsDropped += d.events.setLimit(limit);
    }
    if (!d.events.push(e)) ++d.eventsDropped;
    d.recordChanged.notify_all();
}

}  // namespace

// With up to four drives each keeps 50000; a hundred get 2000 each; 300 would get 666 and are
// raised to 1000. The lower bound of one drive prevents a division by zero.
size_t sharedRecordLimit() {
    const size_t drives = std::max<size_t>(1, sharingDrives.load(std::memory_order_relaxed));
    return std::max(kRecordLeast, std::min(kRecordMost, kRecordBudget / drives));
}

SimDrive::Impl::~Impl() {
    if (sharedRecord) sharingDrives.fetch_sub(1, std::memory_order_relaxed);
}

// Candump text is built here rather than when the event is recorded, which keeps recording cheap.
// For frames, object carries the identifier.
Event expandEvent(const RawEvent& r) {
    Event e;
    e.timeUs = r.timeUs;
    e.kind = r.kind;
    if (r.kind == Event::Kind::Received || r.kind == Event::Kind::Sent) {
        e.frame.id = r.object;
        e.frame.rtr = r.rtr;
        e.frame.ext = r.ext;
        e.frame.len = r.len;
        std::memcpy(e.frame.data, r.data, 8);
        e.text = toCandump(e.frame);
    } else {
        e.object = r.object;
        e.value = r.value;
        if (r.label) e.text = r.label;
    }
    return e;
}

// Only the label pointer is stored and expandEvent reads it later, so it must point to text that
// outlives the event, such as a literal.
void SimDrive::Impl::note(Event::Kind kind, uint32_t object, int64_t value, const char* label) {
    RawEvent e{};
    e.timeUs = nowUs;
    e.kind = kind;
    e.object = object;
    e.value = value;
    e.label = label;
    push(*this, e);
}

void SimDrive::Impl::noteFrame(Event::Kind kind, const BusFrame& f) {
    RawEvent e{};
    e.timeUs = nowUs;
    e.kind = kind;
    e.object = f.id;
    e.rtr = f.rtr;
    e.ext = f.ext;
    e.len = f.len;
    std::memcpy(e.data, f.data, 8);
    push(*this, e);
}

// A suppressed or dropped frame is not recorded as sent. Silence is tested first, so a silent
// drive does not use up random numbers.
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
    // Silence and dropping are decided when tick passes the frame to emit, not now.
    delayed.emplace_back(nowUs + uint64_t{replyDelayMs} * 1000, f);
}

void SimDrive::Impl::powerUp() {
    nowUs = clockUs();
    cia402.powerUp();
    resetCommunication(false);
}

// ---------------------------------------------------------------------------
// Frames in.

void SimDrive::Impl::handleFrame(const BusFrame& f) {
    // Recorded before the tests below, so the record also shows frames that the drive ignores or
    // drops.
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
            // The toggle bit flips after each answer, so in Pre-operational the byte alternates
            // between 0x7F and 0xFF.
            emitReply(makeFrame(id, {static_cast<uint8_t>(static_cast<uint8_t>(nmt) | guardToggle)}));
            guardToggle ^= 0x80;
            guarded = true;  // life guarding starts with the first request
            lastGuardUs = nowUs;
            lifeLost = false;
            return;
        }
        if (nmt == NmtState::Operational) pdos.remoteRequest(id);
        return;
    }
    if (id > 0x700 && id <= 0x77F && id != 0x700u + nodeId && f.len >= 1) {
        for (unsigned k = 0; k < 4; ++k) {
            const uint32_t entry = static_cast<uint32_t>(dict.get(0x1016, static_cast<uint8_t>(k + 1)));
            // Bits 16 to 22 hold the node and the low 16 bits the time in ms: 0x000501F4 watches
            // node 5 for 500 ms. A time of 0 turns the entry off.
            if ((entry >> 16 & 0x7F) != (id & 0x7F) || (entry & 0xFFFF) == 0) continue;
            heartbeatSeenUs[k] = nowUs;
            heartbeatWatched[k] = true;
            heartbeatLost[k] = false;
        }
        return;
    }
    // Guarding, heartbeats and NMT commands are handled above and still work in Stopped; SDO, SYNC
    // and PDO traffic ends here.
    if (nmt == NmtState::Stopped) return;
    if (id == 0x600u + nodeId) {
        sdo.handle(f);
        return;
    }
    const uint32_t syncCob = static_cast<uint32_t>(dict.get(0x1005, 0));
    if (id == (syncCob & 0x7FF)) {
        handleSync(f);
        return;
    }
    if (nmt == NmtState::Operational) pdos.receive(f);
}

void SimDrive::Impl::handleSync(const BusFrame& f) {
    sync.lastUs = nowUs;
    sync.seen = true;
    if (nmt == NmtState::Operational) pdos.onSync(f);
    cia402.onSync();
}

// What handleFrame acts on, for the drive's acceptance filter on the bus
// (frames outside it do not reach the drive, nor its record): keep the two
// in step.
std::vector<uint32_t> SimDrive::Impl::acceptedIds() const {
    std::vector<uint32_t> ids = {0x000, 0x600u + nodeId, 0x700u + nodeId};
    ids.push_back(static_cast<uint32_t>(dict.get(0x1005, 0)) & 0x7FF);
    for (unsigned k = 0; k < 4; ++k) {
        const uint32_t entry = static_cast<uint32_t>(dict.get(0x1016, static_cast<uint8_t>(k + 1)));
        // Node 0 is left out because handleFrame takes heartbeats only from identifiers above
        // 0x700.
        if ((entry & 0xFFFF) != 0 && (entry >> 16 & 0x7F) != 0) ids.push_back(0x700u + (entry >> 16 & 0x7F));
    }
    for (unsigned n = 0; n < 4; ++n) {
        for (uint16_t comm : {static_cast<uint16_t>(0x1400 + n), static_cast<uint16_t>(0x1800 + n)}) {
            const uint32_t cob = static_cast<uint32_t>(dict.get(comm, 1));
            if (!(cob & 0x80000000u)) ids.push_back(cob & 0x7FF);  // RPDOs; TPDOs for remote requests
        }
    }
    return ids;
}

// ---------------------------------------------------------------------------
// Time: 1 ms steps.

// The earliest time at which a step has work: what tick() checks, in the
// same terms. 0: every step; UINT64_MAX: none until a frame or call.
uint64_t SimDrive::Impl::nextDueUs() {
    if (!cia402.motorAtRest()) return 0;
    uint64_t due = UINT64_MAX;
    auto at = [&due](uint64_t t) { due = std::min(due, t); };
    if (booting) at(bootUpAtUs);
    if (!delayed.empty()) at(delayed.front().first);
    if (!emcyQueue.empty() && nmt != NmtState::Stopped) at(emcyFreeUs);
    at(sdo.timeoutDueUs());
    // Time-outs below fire once now - start > limit.
    const uint64_t lifeUs = static_cast<uint64_t>(dict.get(0x100C, 0)) * static_cast<uint64_t>(dict.get(0x100D, 0)) * 1000;
    // The extra microsecond reflects the strict comparison: last guarded at 1000000 with a life
    // time of 300000, the first moment that counts as lost is 1300001.
    if (guarded && lifeUs > 0 && !lifeLost) at(lastGuardUs + lifeUs + 1);
    for (unsigned k = 0; k < 4; ++k) {
        const uint64_t limitUs = (static_cast<uint64_t>(dict.get(0x1016, static_cast<uint8_t>(k + 1))) & 0xFFFF) * 1000;
        if (heartbeatWatched[k] && !heartbeatLost[k] && limitUs > 0) at(heartbeatSeenUs[k] + limitUs + 1);
    }
    if (dict.get(0x1017, 0) > 0) at(nextHeartbeatUs);
    if (nmt == NmtState::Operational) at(pdos.nextDueUs());
    return due;
}

// How many of the next steps (at most limit) would change nothing.
uint32_t SimDrive::Impl::idleSteps(uint32_t limit) {
    if (!opts.sleepWhenIdle || stepNeeded) return 0;
    const uint64_t due = nextDueUs();
    if (due <= lastStepUs + 1000) return 0;
    // With the last step at 5000 and work due at 8500, the result is 3: the steps at 6000, 7000
    // and 8000 are skipped and the one at 9000 does the work. The minimum is taken in 64 bits, as
    // due may be UINT64_MAX.
    return static_cast<uint32_t>(std::min<uint64_t>(limit, (due - lastStepUs - 1) / 1000));
}

void SimDrive::Impl::step(uint64_t atUs) {
    // Cleared before tick, so that a request made during the step is kept for the next one.
    stepNeeded = false;
    lastStepUs = atUs;
    ++steps;
    tick(atUs);
}

void SimDrive::Impl::tick(uint64_t atUs) {
    // A frame or call may already have moved nowUs past this step's time, and it must not run
    // backwards.
    nowUs = std::max(nowUs, atUs);
    cia402.step(lastStepUs);
    cia402.publish();
    if (booting) {
        // Until boot-up the motor model still advances, but no reply, emergency message, heartbeat
        // or PDO is sent from here.
        if (nowUs < bootUpAtUs) return;
        bootUp();
    }

    while (!delayed.empty() && delayed.front().first <= nowUs) {
        emit(delayed.front().second);
        delayed.pop_front();
    }
    if (!emcyQueue.empty() && nowUs >= emcyFreeUs && nmt != NmtState::Stopped) {
        emit(emcyQueue.front());
        emcyQueue.pop_front();
        // 0x1015 counts in units of 100 microseconds, so 50 holds back the next emergency message
        // for 5000.
        emcyFreeUs = nowUs + static_cast<uint64_t>(dict.get(0x1015, 0)) * 100;
    }
    sdo.checkTimeout();

    watchErrorControl();

    const uint64_t hb = static_cast<uint64_t>(dict.get(0x1017, 0)) * 1000;
    if (hb > 0 && nowUs >= nextHeartbeatUs) {
        if (!heartbeatStopped) emit(makeFrame(0x700u + nodeId, {static_cast<uint8_t>(nmt)}));
        nextHeartbeatUs += hb;
        // With a period of 10000, a heartbeat due at 100000 and now at 135000, the next one is set
        // to 145000 instead of sending the missed ones in a row.
        if (nextHeartbeatUs <= nowUs) nextHeartbeatUs = nowUs + hb;  // fell behind: no burst
    }

    if (nmt == NmtState::Operational) pdos.tick();
}

}  // namespace sim
