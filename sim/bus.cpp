// SimDrive's public face: the bus participant, the 1 kHz model thread, the
// detached mode, state queries and fault injection.
#include <algorithm>
#include "sim/drive_impl.h"

namespace sim {

namespace {
using Lock = std::unique_lock<std::mutex>;
}

// Frames are handed on after the lock is released: the bus never calls back
// into the sender, but a detached drive's send function may call anything.
#define SIM_LOCKED_SEND(impl, body)                              \
    do {                                                         \
        std::vector<standin::BusFrame> out_;                     \
        {                                                        \
            Lock lk_((impl)->mutex);                             \
            body;                                                \
            out_.swap((impl)->outbox);                           \
        }                                                        \
        for (const auto& f_ : out_) (impl)->sendFn(f_);          \
    } while (0)

SimDrive::SimDrive(uint8_t nodeId, Options options) : impl_(new Impl(nodeId, options, nullptr, true)) {
    Impl* p = impl_.get();
    p->participant.reset(new standin::Participant([p](const standin::BusFrame& f) {
        SIM_LOCKED_SEND(p, {
            p->nowUs = std::max(p->nowUs, p->clockUs());
            p->handleFrame(f);
        });
    }));
    standin::Participant* part = p->participant.get();
    p->sendFn = [part](const standin::BusFrame& f) { part->send(f); };
    SIM_LOCKED_SEND(p, p->powerUp());
    p->running = true;
    p->thread = std::thread([p] {
        using namespace std::chrono;
        auto next = steady_clock::now();
        while (p->running.load()) {
            next += milliseconds(1);
            {
                Lock lk(p->stopMutex);
                if (p->stopSignal.wait_until(lk, next, [p] { return !p->running.load(); })) break;
            }
            // One model step per elapsed millisecond; after a long stall
            // (debugger, overloaded machine) skip ahead instead of racing.
            const auto now = steady_clock::now();
            int steps = 0;
            for (;;) {
                // Stamped with the step's own time, so catch-up steps keep
                // the timers' spacing.
                const uint64_t at = static_cast<uint64_t>(duration_cast<microseconds>(next - p->started).count());
                SIM_LOCKED_SEND(p, p->tick(at));
                if (++steps >= 50 || next + milliseconds(1) > now) break;
                next += milliseconds(1);
            }
            if (now - next > milliseconds(50)) next = now;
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
            Lock lk(p->stopMutex);
            p->running = false;
        }
        p->stopSignal.notify_all();
        p->thread.join();
    }
    p->participant.reset();  // no receive call after this
}

uint8_t SimDrive::nodeId() const { return impl_->nodeId; }

void SimDrive::receive(const standin::BusFrame& frame) {
    Impl* p = impl_.get();
    SIM_LOCKED_SEND(p, {
        p->nowUs = std::max(p->nowUs, p->clockUs());
        p->handleFrame(frame);
    });
}

void SimDrive::advance(uint32_t ms) {
    Impl* p = impl_.get();
    if (p->realTime) return;
    for (uint32_t i = 0; i < ms; ++i) {
        SIM_LOCKED_SEND(p, {
            p->virtualUs += 1000;
            p->tick(p->virtualUs);
        });
    }
}

#define SIM_READ(expr)                \
    Lock lk(impl_->mutex);            \
    const Impl& d = *impl_;           \
    (void)d;                          \
    return expr

NmtState SimDrive::nmtState() const { SIM_READ(d.nmt); }
PowerState SimDrive::powerState() const { SIM_READ(d.power); }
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
    SIM_LOCKED_SEND(p, {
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
    auto& rules = impl_->aborts;
    rules.erase(std::remove_if(rules.begin(), rules.end(), [&](const AbortRule& r) { return r.index == index && r.sub == sub; }),
                rules.end());
    if (code != 0) rules.push_back(AbortRule{index, sub, code});
}

void SimDrive::clearAborts() {
    Lock lk(impl_->mutex);
    impl_->aborts.clear();
}

void SimDrive::setHeartbeatStopped(bool stopped) {
    Lock lk(impl_->mutex);
    impl_->heartbeatStopped = stopped;
}

void SimDrive::powerCycle() {
    Impl* p = impl_.get();
    SIM_LOCKED_SEND(p, {
        p->nowUs = std::max(p->nowUs, p->clockUs());
        p->m.vel = 0;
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
    SIM_LOCKED_SEND(p, {
        p->nowUs = std::max(p->nowUs, p->clockUs());
        p->enterFault(errorCode);
    });
}

std::vector<Event> SimDrive::record() const {
    Lock lk(impl_->mutex);
    return std::vector<Event>(impl_->events.begin(), impl_->events.end());
}

std::vector<Event> SimDrive::takeRecord() {
    Lock lk(impl_->mutex);
    std::vector<Event> out(impl_->events.begin(), impl_->events.end());
    impl_->events.clear();
    return out;
}

void SimDrive::clearRecord() {
    Lock lk(impl_->mutex);
    impl_->events.clear();
}

bool SimDrive::waitFor(const std::function<bool(const Event&)>& pred, std::chrono::milliseconds timeout) const {
    Lock lk(impl_->mutex);
    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The record may drop its oldest events; rescan what is left.
        if (seen > impl_->events.size()) seen = 0;
        for (; seen < impl_->events.size(); ++seen)
            if (pred(impl_->events[seen])) return true;
        if (impl_->recordChanged.wait_until(lk, deadline) == std::cv_status::timeout) {
            for (; seen < impl_->events.size(); ++seen)
                if (pred(impl_->events[seen])) return true;
            return false;
        }
    }
}

}  // namespace sim
