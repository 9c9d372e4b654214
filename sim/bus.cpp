// SimDrive's public face: the bus participant, the 1 kHz model thread, the
// detached mode, state queries and fault injection.
#include <algorithm>
#include "sim/drive_impl.h"

namespace sim {

namespace {
using Lock = std::unique_lock<standin::PiMutex>;
}

// Frames are handed on after the lock is released: the bus never calls back
// into the sender, but a detached drive's send function may call anything.
#define SIM_LOCKED_SEND(impl, body)                              \
    do {                                                         \
        std::vector<standin::BusFrame> out_;                     \
        {                                                        \
            Lock lk_((impl)->mutex);                             \
            body;                                                \
            (impl)->refreshFilter();                             \
            out_.swap((impl)->outbox);                           \
        }                                                        \
        for (const auto& f_ : out_) (impl)->sendFn(f_);          \
    } while (0)

// Input that may change the drive: steps skipped so far are accounted
// first (they would have moved only the clock), and the next step runs.
#define SIM_INPUT(impl, body)       \
    SIM_LOCKED_SEND(impl, {         \
        (impl)->catchUp();          \
        body;                       \
        (impl)->poke();             \
    })

namespace {
// A parked model thread still wakes this often, for no reason but safety:
// every input wakes it, and it plans its sleep up to the next thing due, so
// an idle drive has nothing to wake for (once a minute costs nothing).
constexpr uint32_t kMaxIdleSteps = 60000;
// Steps taken at once by a model thread that fell behind; further behind it
// skips ahead instead of racing.
constexpr int kMaxCatchUp = 50;
// Input this close together (SYNC every millisecond, say): waking for each
// frame and again for its step would cost more than stepping throughout.
constexpr uint64_t kBusyInputUs = 2000;
}  // namespace

void SimDrive::Impl::catchUp() {
    if (!parked) return;
    const uint64_t now = clockUs();
    if (now < lastStepUs + 1000) return;
    // The steps due before now that the thread skips, never the one it
    // wakes for.
    const uint64_t skipped = std::min(lastStepUs + (now - lastStepUs) / 1000 * 1000, parkedUntilUs - 1000);
    lastStepUs = std::max(lastStepUs, skipped);
    nowUs = std::max(nowUs, lastStepUs);
}

// The bus hands the drive only the frames it acts on. The filter follows
// the entries that set those identifiers; it is registered before any frame
// the drive sends next (an SDO answer to the write that changed it, say), so
// no frame sent in reply to that can miss it.
void SimDrive::Impl::refreshFilter() {
    if (!participant) return;
    if (!filterSet) {
        static const std::pair<uint16_t, uint8_t> watched[kFilterEntries] = {
            {0x1005, 0}, {0x1016, 1}, {0x1016, 2}, {0x1016, 3}, {0x1016, 4}, {0x1400, 1}, {0x1401, 1},
            {0x1402, 1}, {0x1403, 1}, {0x1800, 1}, {0x1801, 1}, {0x1802, 1}, {0x1803, 1}};
        for (size_t i = 0; i < kFilterEntries; ++i) filterEntries[i] = dict.find(watched[i].first, watched[i].second);
    }
    bool changed = !filterSet;
    for (size_t i = 0; i < kFilterEntries; ++i) {
        const uint64_t v = filterEntries[i] ? filterEntries[i]->raw : 0;
        if (v != filterSeen[i]) changed = true;
        filterSeen[i] = v;
    }
    if (!changed) return;
    filterSet = true;
    participant->acceptOnly(acceptedIds());
}

// A frame from the bus comes after the steps due before it: a model thread
// woken late must not let the frame overtake them (two SYNCs would then
// fall into one step, and none into the step before).
void SimDrive::Impl::stepsDue() {
    if (parked) return;  // asleep through steps that change nothing: catchUp()
    const uint64_t now = clockUs();
    for (int taken = 0; taken < kMaxCatchUp && lastStepUs + 1000 <= now; ++taken) step(lastStepUs + 1000);
}

void SimDrive::Impl::poke() {
    stepNeeded = true;
    ++pokes;
    if (realTime) {
        const uint64_t t = clockUs();
        pokeGapUs = t - lastPokeUs;
        lastPokeUs = t;
    }
    if (parked) wake.notify_one();
}

SimDrive::SimDrive(uint8_t nodeId, Options options) : impl_(new Impl(nodeId, options, nullptr, true)) {
    Impl* p = impl_.get();
    {
        // A frame may come as soon as the participant is on the bus; its
        // handling waits for the lock until the drive knows its participant.
        Lock lk(p->mutex);
        p->participant.reset(new standin::Participant([p](const standin::BusFrame& f) {
            SIM_INPUT(p, {
                p->stepsDue();
                p->nowUs = std::max(p->nowUs, p->clockUs());
                p->handleFrame(f);
            });
        }));
        standin::Participant* part = p->participant.get();
        // Handling a frame only takes the drive's own lock, held briefly by
        // its model thread and inheriting priority: any sender may hand
        // frames over itself, a real-time one (SYNC) too.
        part->receiveOnSenderThread(true);
        p->sendFn = [part](const standin::BusFrame& f) { part->send(f); };
    }
    SIM_LOCKED_SEND(p, {
        p->powerUp();
        p->lastStepUs = p->nowUs;  // the grid starts here
    });
    p->running = true;
    p->thread = std::thread([p] {
        Lock lk(p->mutex);
        std::vector<standin::BusFrame> out;
        while (p->running.load()) {
            // Sleep through the steps that would change nothing, up to the
            // next one due; a frame or call wakes the thread at once.
            const bool busy = p->pokeGapUs < kBusyInputUs && p->clockUs() < p->lastPokeUs + kBusyInputUs;
            const uint32_t idle = busy ? 0 : p->idleSteps(kMaxIdleSteps);
            const uint64_t target = p->lastStepUs + (uint64_t{idle} + 1) * 1000;
            p->parked = idle > 0;
            p->parkedUntilUs = target;
            const uint64_t pokes = p->pokes;
            const bool poked = p->wake.wait_until(lk, p->started + std::chrono::microseconds(target), [p, pokes] {
                return !p->running.load() || (p->parked && p->pokes != pokes);
            });
            p->parked = false;
            if (!p->running.load()) break;
            if (poked) continue;  // the grid has moved on to the input: plan again
            p->lastStepUs = std::max(p->lastStepUs, target - 1000);
            // The due step, and the ones this thread fell behind on, each
            // stamped with its own time so that timers keep their spacing.
            const uint64_t now = p->clockUs();
            if (p->lastStepUs + 1000 > now) continue;  // a frame has taken it already
            for (int taken = 1;; ++taken) {
                const uint64_t at = p->lastStepUs + 1000;
                p->step(at);
                p->refreshFilter();
                out.swap(p->outbox);
                if (!out.empty()) {
                    lk.unlock();
                    for (const auto& f : out) p->sendFn(f);
                    out.clear();
                    lk.lock();
                }
                if (taken >= kMaxCatchUp || at + 1000 > now) break;
            }
            // A long stall (debugger, overloaded machine): skip ahead.
            if (now > p->lastStepUs + uint64_t{kMaxCatchUp} * 1000) p->lastStepUs += (now - p->lastStepUs) / 1000 * 1000;
        }
    });
}

SimDrive::SimDrive(uint8_t nodeId, Options options, SendFn send)
    : impl_(new Impl(nodeId, options, send ? std::move(send) : SendFn([](const standin::BusFrame&) {}), false)) {
    Impl* p = impl_.get();
    SIM_LOCKED_SEND(p, p->powerUp());
}

SimDrive::~SimDrive() {
    Impl* p = impl_.get();
    if (p->thread.joinable()) {
        {
            Lock lk(p->mutex);
            p->running = false;
        }
        p->wake.notify_all();
        p->thread.join();
    }
    // Off the bus: no receive call after this. A call in progress still
    // finds the participant (it is destroyed after that call), but the
    // drive's pointer to it is cleared under the lock.
    std::unique_ptr<standin::Participant> leaving;
    {
        Lock lk(p->mutex);
        leaving = std::move(p->participant);
    }
    leaving.reset();
}

uint8_t SimDrive::nodeId() const { return impl_->nodeId; }

void SimDrive::receive(const standin::BusFrame& frame) {
    Impl* p = impl_.get();
    SIM_INPUT(p, {
        p->nowUs = std::max(p->nowUs, p->clockUs());
        p->handleFrame(frame);
    });
}

void SimDrive::advance(uint32_t ms) {
    Impl* p = impl_.get();
    if (p->realTime) return;
    uint32_t left = ms;
    while (left > 0) {
        SIM_LOCKED_SEND(p, {
            // Steps that would change nothing move only the clock.
            const uint32_t idle = p->idleSteps(left);
            if (idle > 0) {
                p->virtualUs += uint64_t{idle} * 1000;
                p->lastStepUs = p->virtualUs;
                p->nowUs = std::max(p->nowUs, p->virtualUs);
                left -= idle;
            }
            if (left > 0) {
                p->virtualUs += 1000;
                p->step(p->virtualUs);
                --left;
            }
        });
    }
}

uint64_t SimDrive::modelSteps() const {
    Lock lk(impl_->mutex);
    return impl_->steps;
}

MotionStats SimDrive::motionStats() const {
    Lock lk(impl_->mutex);
    return impl_->cia402.motionStats();
}

void SimDrive::clearMotionStats() {
    Lock lk(impl_->mutex);
    impl_->cia402.clearMotionStats();
}

#define SIM_READ(expr)                \
    Lock lk(impl_->mutex);            \
    const Impl& d = *impl_;           \
    (void)d;                          \
    return expr

NmtState SimDrive::nmtState() const { SIM_READ(d.nmt); }
PowerState SimDrive::powerState() const { SIM_READ(d.cia402.powerState()); }
uint16_t SimDrive::statusword() const { SIM_READ(static_cast<uint16_t>(d.dict.get(0x6041, 0))); }
uint16_t SimDrive::controlword() const { SIM_READ(static_cast<uint16_t>(d.dict.get(0x6040, 0))); }
int8_t SimDrive::modeDisplay() const { SIM_READ(static_cast<int8_t>(d.dict.get(0x6061, 0))); }
int32_t SimDrive::position() const { SIM_READ(static_cast<int32_t>(d.dict.get(0x6064, 0))); }
int32_t SimDrive::velocity() const { SIM_READ(static_cast<int32_t>(d.dict.get(0x606C, 0))); }
int16_t SimDrive::torque() const { SIM_READ(static_cast<int16_t>(d.dict.get(0x6077, 0))); }
int32_t SimDrive::followingError() const { SIM_READ(static_cast<int32_t>(d.dict.get(0x60F4, 0))); }
bool SimDrive::has(uint16_t index, uint8_t sub) const { SIM_READ(d.dict.find(index, sub) != nullptr); }

uint32_t SimDrive::getU32(uint16_t index, uint8_t sub) const {
    Lock lk(impl_->mutex);
    const od::Entry* e = impl_->dict.find(index, sub);
    return e && e->numeric() ? static_cast<uint32_t>(e->raw) : 0;
}

int32_t SimDrive::getI32(uint16_t index, uint8_t sub) const {
    Lock lk(impl_->mutex);
    const od::Entry* e = impl_->dict.find(index, sub);
    return e && e->numeric() ? static_cast<int32_t>(e->value()) : 0;
}

std::string SimDrive::getString(uint16_t index, uint8_t sub) const {
    Lock lk(impl_->mutex);
    const od::Entry* e = impl_->dict.find(index, sub);
    return e && !e->numeric() ? e->text : std::string();
}

uint32_t SimDrive::setValue(uint16_t index, uint8_t sub, int64_t value) {
    Impl* p = impl_.get();
    uint32_t code = 0;
    SIM_INPUT(p, {
        od::Entry* e = nullptr;
        code = p->dict.locate(index, sub, &e);
        if (!code) {
            if (e->numeric()) {
                uint8_t bytes[8];
                for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
                code = p->writeEntry(e, bytes, e->size(), true);
            } else {
                code = 0x06070010;
            }
        }
    });
    return code;
}

void SimDrive::setSilent(bool silent) {
    Lock lk(impl_->mutex);
    impl_->silent = silent;
}

void SimDrive::setReplyDelay(std::chrono::milliseconds delay) {
    Lock lk(impl_->mutex);
    impl_->replyDelayMs = static_cast<uint32_t>(std::max<int64_t>(0, delay.count()));
}

void SimDrive::abortObject(uint16_t index, int sub, uint32_t code) {
    Lock lk(impl_->mutex);
    impl_->sdo.abortObject(index, sub, code);
}

void SimDrive::clearAborts() {
    Lock lk(impl_->mutex);
    impl_->sdo.clearAborts();
}

void SimDrive::setBlockTransfer(bool on) {
    Lock lk(impl_->mutex);
    impl_->sdo.setBlockTransfer(on);
}

void SimDrive::loseBlockSegment(unsigned n) {
    Lock lk(impl_->mutex);
    impl_->sdo.loseBlockSegment(n);
}

void SimDrive::setBlockCrcFault(bool on) {
    Lock lk(impl_->mutex);
    impl_->sdo.setBlockCrcFault(on);
}

void SimDrive::setHeartbeatStopped(bool stopped) {
    Lock lk(impl_->mutex);
    impl_->heartbeatStopped = stopped;
}

void SimDrive::powerCycle() {
    Impl* p = impl_.get();
    SIM_INPUT(p, {
        p->nowUs = std::max(p->nowUs, p->clockUs());
        p->cia402.stopMotor();
        p->resetApplication();
        p->heartbeatStopped = false;
        p->silent = false;
        p->resetCommunication(false);
    });
}

void SimDrive::setDropFraction(double fraction) {
    Lock lk(impl_->mutex);
    impl_->dropFraction = std::max(0.0, std::min(1.0, fraction));
}

void SimDrive::raiseFault(uint16_t errorCode) {
    Impl* p = impl_.get();
    SIM_INPUT(p, {
        p->nowUs = std::max(p->nowUs, p->clockUs());
        p->cia402.enterFault(errorCode);
    });
}

namespace {
std::vector<Event> expandAll(const EventRing& events) {
    std::vector<Event> out;
    out.reserve(events.size());
    for (size_t i = 0; i < events.size(); ++i) out.push_back(expandEvent(events[i]));
    return out;
}
}  // namespace

std::vector<Event> SimDrive::record() const {
    Lock lk(impl_->mutex);
    return expandAll(impl_->events);
}

std::vector<Event> SimDrive::takeRecord() {
    Lock lk(impl_->mutex);
    std::vector<Event> out = expandAll(impl_->events);
    impl_->eventsDropped += impl_->events.size();
    impl_->events.clear();
    return out;
}

void SimDrive::clearRecord() {
    Lock lk(impl_->mutex);
    impl_->eventsDropped += impl_->events.size();
    impl_->events.clear();
}

bool SimDrive::waitFor(const std::function<bool(const Event&)>& pred, std::chrono::milliseconds timeout) const {
    Lock lk(impl_->mutex);
    const Impl& d = *impl_;
    // Events are numbered from the drive's start, so that those dropped at
    // the front of the record are neither seen twice nor shift the rest.
    uint64_t seen = d.eventsDropped;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        seen = std::max(seen, d.eventsDropped);
        for (; seen < d.eventsDropped + d.events.size(); ++seen)
            if (pred(expandEvent(d.events[static_cast<size_t>(seen - d.eventsDropped)]))) return true;
        if (d.recordChanged.wait_until(lk, deadline) == std::cv_status::timeout) {
            seen = std::max(seen, d.eventsDropped);
            for (; seen < d.eventsDropped + d.events.size(); ++seen)
                if (pred(expandEvent(d.events[static_cast<size_t>(seen - d.eventsDropped)]))) return true;
            return false;
        }
    }
}

}  // namespace sim
